'use strict';
// Voices: cloned from reference audio, kept as plain objects (through JSON),
// given back to synthesize; voice objects that do not hold together are refused.
const test = require('node:test');
const assert = require('node:assert');
const { loadAddon } = require('../lib/build.js');
const { modelDir, speaker, audioObject, samplesOf, speechToText } = require('./helpers.js');

delete process.env.NEUVEX_GGML_DIR;
const addon = loadAddon('corvia');
const ggml = new addon.ggmlJs();

function pipeline(t, engine, config) {
  const answer = ggml.createTtsPipeline(0, modelDir(t, engine, { config }));
  assert.strictEqual(answer.result, true, answer.description);
  t.after(() => answer.pipeline.close());
  return answer.pipeline;
}

function clone(tts, reference, refText = 'a reference') {
  const answer = tts.encodeReference({ audio: reference, refText });
  assert.strictEqual(answer.result, true, answer.description);
  assert.deepStrictEqual(Object.keys(answer), ['result', 'description', 'voice']);
  return answer.voice;
}

async function speak(tts, request) {
  const answer = await tts.synthesize({ text: 'voices differ', ...request });
  assert.strictEqual(answer.result, true, answer.description);
  return answer.audio;
}

test('cloned voices keep their shape through JSON and speak alike', async (t) => {
  const hear = speechToText(t, addon);
  const shapes = {
    qwen: ['engine', 'model', 'refText', 'embedding', 'refCodes', 'K', 'T'],
    omnivoice: ['engine', 'model', 'refText', 'codes', 'K', 'T', 'refRms'],
  };
  for (const engine of ['qwen', 'omnivoice']) {
    const tts = pipeline(t, engine, { id: `${engine}-small` });
    const low = clone(tts, speaker(110), 'low voice');
    const high = clone(tts, speaker(260, { level: 0.1 }), 'high voice');
    assert.deepStrictEqual(Object.keys(low), shapes[engine]);
    assert.strictEqual(low.engine, engine);
    assert.strictEqual(low.model, `${engine}-small`);
    assert.strictEqual(low.refText, 'low voice');
    const codes = engine === 'qwen' ? low.refCodes : low.codes;
    assert.strictEqual(codes.length, low.K * low.T);
    assert.notDeepStrictEqual(low, { ...high, refText: 'low voice' });

    const stored = JSON.parse(JSON.stringify(low));
    const fromClone = await speak(tts, { voice: low });
    assert.deepStrictEqual(samplesOf(await speak(tts, { voice: stored })), samplesOf(fromClone));
    assert.notDeepStrictEqual(samplesOf(await speak(tts, { voice: high })), samplesOf(fromClone));
    assert.strictEqual(hear(fromClone), 'voices differ');
    // With a voice, reference audio is not read at all.
    assert.deepStrictEqual(samplesOf(await speak(tts, { voice: low, refAudio: { broken: true } })), samplesOf(fromClone));
  }
});

test('encodeReference refusals', (t) => {
  const tts = pipeline(t, 'qwen');
  const silent = audioObject(new Float32Array(24000));
  const cases = [
    [[], 'Wrong argument (object expected)'],
    [['audio'], 'Wrong argument (object expected)'],
    [[{ refText: 'x' }], "Params missing 'audio' object"],
    [[{ audio: speaker(100), refText: 5 }], "Params missing 'refText' string"],
    [[{ audio: { format: {} }, refText: 'x' }], "Reading audio - Format object is missing 'format' field"],
    [[{ audio: silent, refText: 'x' }], 'qt_extract_voice_ref: reference audio is silent'],
  ];
  for (const [args, description] of cases) {
    assert.deepStrictEqual(tts.encodeReference(...args), { result: false, description }, JSON.stringify(args));
  }
  // Reference audio in another format and rate is converted first.
  const stereo = speaker(120, { sampleRate: 48000 });
  assert.strictEqual(tts.encodeReference({ audio: stereo, refText: 'x' }).result, true);
});

