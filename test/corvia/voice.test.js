'use strict';
// Voice generation, voice activity and speech-to-text as JavaScript sees them:
// argument checks with their texts, conversions, round trips from generated
// voice back to text, the library's failures and broken answers, and callers
// that change things from inside getters.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  VadPipelineJs, ready, pipeline, audio, sine, concat, samples, speak, collect, fail, ok,
} = require('./corvia');

const audioChecks = [
  [[], fail('Invalid number of arguments')],
  [[5], fail('Wrong argument (object expected)')],
  [[{}], fail("Params object is missing 'audio' field")],
  [[{ audio: undefined }], fail("Params object 'audio' field is not an object")],
  [[{ audio: 'pcm' }], fail("Params object 'audio' field is not an object")],
  [[{ audio: {} }], fail("Parsing audio data - Audio object is missing 'format' field")],
];

// ---------------------------------------------------------------------------
// Voice activity

test('voice activity: one flag and probability per 16 ms, from silence to a tone', () => {
  const vad = pipeline('vad');
  for (const rate of [8000, 16000, 48000]) {
    const signal = concat(sine('s16', rate, 1, 0.5, 0, 0), sine('s16', rate, 1, 0.5, 700, 0.2));
    const flags = vad.getVad16ms({ audio: signal });
    const probs = vad.getVadProb16ms({ audio: signal });
    assert.deepEqual(Object.keys(flags), ['isVoice', 'result', 'description']);
    assert.deepEqual(Object.keys(probs), ['isVoice', 'probability', 'result', 'description']);
    const n = Math.ceil(signal.numberOfFrames / rate / 0.016);
    assert.equal(flags.isVoice.byteLength, n);
    assert.equal(probs.probability.byteLength, 4 * n);
    const isVoice = Array.from(new Uint8Array(flags.isVoice));
    const p = new Float32Array(probs.probability);
    assert.deepEqual(Array.from(new Uint8Array(probs.isVoice)), isVoice);
    const step = 0.5 / 0.016;  // the tone starts inside block 31
    isVoice.forEach((flag, i) => {
      if (i < Math.floor(step)) assert.equal(flag, 0, `block ${i} at ${rate}`);
      if (i > Math.ceil(step)) assert.equal(flag, 1, `block ${i} at ${rate}`);
      assert.ok(p[i] >= 0 && p[i] <= 1);
    });
  }
});

test('voice activity: block counts, conversion to 16-bit mono and the library text', () => {
  const vad = pipeline('vad');
  const count = (a) => vad.getVad16ms({ audio: a }).isVoice.byteLength;
  assert.equal(count(sine('s16', 16000, 1, 1000 / 16000, 440, 0.1)), 4);
  assert.equal(count(sine('s16', 16000, 1, 256 / 16000, 440, 0.1)), 1);
  assert.equal(count(sine('s16', 16000, 1, 1, 440, 0.1)), 63);
  assert.equal(count(sine('s16', 16000, 1, 0, 440, 0.1)), 0);
  assert.equal(vad.getVadProb16ms({ audio: sine('s16', 16000, 1, 0, 440, 0.1) }).probability.byteLength, 0);
  // The stand-in takes 16-bit samples only, so these prove the conversion; the
  // count proves the rate stayed.
  for (const format of ['f32', 'u8', 's32-planar', 'f64', 's16-planar']) {
    const answer = vad.getVadProb16ms({ audio: sine(format, 48000, 2, 0.1, 440, 0.3) });
    assert.equal(answer.result, true, `${format}: ${answer.description}`);
    assert.equal(answer.isVoice.byteLength, 7);
    assert.ok(new Float32Array(answer.probability).every((x) => x > 0.9), format);
  }
  for (const [args, expected] of audioChecks) assert.deepEqual(vad.getVad16ms(...args), expected);
  // At 4000 Hz the library refuses, and its text is the whole description.
  assert.deepEqual(vad.getVad16ms({ audio: sine('s16', 4000, 1, 0.1, 440, 0.1) }),
    fail('Sample rate 4000 Hz is below 8000 Hz'));
  const failing = pipeline('vad', { failures: { getVadProb16ms: 'VAD engine stalled' } });
  assert.deepEqual(failing.getVadProb16ms({ audio: sine('s16', 16000, 1, 0.1, 440, 0.1) }), fail('VAD engine stalled'));
});

