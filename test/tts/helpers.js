'use strict';
// Shared by the speech synthesis JavaScript tests: model directories for the
// stand-in engines, ggml directories, audio objects and a speech-to-text pipeline
// that hears what was spoken.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonDir, buildDir } = require('../lib/build.js');

function tempDir(test, prefix = 'tts-js-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A model directory for engine ("qwen" or "omnivoice"): config.json (with config's
// keys added), a model file (with model's keys added) and a codec file.
function modelDir(test, engine, { config = {}, model = {} } = {}) {
  const dir = tempDir(test, `tts-model-${engine}-`);
  const write = (name, value) => fs.writeFileSync(path.join(dir, name), JSON.stringify(value));
  write('config.json', { engine, model: 'model.json', codec: 'codec.json', ...config });
  write('model.json', { kind: 'speech-model', engine, ...model });
  write('codec.json', { kind: 'speech-codec', engine });
  return dir;
}

// A ggml directory of links: the real ggml (unless fakeGgml names a fake's folder
// under the test build) and the engine libraries named in engines.
function ggmlDir(test, { fakeGgml, engines = ['qwen', 'omnivoice'] } = {}) {
  const dir = tempDir(test, 'tts-ggml-');
  const from = fakeGgml ? path.join(buildDir, 'test', 'ggml', 'fakes', fakeGgml) : addonDir;
  for (const name of fs.readdirSync(from)) {
    if (/^libggml.*\.so$/.test(name)) fs.symlinkSync(fs.realpathSync(path.join(from, name)), path.join(dir, name));
  }
  for (const engine of engines) {
    fs.symlinkSync(path.join(addonDir, `lib${engine}.so`), path.join(dir, `lib${engine}.so`));
  }
  return dir;
}

// Mono float samples as an audio object.
function audioObject(samples, sampleRate = 24000) {
  const data = new Float32Array(samples).buffer;
  return {
    format: { format: 'f32', sampleRate, numberOfChannels: 1 },
    numberOfFrames: samples.length,
    data,
    layout: [{ offset: 0, stride: data.byteLength }],
  };
}

// A voice-like reference: a pitch with falling harmonics.
function speaker(pitch, { level = 0.05, seconds = 1, sampleRate = 24000 } = {}) {
  const samples = new Float32Array(Math.round(seconds * sampleRate));
  for (let n = 0; n < samples.length; ++n) {
    let value = 0;
    for (let h = 1; h <= 6; ++h) value += 0.6 ** (h - 1) * Math.sin((2 * Math.PI * pitch * h * n) / sampleRate);
    samples[n] = level * value;
  }
  return audioObject(samples, sampleRate);
}

// The samples of an audio object's first plane as numbers.
function samplesOf(audio) {
  const { format, data, layout, numberOfFrames } = audio;
  const count = numberOfFrames * (format.format.endsWith('-planar') ? 1 : format.numberOfChannels);
  const view = format.format.startsWith('f32') ? Float32Array : format.format.startsWith('s16') ? Int16Array : null;
  if (!view) throw new Error(`no view for ${format.format}`);
  return Array.from(new view(data, layout[0].offset, count));
}

// A speech-to-text pipeline of the corvia addon on the stand-in inference library.
function speechToText(test, addon) {
  const cache = tempDir(test, 'tts-stt-');
  const model = path.join(cache, 'speech-to-text.json');
  fs.writeFileSync(model, JSON.stringify({ pipeline: 'speechToText' }));
  const corvia = new addon.corviaJs();
  const init = corvia.initialize(cache);
  if (!init.result) throw new Error(init.description);
  corvia.getDeviceList();
  const created = corvia.createSpeechToTextPipeline(0, model);
  if (!created.result) throw new Error(created.description);
  return (audio) => {
    const heard = created.pipeline.run({ audio });
    if (!heard.result) throw new Error(heard.description);
    return heard.text;
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

module.exports = { tempDir, modelDir, ggmlDir, audioObject, speaker, samplesOf, speechToText, sleep };
