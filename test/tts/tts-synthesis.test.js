'use strict';
// Synthesis: the promise's audio object and its format, progress and cancel, the
// busy state, faults of the engine library, and speech that transcribes back.
const test = require('node:test');
const assert = require('node:assert');
const { loadAddon } = require('../lib/build.js');
const { modelDir, speaker, samplesOf, speechToText, sleep } = require('./helpers.js');

delete process.env.NEUVEX_GGML_DIR;
const addon = loadAddon('corvia');
const ggml = new addon.ggmlJs();

function pipeline(t, engine, options) {
  const answer = ggml.createTtsPipeline(0, modelDir(t, engine, options));
  assert.strictEqual(answer.result, true, answer.description);
  t.after(() => answer.pipeline.close());
  return answer.pipeline;
}

const reference = speaker(140);
const sentence = 'The quick brown fox jumps over the lazy dog.';

test('speech at the engine rate, or in the format asked for, transcribes back to its text', async (t) => {
  const hear = speechToText(t, addon);
  for (const engine of ['qwen', 'omnivoice']) {
    const tts = pipeline(t, engine);
    const plain = await tts.synthesize({ text: sentence, refAudio: reference });
    assert.deepStrictEqual(Object.keys(plain), ['result', 'description', 'audio', 'durationSec']);
    assert.strictEqual(plain.result, true, plain.description);
    assert.deepStrictEqual(plain.audio.format, { format: 'f32', sampleRate: 24000, channelLayout: 4, numberOfChannels: 1 });
    assert.strictEqual(plain.durationSec, plain.audio.numberOfFrames / 24000);
    assert.strictEqual(hear(plain.audio), sentence);
    assert.strictEqual(tts.getProgress(), 1);

    const format = { format: 's16', sampleRate: 48000, numberOfChannels: 2 };
    const stereo = await tts.synthesize({ text: sentence, refAudio: reference, audioFormat: format });
    assert.strictEqual(stereo.result, true, stereo.description);
    assert.deepStrictEqual(stereo.audio.format, { format: 's16', sampleRate: 48000, channelLayout: 3, numberOfChannels: 2 });
    assert.ok(Math.abs(stereo.audio.numberOfFrames - 2 * plain.audio.numberOfFrames) <= 64);
    assert.ok(Math.abs(stereo.durationSec - plain.durationSec) < 0.002);
    assert.strictEqual(hear(stereo.audio), sentence);
  }
});

test('the seed and the speed shape the speech, the words stay', async (t) => {
  const hear = speechToText(t, addon);
  const tts = pipeline(t, 'omnivoice');
  const speak = async (extra) => {
    const answer = await tts.synthesize({ text: 'seeds and speeds', refAudio: reference, ...extra });
    assert.strictEqual(answer.result, true, answer.description);
    assert.strictEqual(hear(answer.audio), 'seeds and speeds');
    return answer;
  };
  const base = await speak({});
  assert.deepStrictEqual(samplesOf((await speak({ seed: 42 })).audio), samplesOf(base.audio));  // 42 is the default
  assert.notDeepStrictEqual(samplesOf((await speak({ seed: 7 })).audio), samplesOf(base.audio));
  const fast = await speak({ speed: 1.5 });
  assert.ok(Math.abs(fast.durationSec / base.durationSec - 1 / 1.5) < 0.05);
  // A property of another type keeps the default.
  assert.deepStrictEqual(samplesOf((await speak({ seed: '7', speed: 'fast', lang: 3 })).audio), samplesOf(base.audio));
});

test('progress rises to 1 and cancel ends a run with cancelled true', async (t) => {
  const tts = pipeline(t, 'qwen', { model: { stepMs: 40 } });
  const text = 'word '.repeat(60);
  const seen = [];
  const running = tts.synthesize({ text, refAudio: reference });
  let settled = false;
  running.then(() => { settled = true; });
  const deadline = Date.now() + 120000;
  while (!settled) {
    if (Date.now() > deadline) throw new Error('the synthesis did not end within 120 s');
    seen.push(tts.getProgress());
    await sleep(5);
  }
  const done = await running;
  assert.strictEqual(done.result, true, done.description);
  assert.ok(seen.some((p) => p > 0 && p < 1), `progress seen: ${seen.join(' ')}`);
  for (let i = 1; i < seen.length; ++i) assert.ok(seen[i] >= seen[i - 1]);
  assert.strictEqual(tts.getProgress(), 1);

  // A cancel while idle does not touch the next run; a cancel while it runs ends it
  // (a long text, so that it is still running on a slow machine).
  assert.deepStrictEqual(tts.cancel(), { result: true });
  const cancelled = tts.synthesize({ text: text.repeat(5), refAudio: reference });
  const started = Date.now() + 120000;
  while (tts.getProgress() === 0) {
    if (Date.now() > started) throw new Error('the long synthesis reported no progress within 120 s');
    await sleep(5);
  }
  assert.deepStrictEqual(tts.cancel(), { result: true });
  const answer = await cancelled;
  assert.deepStrictEqual(answer, { result: false, description: 'cancelled', cancelled: true });
  assert.ok(tts.getProgress() > 0 && tts.getProgress() < 1);

  const again = await tts.synthesize({ text: 'again', refAudio: reference });
  assert.strictEqual(again.result, true, again.description);
});