// ---------------------------------------------------------------------------
// Voice generation

test('generateVoice: the default answer is 16-bit mono at 24000 Hz of the reported length', () => {
  const voiceGen = pipeline('voiceGen');
  const answer = voiceGen.generateVoice({ targetText: 'hello world' });
  assert.deepEqual(Object.keys(answer), ['result', 'description', 'Voice']);
  const voice = answer.Voice;
  assert.deepEqual(voice.format, { format: 's16', sampleRate: 24000, channelLayout: 4, numberOfChannels: 1 });
  assert.equal(voice.layout.length, 1);
  assert.ok(voice.data.byteLength >= voice.numberOfFrames * 2);
  assert.equal('timestamp' in voice, false);
  const stt = pipeline('speechToText');
  assert.equal(stt.run({ audio: voice }).text, 'hello world');
  assert.equal(voiceGen.generateVoice({ targetText: '' }).Voice.numberOfFrames > 0, true);
});

test('round trips: generated speech is heard again in every sample format and at 16, 24 and 48 kHz', () => {
  const voiceGen = pipeline('voiceGen', { seed: 11 });
  const stt = pipeline('speechToText');
  const formats = ['u8', 's16', 's32', 'f32', 'f64', 'u8-planar', 's16-planar', 's32-planar', 'f32-planar', 'f64-planar'];
  for (const sampleRate of [16000, 24000, 48000]) {
    for (const format of formats) {
      for (const numberOfChannels of [1, 2]) {
        const what = `${format} ${sampleRate} ${numberOfChannels}ch`;
        const voice = speak('hello world', { format, sampleRate, numberOfChannels }, voiceGen);
        assert.equal(voice.format.format, format, what);
        assert.equal(voice.format.sampleRate, sampleRate, what);
        assert.equal(voice.layout.length, format.endsWith('-planar') ? numberOfChannels : 1, what);
        const heard = stt.run({ audio: voice });
        assert.deepEqual(Object.keys(heard), ['text', 'textRange', 'result', 'description'], what);
        assert.equal(heard.text, 'hello world', what);
        const [hello, world] = heard.textRange;
        assert.equal(heard.textRange.length, 2, what);
        assert.deepEqual([hello.char0, hello.char1, world.char0, world.char1], [0, 5, 6, 11], what);
        assert.ok(hello.time0 < hello.time1 && hello.time1 < world.time0 && world.time0 < world.time1, what);
        assert.ok(world.time1 <= voice.numberOfFrames / sampleRate, what);
      }
    }
  }
});

test('the reference voice: converted to 16-bit mono at 24000 Hz, its loudness and pace heard in the voice', () => {
  const voiceGen = pipeline('voiceGen');
  const rms = (voice) => {
    const x = samples(voice).filter((v) => v !== 0);
    return Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length) / 32768;
  };
  // A quiet, slow speaker in 48 kHz stereo float: 1 s of voice for 5 characters.
  const slow = sine('f32', 48000, 2, 1, 300, 0.05 * Math.SQRT2);
  assert.deepEqual(voiceGen.setReferenceVoice({ translation: 'hi all', audio: slow }), ok);
  const slowVoice = speak('pace', undefined, voiceGen);
  assert.ok(Math.abs(rms(slowVoice) - 0.05) < 0.01, String(rms(slowVoice)));
  // A loud, quick one already in the pipeline's form (16-bit planar mono, 24 kHz).
  const quick = sine('s16-planar', 24000, 1, 0.4, 300, 0.3 * Math.SQRT2);
  assert.deepEqual(voiceGen.setReferenceVoice({ translation: 'abcdefgh', audio: quick }), ok);
  const quickVoice = speak('pace', undefined, voiceGen);
  assert.ok(Math.abs(rms(quickVoice) - 0.3) < 0.05, String(rms(quickVoice)));
  assert.ok(slowVoice.numberOfFrames > 2 * quickVoice.numberOfFrames);
  const stt = pipeline('speechToText');
  assert.equal(stt.run({ audio: slowVoice }).text, 'pace');
  assert.equal(stt.run({ audio: quickVoice }).text, 'pace');
});

