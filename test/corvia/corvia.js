'use strict';
// Helpers of the corvia addon's JavaScript tests: cache folders and model files
// for the stand-in library, initialised factories, audio objects, and the
// garbage collector.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { loadAddon } = require('../lib/build');

const corvia = loadAddon('corvia');

const folders = [];
process.on('exit', () => {
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvia-js-'));
  folders.push(dir);
  return dir;
}

// A cache folder holding the factory's settings, when given.
function cacheDir(settings) {
  const dir = tempDir();
  if (settings) fs.writeFileSync(path.join(dir, 'neuvex.json'), JSON.stringify(settings));
  return dir;
}

// A model file for a pipeline of kind with further keys.
function model(kind, extra = {}) {
  const file = path.join(tempDir(), `${kind}.json`);
  fs.writeFileSync(file, JSON.stringify({ pipeline: kind, ...extra }));
  return file;
}

// An initialised factory whose device list has been read.
function ready(settings) {
  const factory = new corvia.corviaJs();
  const init = factory.initialize(cacheDir(settings));
  if (!init.result) throw new Error(`initialize: ${init.description}`);
  const list = factory.getDeviceList();
  if (!list.result) throw new Error(`getDeviceList: ${list.description}`);
  return factory;
}

// A pipeline of a kind created on device 0 of a ready factory.
const CREATE = {
  voiceGen: 'createVoiceGenPipeline',
  vad: 'createVadPipeline',
  speechToText: 'createSpeechToTextPipeline',
  streamingSpeechToText: 'createStreamingSpeechToTextPipeline',
};
function pipeline(kind, extra = {}, factory = ready()) {
  const answer = factory[CREATE[kind]](0, model(kind, extra));
  if (!answer.result) throw new Error(`${CREATE[kind]}: ${answer.description}`);
  return answer.pipeline;
}

const TYPED = {
  u8: Uint8Array, s16: Int16Array, s32: Int32Array, f32: Float32Array, f64: Float64Array,
};

// An audio object of interleaved samples (numbers per frame, channel after
// channel) or, for "-planar" formats, one plane per channel one after another.
function audio(format, sampleRate, channels, frames, sample) {
  const planar = format.endsWith('-planar');
  const Typed = TYPED[format.replace('-planar', '')];
  const values = new Typed(frames * channels);
  for (let i = 0; i < frames; i++)
    for (let c = 0; c < channels; c++) values[planar ? c * frames + i : i * channels + c] = sample(i, c);
  const plane = planar ? frames * Typed.BYTES_PER_ELEMENT : values.byteLength;
  const layout = planar ? Array.from({ length: channels }, (_, c) => ({ offset: c * plane, stride: plane }))
    : [{ offset: 0, stride: plane }];
  return {
    format: { format, sampleRate, numberOfChannels: channels },
    numberOfFrames: frames, data: values.buffer, layout,
  };
}

// A sine of amplitude (full scale 1) in the given format.
function sine(format, sampleRate, channels, seconds, hz, amplitude) {
  const frames = Math.round(seconds * sampleRate);
  const scale = { u8: 127, s16: 32767, s32: 2147483647 }[format.replace('-planar', '')];
  return audio(format, sampleRate, channels, frames, (i) => {
    const x = amplitude * Math.sin((2 * Math.PI * hz * i) / sampleRate);
    if (!scale) return x;
    return Math.round(x * scale) + (format.startsWith('u8') ? 128 : 0);
  });
}

// Joins audio objects of one interleaved mono format end to end.
function concat(...parts) {
  const first = parts[0];
  const Typed = TYPED[first.format.format];
  const arrays = parts.map((p) => new Typed(p.data, p.layout[0].offset, p.numberOfFrames));
  const joined = new Typed(arrays.reduce((n, a) => n + a.length, 0));
  let at = 0;
  for (const a of arrays) {
    joined.set(a, at);
    at += a.length;
  }
  return { format: first.format, numberOfFrames: joined.length, data: joined.buffer,
    layout: [{ offset: 0, stride: joined.byteLength }] };
}

// The samples of an interleaved audio object as a typed array.
function samples(audioObject) {
  const Typed = TYPED[audioObject.format.format.replace('-planar', '')];
  return new Typed(audioObject.data, audioObject.layout[0].offset,
    audioObject.numberOfFrames * audioObject.format.numberOfChannels);
}

// Frames [begin, end) of an interleaved audio object as an audio object of its own.
function slice(audioObject, begin, end) {
  const Typed = TYPED[audioObject.format.format];
  const channels = audioObject.format.numberOfChannels;
  const part = samples(audioObject).slice(begin * channels, end * channels);
  return { format: audioObject.format, numberOfFrames: part.length / channels, data: part.buffer,
    layout: [{ offset: 0, stride: part.byteLength || Typed.BYTES_PER_ELEMENT }] };
}

// A spoken text, in the format asked for (s16 mono 24 kHz by default).
function speak(text, audioFormat, voiceGen = pipeline('voiceGen')) {
  const request = { targetText: text };
  if (audioFormat) request.audioFormat = audioFormat;
  const answer = voiceGen.generateVoice(request);
  if (!answer.result) throw new Error(`generateVoice: ${answer.description}`);
  return answer.Voice;
}

// The garbage collector, and a few turns of the event loop for finalisers.
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
async function collect() {
  for (let i = 0; i < 4; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const fail = (description) => ({ result: false, description });
const ok = { result: true, description: '' };

module.exports = {
  ...corvia, corvia, tempDir, cacheDir, model, ready, pipeline, audio, sine, concat, samples, slice, speak,
  collect, fail, ok,
};