test('one synthesis at a time: busy until the promise has settled', async (t) => {
  const tts = pipeline(t, 'omnivoice', { model: { stepMs: 20 } });
  const first = tts.synthesize({ text: 'one two three four five six', refAudio: reference });
  assert.deepStrictEqual(await tts.synthesize({ text: 'x', refAudio: reference }), { result: false, description: 'busy' });
  assert.deepStrictEqual(tts.close(), { result: false, description: 'busy' });
  assert.deepStrictEqual(tts.encodeReference({ audio: reference, refText: 'x' }), { result: false, description: 'busy' });
  assert.strictEqual(tts.getVersion(), 5);
  // Inside the promise's handlers a new request is taken.
  const second = await first.then((answer) => {
    assert.strictEqual(answer.result, true, answer.description);
    return tts.synthesize({ text: 'next', refAudio: reference });
  });
  assert.strictEqual(second.result, true, second.description);
  assert.deepStrictEqual(tts.close(), { result: true, description: '' });
  assert.deepStrictEqual(await tts.synthesize({ text: 'x', refAudio: reference }), { result: false, description: 'Closed' });
});

test('requests read by getters that close the pipeline or start a synthesis', async (t) => {
  const tts = pipeline(t, 'qwen');
  let answer = await tts.synthesize({ get text() { tts.close(); return 'x'; }, refAudio: reference });
  assert.deepStrictEqual(answer, { result: false, description: 'Closed' });

  const other = pipeline(t, 'qwen', { model: { stepMs: 20 } });
  let inner;
  answer = await other.synthesize({
    text: 'outer',
    get refAudio() { inner = other.synthesize({ text: 'inner words here', refAudio: reference }); return reference; },
  });
  assert.deepStrictEqual(answer, { result: false, description: 'busy' });
  assert.strictEqual((await inner).result, true);

  const cloner = pipeline(t, 'omnivoice');
  const refusal = cloner.encodeReference({ audio: reference, get refText() { cloner.close(); return 'x'; } });
  assert.deepStrictEqual(refusal, { result: false, description: 'Closed' });
});

test('faults of the engine library and of the conversion', async (t) => {
  const failing = pipeline(t, 'qwen', { model: { failures: { synthesize: 'decoder diverged' } } });
  assert.deepStrictEqual(await failing.synthesize({ text: 'x', refAudio: reference }),
    { result: false, description: 'qt_synthesize: decoder diverged', cancelled: false });

  // A rate below 1 is 24000 Hz; a negative count, or a count without samples, is no audio.
  const cases = [
    [{ reportedRate: 0 }, (a) => a.audio.format.sampleRate === 24000 && a.audio.numberOfFrames > 0],
    [{ samples: 'negativeCount' }, (a) => a.audio.numberOfFrames === 0 && a.durationSec === 0],
    [{ samples: 'null' }, (a) => a.audio.numberOfFrames === 0 && a.durationSec === 0],
  ];
  for (const [audioFaults, check] of cases) {
    const tts = pipeline(t, 'omnivoice', { model: { audioFaults } });
    const answer = await tts.synthesize({ text: 'faulty', refAudio: reference });
    assert.strictEqual(answer.result, true, answer.description);
    assert.ok(check(answer), JSON.stringify({ audioFaults, format: answer.audio.format, frames: answer.audio.numberOfFrames }));
  }

  const tts = pipeline(t, 'omnivoice');
  const answer = await tts.synthesize({
    text: 'x', refAudio: reference, audioFormat: { format: 'f32-planar', sampleRate: 24000, channelLayout: 0xffff },
  });
  assert.deepStrictEqual(Object.keys(answer), ['result', 'description']);
  assert.strictEqual(answer.result, false);
  assert.match(answer.description, /^Store audio - /);

  const empty = await tts.synthesize({ text: '', refAudio: reference });
  assert.strictEqual(empty.result, true, empty.description);
});