test('setReferenceVoice and generateVoice check their requests in order', () => {
  const voiceGen = pipeline('voiceGen');
  const tone = sine('s16', 24000, 1, 0.2, 300, 0.1);
  const reference = [
    [[], fail('Invalid number of arguments')],
    [[null], fail('Wrong argument (object expected)')],
    [[{ audio: tone }], fail("Params object is missing 'translation' field")],
    [[{ translation: 3, audio: tone }], fail("Params object 'translation' field is not a string")],
    [[{ translation: 'x' }], fail("Params object is missing 'audio' field")],
    [[{ translation: 'x', audio: undefined }], fail("Params object 'audio' field is not an object")],
    [[{ translation: 'x', audio: { ...tone, format: { format: 'F32', sampleRate: 24000, numberOfChannels: 1 } } }],
      fail("Parsing audio data - Format object is missing valid 'format' field")],
    [[{ translation: 'x', audio: sine('s16', 24000, 1, 0.2, 300, 0) }], fail('The reference voice is silent')],
  ];
  for (const [args, expected] of reference) assert.deepEqual(voiceGen.setReferenceVoice(...args), expected);
  // Inherited keys count as present.
  const inherited = Object.create({ translation: 'x', audio: tone });
  assert.deepEqual(voiceGen.setReferenceVoice(inherited), ok);

  const generation = [
    [[], fail('Invalid number of arguments')],
    [['text'], fail('Wrong argument (object expected)')],
    [[{}], fail("Params object is missing 'targetText' field")],
    [[{ targetText: 5 }], fail("Params object 'targetText' field is not a string")],
    [[{ targetText: 'x', audioFormat: undefined }], fail("Params object 'audioFormat' field is not an object")],
    [[{ targetText: 'x', audioFormat: {} }], fail("Reading audioFormat - Format object is missing 'format' field")],
    [[{ targetText: 'x', audioFormat: { format: 's16', sampleRate: 16000 } }],
      fail("Reading audioFormat - Format object is missing valid 'channelLayout' or 'numberOfChannels' field")],
  ];
  for (const [args, expected] of generation) assert.deepEqual(voiceGen.generateVoice(...args), expected);
  voiceGen.close();
  assert.deepEqual(voiceGen.generateVoice({ targetText: 'x' }), fail('Closed'));
  assert.deepEqual(voiceGen.setReferenceVoice({ translation: 'x', audio: tone }), fail('Closed'));
  assert.equal(voiceGen.close(), undefined);
});

test('generateVoice: library failures and broken answers', () => {
  const failing = pipeline('voiceGen', { failures: { generateVoice: 'Voice model not loaded' } });
  assert.deepEqual(failing.generateVoice({ targetText: 'x' }), fail('generateVoice - Voice model not loaded'));
  const noOutput = pipeline('voiceGen', { failures: { getOutput: 'Output lost' } });
  assert.deepEqual(noOutput.generateVoice({ targetText: 'x' }), fail('get output - Output lost'));
  const refusing = pipeline('voiceGen', { failures: { setReferenceVoice: 'Reference too short' } });
  assert.deepEqual(refusing.setReferenceVoice({ translation: 'x', audio: sine('s16', 24000, 1, 0.1, 300, 0.1) }),
    fail('Reference too short'));
  // Durations that cannot size a buffer are refused before anything is allocated.
  for (const [duration, shown] of [['nan', 'nan'], ['inf', 'inf'], [-1, '-1'], [1e9, '1e+09']]) {
    const broken = pipeline('voiceGen', { contractFaults: { duration } });
    assert.deepEqual(broken.generateVoice({ targetText: 'x' }),
      fail(`generateVoice - the library reported a duration of ${shown} s (0 to 3600 s expected)`));
  }
  // A duration of 0 gives room for one sample; a count above the room is not believed.
  const zero = pipeline('voiceGen', { contractFaults: { duration: 0 } }).generateVoice({ targetText: 'abc' });
  assert.equal(zero.Voice.numberOfFrames, 1);
  const over = pipeline('voiceGen', { contractFaults: { duration: 0.5, outputCount: 1e6 } })
    .generateVoice({ targetText: 'abc' });
  assert.equal(over.Voice.numberOfFrames, 12001);
  const negative = pipeline('voiceGen', { contractFaults: { outputCount: -5 } }).generateVoice({ targetText: 'abc' });
  assert.equal(negative.Voice.numberOfFrames, 0);
});

