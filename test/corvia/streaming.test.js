'use strict';
// StreamingSpeechToTextPipelineJs: start, addSamples and finish with their
// checks, the text growing piece by piece, the whisper variant with its own
// voice activity pipeline, and the library's answers passed through.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ready, model, pipeline, sine, speak, slice, fail, ok } = require('./corvia');

// Feeds voice in pieces of size frames; answers every answer and finish's.
function stream(streaming, voice, size) {
  const answers = [];
  for (let at = 0; at < voice.numberOfFrames; at += size)
    answers.push(streaming.addSamples({ audio: slice(voice, at, Math.min(at + size, voice.numberOfFrames)) }));
  return { answers, final: streaming.finish() };
}

function whisper(extra = {}) {
  const factory = ready();
  const answer = factory.createWhisperStreamingPipeline(0, model('streamingSpeechToText', extra),
    pipeline('vad', {}, factory));
  if (!answer.result) throw new Error(answer.description);
  return answer.pipeline;
}

test('start checks its request in order and fixes the stream format', () => {
  const streaming = pipeline('streamingSpeechToText');
  const cases = [
    [[], fail('Invalid number of arguments')],
    [[7], fail('Wrong argument (object expected)')],
    [[{}], fail("Params object is missing 'format' field")],
    [[{ format: 1 }], fail("Params object 'format' field is not a string")],
    [[{ format: 's32', sampleRate: 16000 }], fail("Format object is missing valid 'format' field")],
    [[{ format: 'f64-planar', sampleRate: 16000 }], fail("Format object is missing valid 'format' field")],
    [[{ format: 'S16', sampleRate: 16000 }], fail("Format object is missing valid 'format' field")],
    [[{ format: 's16' }], fail("Params object is missing 'sampleRate' field")],
    [[{ format: 's16', sampleRate: '16000' }], fail("Params object 'sampleRate' field is not a number")],
    [[{ format: 's16', sampleRate: 0 }], fail("Format object is missing valid 'sampleRate' field")],
    [[{ format: 's16', sampleRate: -8000 }], fail("Format object is missing valid 'sampleRate' field")],
    [[{ format: 's16', sampleRate: 4000 }], fail('start - Sample rate 4000 Hz is below 8000 Hz')],
  ];
  for (const [args, expected] of cases) {
    assert.deepEqual(streaming.start(...args), expected, JSON.stringify(args));
    assert.deepEqual(streaming.addSamples({ audio: sine('s16', 16000, 1, 0.1, 440, 0.1) }), fail('Not started yet'));
  }
  assert.deepEqual(streaming.finish(), fail('Not started yet'));
  const started = streaming.start({ format: 's16-planar', sampleRate: 16000 });
  assert.deepEqual(started, { ...ok, bestSampleCount: 1600 });
  assert.deepEqual(Object.keys(started), ['result', 'description', 'bestSampleCount']);
  assert.deepEqual(streaming.start({ format: 's16', sampleRate: 16000 }), fail('Already started'));
  assert.deepEqual(streaming.finish(), { ...ok, text: '', textRange: [] });
  assert.deepEqual(streaming.start({ format: 'u8', sampleRate: 48000.7 }), { ...ok, bestSampleCount: 4800 });
  const failing = pipeline('streamingSpeechToText', { failures: { start: 'Stream engine busy' } });
  assert.deepEqual(failing.start({ format: 'f32', sampleRate: 16000 }), fail('start - Stream engine busy'));
  assert.deepEqual(failing.addSamples({}), fail('Not started yet'));
});

test('pieces of the advised size grow the text as prefixes, and finish gives the full text', () => {
  const text = 'streaming text, piece by piece';
  for (const [name, streaming] of [['plain', pipeline('streamingSpeechToText')], ['whisper', whisper()]]) {
    for (const [format, sampleRate] of [['s16', 16000], ['f32', 24000], ['u8', 8000]]) {
      const what = `${name} ${format} ${sampleRate}`;
      const voice = speak(text, { format, sampleRate, numberOfChannels: 1 });
      const { bestSampleCount } = streaming.start({ format, sampleRate });
      const { answers, final } = stream(streaming, voice, bestSampleCount);
      let previous = '';
      for (const answer of answers) {
        assert.deepEqual(Object.keys(answer), ['result', 'description', 'text', 'textRange'], what);
        assert.equal(answer.result, true, what);
        assert.ok(text.startsWith(answer.text) && answer.text.length >= previous.length, `${what}: ${answer.text}`);
        previous = answer.text;
      }
      assert.ok(answers[Math.floor(answers.length / 2)].text.length > 0, what);
      assert.equal(final.text, text, what);
      assert.equal(final.textRange.length, 5, what);
      assert.deepEqual(Object.keys(final.textRange[0]), ['time0', 'time1', 'char0', 'char1']);
      assert.equal(final.textRange[4].char1, text.length, what);
    }
  }
});