test('synthesize refusals, in the order they are checked', async (t) => {
  const qwen = pipeline(t, 'qwen', { id: 'qwen-a' });
  const omni = pipeline(t, 'omnivoice');
  const voice = clone(qwen, speaker(150));
  const omniVoice = clone(omni, speaker(150));
  const cases = [
    [qwen, undefined, 'Wrong argument (object expected)'],
    [qwen, {}, "Params missing 'text' string"],
    [qwen, { text: 1, voice }, "Params missing 'text' string"],
    [qwen, { text: 'x' }, "Params must include 'voice' or 'refAudio' + 'refText'"],
    [qwen, { text: 'x', voice: null, refAudio: 'audio' }, "Params must include 'voice' or 'refAudio' + 'refText'"],
    [qwen, { text: 'x', voice: {} }, "Reading voice - voice missing 'engine'"],
    [qwen, { text: 'x', voice: { ...voice, engine: 0 } }, "Reading voice - voice missing 'engine'"],
    [qwen, { text: 'x', voice: { ...voice, engine: 'Qwen' } }, "Reading voice - voice has unknown engine 'Qwen'"],
    [qwen, { text: 'x', voice: { engine: 'qwen' } }, "Reading voice - qwen voice missing 'embedding'"],
    [omni, { text: 'x', voice: { engine: 'omnivoice', embedding: [] } }, "Reading voice - omnivoice voice missing 'codes'"],
    [qwen, { text: 'x', voice: { ...voice, refCodes: voice.refCodes.slice(1) } },
      `Reading voice - voice 'refCodes' holds ${voice.refCodes.length - 1} values, K x T is ${voice.refCodes.length}`],
    [omni, { text: 'x', voice: { ...omniVoice, T: -1, codes: [] } },
      `Reading voice - voice 'codes' dimensions must not be negative (K ${omniVoice.K}, T -1)`],
    [omni, { text: 'x', voice: { ...omniVoice, K: 0, codes: [] } }, `Reading voice - voice has T ${omniVoice.T} but no 'codes'`],
    [omni, { text: 'x', voice }, "Voice engine mismatch: voice is for 'qwen', pipeline is 'omnivoice'"],
    [qwen, { text: 'x', voice: omniVoice }, "Voice engine mismatch: voice is for 'omnivoice', pipeline is 'qwen'"],
    [qwen, { text: 'x', voice: { ...voice, model: 'qwen-b' } },
      "Voice model mismatch: voice was cloned for 'qwen-b', pipeline model is 'qwen-a' (re-clone required)"],
    [qwen, { text: 'x', refAudio: { format: 5 } }, "Reading refAudio - Audio object 'format' field is not an object"],
    [qwen, { text: 'x', voice, audioFormat: undefined }, "Params 'audioFormat' field is not an object"],
    [qwen, { text: 'x', voice, audioFormat: { format: 'F32', sampleRate: 1 } },
      "Reading audioFormat - Format object is missing valid 'format' field"],
    [qwen, { text: 'x', voice: { ...voice, embedding: [1, 2] } }, 'qt_synthesize: voice embedding has 2 values, this model uses 16'],
  ];
  for (const [tts, params, description] of cases) {
    const answer = await tts.synthesize(params);
    if (description.startsWith('qt_')) {
      assert.deepStrictEqual(answer, { result: false, description, cancelled: false });
    } else {
      assert.deepStrictEqual(answer, { result: false, description }, JSON.stringify(params && Object.keys(params)));
    }
  }
});

test('voice objects as the application may keep them', async (t) => {
  const qwen = pipeline(t, 'qwen');
  const omni = pipeline(t, 'omnivoice');
  const voice = clone(qwen, speaker(150));
  const omniVoice = clone(omni, speaker(150));
  // No model: any model of the engine takes it. No reference codes: K and T are not read.
  const bare = { engine: 'qwen', embedding: voice.embedding, K: 4, T: 9 };
  await speak(qwen, { voice: bare });
  // Codes that are not numbers read as 0; no refRms reads as none.
  const { refRms, ...withoutRms } = omniVoice;
  await speak(omni, { voice: { ...withoutRms, model: '', codes: omniVoice.codes.map((c, i) => (i === 0 ? 'x' : c)) } });
  assert.ok(refRms > 0);
});

test('voices that do not fit: lengths refused before an element is read, rows refused by the engine', async (t) => {
  const qwen = pipeline(t, 'qwen');
  const omni = pipeline(t, 'omnivoice');
  const voice = clone(qwen, speaker(150));
  const omniVoice = clone(omni, speaker(150));
  // Arrays that claim to hold many values; reading any element counts.
  let reads = 0;
  const sparse = (length) => {
    const array = [];
    array.length = length;
    Object.defineProperty(array, 0, { get() { reads += 1; return 1; } });
    return array;
  };
  const rows = (engine, K, codecK) =>
    `${engine}_synthesize: voice codes have ${K} values per frame, this codec has ${codecK}`;
  const cases = [
    // K x T fits the codes, but the rows are narrower than the codec's: the engine
    // would read T rows of its own K past the end of the codes.
    [qwen, { ...voice, K: 1, refCodes: voice.refCodes.slice(0, voice.T) }, rows('qt', 1, voice.K), false],
    [omni, { ...omniVoice, K: 2, codes: omniVoice.codes.slice(0, 2 * omniVoice.T) }, rows('ov', 2, omniVoice.K), false],
    [omni, { ...omniVoice, K: 2 * omniVoice.K, T: 1, codes: omniVoice.codes.slice(0, 2 * omniVoice.K) },
      rows('ov', 2 * omniVoice.K, omniVoice.K), false],
    [omni, { ...omniVoice, codes: sparse(1e7) },
      `Reading voice - voice 'codes' holds 10000000 values, K x T is ${omniVoice.K * omniVoice.T}`],
    [qwen, { ...voice, refCodes: sparse(2 ** 32 - 1) },
      `Reading voice - voice 'refCodes' holds 4294967295 values, K x T is ${voice.K * voice.T}`],
    [omni, { ...omniVoice, K: 8, T: 1250000, codes: sparse(1e7) },
      "Reading voice - voice 'codes' K x T is 10000000, more than the 1048576 values a voice may hold"],
    [qwen, { ...voice, embedding: sparse(2 ** 32 - 1) },
      "Reading voice - voice 'embedding' holds 4294967295 values, more than the 65536 a voice may hold"],
  ];
  for (const [tts, badVoice, description, cancelled] of cases) {
    const answer = await tts.synthesize({ text: 'x', voice: badVoice });
    const expected = cancelled === undefined ? { result: false, description } : { result: false, description, cancelled };
    assert.deepStrictEqual(answer, expected, description);
  }
  assert.strictEqual(reads, 0, 'an element of an array that was refused for its length was read');
});
