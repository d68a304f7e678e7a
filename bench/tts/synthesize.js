'use strict';
// TtsPipelineJs.synthesize on a sentence of about 10 s, in a cloned voice, on
// each stand-in engine, in alternation with the same engine library called
// directly in the same process, on a thread of the same worker pool
// (tts_bench.node). The addon's own part (voice
// marshalling, the job on the worker pool, conversion to the audio object, the
// promise) is synthesize's time less the engine's.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELLIX_BUILD_BENCH=ON
//   cmake --build build-bench -j
//   PELLIX_BUILD_DIR=build-bench node bench/tts/synthesize.js
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon, addonDir } = require('../../test/lib/build');

const corvia = loadAddon('corvia');
const direct = loadAddon('tts_bench');
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

function modelDir(engine) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tts-bench-${engine}-`));
  const write = (name, value) => fs.writeFileSync(path.join(dir, name), JSON.stringify(value));
  write('config.json', { engine, model: 'model.json', codec: 'codec.json' });
  write('model.json', { kind: 'speech-model', engine });
  write('codec.json', { kind: 'speech-codec', engine });
  return dir;
}

function speaker(pitch) {
  const samples = new Float32Array(24000);
  for (let n = 0; n < samples.length; ++n) {
    let value = 0;
    for (let h = 1; h <= 6; ++h) value += 0.6 ** (h - 1) * Math.sin((2 * Math.PI * pitch * h * n) / 24000);
    samples[n] = 0.05 * value;
  }
  return { format: { format: 'f32', sampleRate: 24000, numberOfChannels: 1 }, numberOfFrames: samples.length,
    data: samples.buffer, layout: [{ offset: 0, stride: samples.byteLength }] };
}

function sentence(seconds) {
  const words = 'the quick brown fox jumps over the lazy dog ';
  return words.repeat(Math.ceil((seconds * 10) / words.length)).slice(0, seconds * 10);
}

async function measure(engine, seconds, report) {
  const dir = modelDir(engine);
  const ggml = new corvia.ggmlJs();
  const { pipeline, result, description } = ggml.createTtsPipeline(0, dir);
  if (!result) throw new Error(description);
  const { voice } = pipeline.encodeReference({ audio: speaker(140), refText: 'reference' });
  const baseline = direct.openEngine(engine, path.join(addonDir, `lib${engine}.so`), path.join(dir, 'model.json'),
    path.join(dir, 'codec.json'), 140);
  const text = sentence(10);
  const rounds = { addon: [], engine: [] };
  let audioSeconds = 0;
  const end = Date.now() + seconds * 1000;
  for (let round = 0; Date.now() < end; round++) {
    const start = process.hrtime.bigint();
    const answer = await pipeline.synthesize({ text, voice });
    const addon = Number(process.hrtime.bigint() - start) / 1000;
    if (!answer.result) throw new Error(answer.description);
    audioSeconds = answer.durationSec;
    const engineOnly = await direct.speak(baseline, text, 42);
    if (round < 3) continue;  // warming up
    rounds.addon.push(addon);
    rounds.engine.push(engineOnly);
  }
  pipeline.close();
  fs.rmSync(dir, { recursive: true, force: true });
  if (!report) return;
  const addon = median(rounds.addon);
  const engineOnly = median(rounds.engine);
  console.log(`${engine.padEnd(9)} ${audioSeconds.toFixed(2)} s of speech: engine ${(engineOnly / 1000).toFixed(2)} ms ` +
    `(real-time factor ${(audioSeconds / (engineOnly / 1e6)).toFixed(0)}x), synthesize ${(addon / 1000).toFixed(2)} ms, ` +
    `addon's part ${((addon - engineOnly) / 1000).toFixed(3)} ms = ${((100 * (addon - engineOnly)) / engineOnly).toFixed(1)} % ` +
    `of the engine's (${rounds.addon.length} rounds)`);
}

(async () => {
  // A short first pass warms the worker pool and the allocator up.
  for (const engine of ['qwen', 'omnivoice']) await measure(engine, 1, false);
  for (const engine of ['qwen', 'omnivoice']) await measure(engine, 5, true);
})().catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