test('pieces in other forms are converted to the stream format, mono, at the stream rate', () => {
  const streaming = pipeline('streamingSpeechToText');
  streaming.start({ format: 's16-planar', sampleRate: 16000 });
  const voice = speak('converted', { format: 'f32', sampleRate: 48000, numberOfChannels: 2 });
  const { final } = stream(streaming, voice, 4800);
  assert.equal(final.text, 'converted');
  streaming.start({ format: 'f32', sampleRate: 16000 });
  assert.deepEqual(streaming.addSamples({ audio: { format: { format: 's16', sampleRate: 16000 } } }),
    fail("Parsing audio data - Format object is missing valid 'channelLayout' or 'numberOfChannels' field"));
  for (const [args, expected] of [
    [[], fail('Invalid number of arguments')],
    [[null], fail('Wrong argument (object expected)')],
    [[{}], fail("Params object is missing 'audio' field")],
    [[{ audio: 1 }], fail("Params object 'audio' field is not an object")],
  ]) assert.deepEqual(streaming.addSamples(...args), expected);
  assert.equal(streaming.addSamples({ audio: sine('s16', 16000, 1, 0, 0, 0) }).result, true);
});

test('the whisper variant decodes only what its voice activity pipeline hears', () => {
  const factory = ready();
  const streaming = factory.createWhisperStreamingPipeline(0, model('streamingSpeechToText'),
    pipeline('vad', { thresholdDb: -30 }, factory)).pipeline;
  const plain = pipeline('streamingSpeechToText', {}, factory);
  const f32 = { format: 'f32', sampleRate: 16000, numberOfChannels: 1 };
  const loud = speak('loud words', f32);
  const quiet = speak('quiet', f32, pipeline('voiceGen', { level: 0.01 }, factory));
  const silence = sine('f32', 16000, 1, 0.8, 0, 0);
  const heard = [];
  for (const s of [streaming, plain]) {
    s.start({ format: 'f32', sampleRate: 16000 });
    for (const part of [loud, silence, quiet, silence, loud]) s.addSamples({ audio: part });
    heard.push(s.finish());
  }
  assert.equal(heard[0].text, 'loud words loud words');
  assert.equal(heard[1].text, 'loud words quiet loud words');
  assert.equal(heard[0].textRange[2].time0, heard[1].textRange[3].time0);
});

test('the library answers are passed through, a missing range array as none', () => {
  const streaming = pipeline('streamingSpeechToText', { contractFaults: { nullRanges: true } });
  streaming.start({ format: 's16', sampleRate: 24000 });
  const answer = streaming.addSamples({ audio: speak('no ranges') });
  assert.equal(answer.text, 'no ranges');
  assert.deepEqual(answer.textRange, []);
  // Failures of addSamples and finish cannot be reported: result stays true.
  const failing = pipeline('streamingSpeechToText', { failures: { addSamples: 'dropped', finish: 'lost' } });
  failing.start({ format: 's16', sampleRate: 24000 });
  assert.deepEqual(failing.addSamples({ audio: speak('x') }), { ...ok, text: '', textRange: [] });
  assert.deepEqual(failing.finish(), { ...ok, text: '', textRange: [] });
  assert.equal(failing.start({ format: 's16', sampleRate: 24000 }).result, true, 'finish ended the stream');
});

test('close ends the object in any state, and getters cannot use a closed pipeline', () => {
  const streaming = pipeline('streamingSpeechToText');
  streaming.start({ format: 's16', sampleRate: 24000 });
  streaming.addSamples({ audio: speak('half') });
  assert.equal(streaming.close(), undefined);
  assert.deepEqual(streaming.finish(), fail('Closed'));
  assert.deepEqual(streaming.start({ format: 's16', sampleRate: 24000 }), fail('Closed'));
  assert.deepEqual(streaming.addSamples({}), fail('Closed'));
  assert.equal(streaming.getVersion(), -1);

  const closing = pipeline('streamingSpeechToText');
  assert.deepEqual(closing.start({ format: 's16', get sampleRate() { closing.close(); return 16000; } }), fail('Closed'));
  const restarting = pipeline('streamingSpeechToText');
  assert.deepEqual(restarting.start({ format: 's16',
    get sampleRate() { restarting.start({ format: 'u8', sampleRate: 8000 }); return 16000; } }), fail('Already started'));
  const finishing = pipeline('streamingSpeechToText');
  finishing.start({ format: 's16', sampleRate: 24000 });
  assert.deepEqual(finishing.addSamples({ get audio() { finishing.finish(); return speak('x'); } }),
    fail('Not started yet'));
  const closedInside = pipeline('streamingSpeechToText');
  closedInside.start({ format: 's16', sampleRate: 24000 });
  assert.deepEqual(closedInside.addSamples({ get audio() { closedInside.close(); return speak('x'); } }), fail('Closed'));
});