// ---------------------------------------------------------------------------
// Speech-to-text

test('run: sample formats that reach the library unchanged and those converted to float mono', () => {
  const voiceGen = pipeline('voiceGen');
  const stt = pipeline('speechToText');
  const formats = [['u8', 1], ['s16-planar', 1], ['f32', 1], ['s16', 2], ['f64', 1], ['s32-planar', 3]];
  for (const [format, numberOfChannels] of formats) {
    const voice = speak('formats', { format, sampleRate: 22050, numberOfChannels }, voiceGen);
    assert.equal(stt.run({ audio: voice }).text, 'formats', format);
  }
  for (const [args, expected] of audioChecks) assert.deepEqual(stt.run(...args), expected);
  assert.deepEqual(stt.run({ audio: sine('s16', 6000, 1, 0.1, 440, 0.1) }),
    fail('run - Sample rate 6000 Hz is below 8000 Hz'));
  const empty = stt.run({ audio: sine('s16', 16000, 1, 0, 440, 0.1) });
  assert.deepEqual(empty, { text: '', textRange: [], ...ok });
});

test('run: library failures and counts it reports', () => {
  const voice = speak('hello world');
  const cases = [
    [{ failures: { run: 'Decoder crashed' } }, fail('run - Decoder crashed')],
    [{ failures: { getText: 'Text lost' } }, fail('getText - Text lost')],
    [{ contractFaults: { characterCount: -1 } }, fail('run - outCharacterCount < 0 (-1)')],
    [{ contractFaults: { rangeCount: -2 } }, fail('run - outTextRangeCount < 0 (-2)')],
    [{ contractFaults: { characterCount: -1, rangeCount: -2 } }, fail('run - outCharacterCount < 0 (-1)')],
  ];
  for (const [extra, expected] of cases) assert.deepEqual(pipeline('speechToText', extra).run({ audio: voice }), expected);
  const fewer = pipeline('speechToText', { contractFaults: { characterCount: 5, rangeCount: 2 } }).run({ audio: voice });
  assert.equal(fewer.text, 'hello');
  assert.equal(fewer.textRange.length, 2);
  const more = pipeline('speechToText', { contractFaults: { characterCount: 40, rangeCount: 3 } }).run({ audio: voice });
  assert.equal(more.text, 'hello world');
  assert.deepEqual(more.textRange[2], { time0: 0, time1: 0, char0: 0, char1: 0 });
});

test('setVad hands the voice activity pipeline over whatever the library answers', () => {
  const factory = ready();
  const stt = pipeline('speechToText', {}, factory);
  const vad = pipeline('vad', {}, factory);
  assert.deepEqual(stt.setVad(), fail('Invalid number of arguments'));
  assert.deepEqual(stt.setVad(1), fail('Wrong argument (object expected)'));
  assert.deepEqual(stt.setVad({}), fail('Wrong argument (vad pipeline expected)'));
  assert.deepEqual(stt.setVad(pipeline('speechToText', {}, factory)), fail('Wrong argument (vad pipeline expected)'));
  assert.deepEqual(stt.setVad(Object.create(VadPipelineJs.prototype)), fail('Wrong argument (vad pipeline expected)'));
  assert.equal(vad.getVersion(), 1120, 'nothing handed over yet');
  assert.deepEqual(stt.setVad(vad), ok);
  assert.equal(vad.getVersion(), -1);
  assert.deepEqual(vad.getVad16ms({ audio: sine('s16', 16000, 1, 0.1, 440, 0.1) }), fail('Closed'));
  assert.deepEqual(stt.setVad(vad), fail('Wrong argument (vad pipeline is closed)'));
  assert.equal(stt.run({ audio: speak('gated words') }).text, 'gated words');

  const refusing = pipeline('speechToText', { failures: { setVad: 'VAD model mismatch' } }, factory);
  const taken = pipeline('vad', {}, factory);
  assert.deepEqual(refusing.setVad(taken), fail('setVad - VAD model mismatch'));
  assert.deepEqual(taken.getVadProb16ms({}), fail('Closed'));
  stt.close();
  assert.deepEqual(stt.setVad(pipeline('vad', {}, factory)), fail('Closed'));
});

test('with a voice activity pipeline, run hears only what it marks as voice', () => {
  const voiceGen = pipeline('voiceGen');
  const loud = (text) => speak(text, { format: 'f32', sampleRate: 16000, numberOfChannels: 1 }, voiceGen);
  const quietGen = pipeline('voiceGen', { level: 0.01 });
  const quietVad = pipeline('vad', { thresholdDb: -30 });
  const recording = concat(loud('loud one'), sine('f32', 16000, 1, 1, 0, 0),
    speak('quiet', { format: 'f32', sampleRate: 16000, numberOfChannels: 1 }, quietGen),
    sine('f32', 16000, 1, 1, 0, 0), loud('loud two'));
  const plain = pipeline('speechToText');
  const gated = pipeline('speechToText');
  gated.setVad(quietVad);
  const all = plain.run({ audio: recording });
  const voiced = gated.run({ audio: recording });
  assert.equal(all.text, 'loud one quiet loud two');
  assert.equal(voiced.text, 'loud one loud two');
  assert.equal(voiced.textRange[2].time0, all.textRange[3].time0, 'times of the whole recording');
});

test('getters that close the pipeline or detach buffers while a request is read', async () => {
  const factory = ready();
  const voice = speak('getter');
  const closing = (target) => ({ get audio() { target.close(); return voice; }, translation: 'x',
    get targetText() { target.close(); return 'x'; } });
  for (const [kind, call] of [
    ['vad', (p) => p.getVad16ms(closing(p))],
    ['vad', (p) => p.getVadProb16ms(closing(p))],
    ['speechToText', (p) => p.run(closing(p))],
    ['voiceGen', (p) => p.setReferenceVoice(closing(p))],
    ['voiceGen', (p) => p.generateVoice(closing(p))],
    ['voiceGen', (p) => p.generateVoice({ targetText: 'x',
      get audioFormat() { p.close(); return { format: 's16', sampleRate: 16000, numberOfChannels: 1 }; } })],
  ]) {
    const p = pipeline(kind, {}, factory);
    assert.deepEqual(call(p), fail('Closed'), kind);
    await collect();
  }
  // A getter that hands the voice activity pipeline away while its own request is read.
  const vad = pipeline('vad', {}, factory);
  const stt = pipeline('speechToText', {}, factory);
  assert.deepEqual(vad.getVad16ms({ get audio() { stt.setVad(vad); return voice; } }), fail('Closed'));
  // An audio object whose buffer is detached before the reader takes it.
  const detached = { ...voice, data: voice.data.slice(0) };
  const request = { get audio() { structuredClone(detached.data, { transfer: [detached.data] }); return detached; } };
  const answer = pipeline('speechToText', {}, factory).run(request);
  assert.equal(answer.result, false);
  assert.match(answer.description, /^Parsing audio data - /);
});
