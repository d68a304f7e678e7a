'use strict';
// Audio and format objects: the readers' messages in check order, the writer, and
// resampling against FFmpeg's command-line tool as an independent reference.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { loadAddon } = require('../lib/build');

const addon = loadAddon('foundation_test');
const STEREO = 3;
const MONO = 4;

function audio(format, channels, frames, extra = {}) {
  const planar = format.endsWith('-planar');
  const bytes = { u8: 1, s16: 2, s32: 4, f32: 4, f64: 8 }[format.replace('-planar', '')];
  const plane = frames * bytes * (planar ? 1 : channels);
  const planes = planar ? channels : 1;
  return {
    format: { format, sampleRate: 48000, numberOfChannels: channels },
    numberOfFrames: frames,
    data: new ArrayBuffer(plane * planes),
    layout: Array.from({ length: planes }, (_, i) => ({ offset: i * plane, stride: plane })),
    ...extra,
  };
}

test('FormatFromJs reads format objects key by key', () => {
  const cases = [
    [{}, "Format object is missing 'format' field"],
    [{ format: 3 }, "Format object 'format' field is not a string"],
    [{ format: 'F32', sampleRate: 48000, numberOfChannels: 1 }, "Format object is missing valid 'format' field"],
    [{ format: 'f32' }, "Format object is missing 'sampleRate' field"],
    [{ format: 'f32', sampleRate: '48000' }, "Format object 'sampleRate' field is not a number"],
    [{ format: 'f32', sampleRate: 0 }, "Format object is missing valid 'sampleRate' field"],
    [{ format: 'f32', sampleRate: 48000, channelLayout: '3' }, "Format object 'channelLayout' field is not a number"],
    [{ format: 'f32', sampleRate: 48000, numberOfChannels: '2' }, "Format object 'numberOfChannels' field is not a number"],
    [{ format: 'f32', sampleRate: 48000 }, "Format object is missing valid 'channelLayout' or 'numberOfChannels' field"],
    [{ format: 'f32', sampleRate: 48000, channelLayout: 0, numberOfChannels: 0 }, "Format object is missing valid 'channelLayout' or 'numberOfChannels' field"],
    [{ format: 'f32', sampleRate: 48000, channelLayout: undefined }, "Format object 'channelLayout' field is not a number"],
  ];
  for (const [object, message] of cases) {
    const r = addon.formatFromJs(object);
    assert.equal(r.result, false, JSON.stringify(object));
    assert.equal(r.description, message, JSON.stringify(object));
  }

  const ok = [
    [{ format: 'f32', sampleRate: 48000.5, channelLayout: 0, numberOfChannels: 2 }, 0, ['f32', 3, 48000, STEREO]],
    [{ format: 's16-planar', sampleRate: 16000, numberOfChannels: 1 }, 0, ['s16-planar', 6, 16000, MONO]],
    [{ format: 'u8', sampleRate: 8000, channelLayout: 7, numberOfChannels: 1 }, 0, ['u8', 0, 8000, 7]],
    // A layout the record already holds stays when the object names none.
    [{ format: 'f64', sampleRate: 44100 }, STEREO, ['f64', 4, 44100, STEREO]],
  ];
  for (const [object, start, [name, sampleFormat, rate, layout]] of ok) {
    const r = addon.formatFromJs(object, start);
    assert.equal(r.result, true, r.description);
    assert.deepEqual([r.format, r.sampleFormat, r.sampleRate, r.channelLayout], [name, sampleFormat, rate, layout]);
  }
});

test('ReadAudio refuses faulty audio objects in check order', () => {
  const good = () => audio('s16', 2, 4);
  const without = (key) => { const a = good(); delete a[key]; return a; };
  const cases = [
    ['no format', without('format'), "Audio object is missing 'format' field"],
    ['format not an object', { ...good(), format: 'f32' }, "Audio object 'format' field is not an object"],
    ['bad format object', { ...good(), format: {} }, "Format object is missing 'format' field"],
    ['no layout', without('layout'), "Audio object is missing 'layout' field"],
    ['layout not an array', { ...good(), layout: {} }, "Audio object 'layout' field is not an array"],
    ['no numberOfFrames', without('numberOfFrames'), "Audio object is missing 'numberOfFrames' field"],
    ['numberOfFrames a string', { ...good(), numberOfFrames: '4' }, "Audio object 'numberOfFrames' field is not a number"],
    ['negative numberOfFrames', { ...good(), numberOfFrames: -1 }, "Audio object is missing valid 'numberOfFrames' field"],
    ['no data', without('data'), "Audio object is missing 'data' field"],
    ['data a typed array', { ...good(), data: new Uint8Array(16) }, "Audio object 'data' field is not an array buffer"],
    ['plane not an object', { ...good(), layout: [null] }, 'Layout array plane is not an object'],
    ['no offset', { ...good(), layout: [{ stride: 16 }] }, "Layout plane object is missing 'offset' field"],
    ['offset a string', { ...good(), layout: [{ offset: '0', stride: 16 }] }, "Layout plane object 'offset' field is not a number"],
    ['no stride', { ...good(), layout: [{ offset: 0 }] }, "Layout plane object is missing 'stride' field"],
    ['stride undefined', { ...good(), layout: [{ offset: 0, stride: undefined }] }, "Layout plane object 'stride' field is not a number"],
    ['empty layout', { ...good(), layout: [] }, "Audio object 'layout' field has no entry for plane 0"],
    ['second planar plane missing', { ...audio('f32-planar', 2, 4), layout: [{ offset: 0, stride: 16 }] }, "Audio object 'layout' field has no entry for plane 1"],
    ['samples past the end', { ...good(), numberOfFrames: 5 }, "Audio plane 0 does not fit inside 'data' (20 bytes needed, 16 given)"],
    ['offset past the end', { ...good(), layout: [{ offset: 0xffffffff, stride: 16 }] }, "Audio plane 0 does not fit inside 'data' (4294967311 bytes needed, 16 given)"],
    ['nine planar channels', { ...audio('f32-planar', 8, 1), format: { format: 'f32-planar', sampleRate: 48000, channelLayout: 511 } }, 'Planar audio with more than 8 channels is not supported'],
  ];
  for (const [name, object, message] of cases) {
    const r = addon.readAudio(object);
    assert.equal(r.result, false, name);
    assert.equal(r.description, message, name);
  }
  const empty = addon.readAudio(audio('f32', 2, 0));
  assert.equal(empty.result, true, 'an empty recording is valid');
  assert.equal(empty.numberOfFrames, 0);
});

test('StoreAudio writes format, one layout entry per plane, a copy of the buffer and the time', () => {
  const input = audio('f32-planar', 2, 3, { timestamp: 5 });
  new Float32Array(input.data).set([1, 2, 3, -1, -2, -3]);
  const stored = addon.storeAudio(input, 99);
  assert.deepEqual(Object.keys(stored), ['format', 'layout', 'data', 'numberOfFrames', 'timestamp']);
  assert.deepEqual(stored.format, { format: 'f32-planar', sampleRate: 48000, channelLayout: STEREO, numberOfChannels: 2 });
  assert.deepEqual(stored.layout, [{ offset: 0, stride: 12 }, { offset: 12, stride: 12 }]);
  assert.equal(stored.data.byteLength, 24 + 64, 'the whole buffer, its 64 spare bytes included');
  assert.notEqual(stored.data, input.data);
  assert.deepEqual(Array.from(new Float32Array(stored.data, 0, 6)), [1, 2, 3, -1, -2, -3]);
  assert.ok(new Uint8Array(stored.data, 24).every((b) => b === 0), 'spare bytes are zero');
  assert.equal(stored.numberOfFrames, 3);
  assert.equal(stored.timestamp, 99);
  assert.equal('timestamp' in addon.storeAudio(audio('s16', 1, 2)), false);
});

test('FillNeuvexAudioFormat takes 8-bit, 16-bit and float audio only', () => {
  const rows = [['u8', 0], ['s16-planar', 1], ['f32', 2], ['s32', -1], ['f64', -1]];
  for (const [format, type] of rows) {
    const r = addon.fillNeuvexAudioFormat(audio(format, 1, 10));
    if (type < 0) {
      assert.deepEqual([r.result, r.description], [false, 'Unexpected audio format'], format);
    } else {
      assert.deepEqual([r.result, r.sampleType, r.sampleRate, r.sampleCount], [true, type, 48000, 10], format);
    }
  }
});

function ffmpegResample(input, from, fromChannels, fromRate, to, toChannels, toRate) {
  return execFileSync('ffmpeg', ['-v', 'error', '-f', from, '-ar', String(fromRate), '-ac', String(fromChannels),
    '-i', '-', '-af', 'aresample', '-f', to, '-ar', String(toRate), '-ac', String(toChannels), '-'],
  { input: Buffer.from(input), timeout: 120000 });
}

test('48 kHz stereo f32 to 16 kHz mono s16 matches FFmpeg\'s resampler', () => {
  const frames = 4800;
  const input = audio('f32', 2, frames);
  const samples = new Float32Array(input.data);
  for (let i = 0; i < frames; i++) {
    samples[2 * i] = 0.4 * Math.sin(2 * Math.PI * 440 * i / 48000);
    samples[2 * i + 1] = 0.3 * Math.sin(2 * Math.PI * 1000 * i / 48000);
  }
  const converter = new addon.AudioConverter();
  const r = converter.convert(input, { format: 's16', sampleRate: 16000, numberOfChannels: 1 });
  assert.equal(r.result, true, r.description);
  assert.equal(r.audio.numberOfFrames, 1600);
  const actual = new Int16Array(r.audio.data, 0, r.audio.numberOfFrames);
  const expected = new Int16Array(new Uint8Array(ffmpegResample(new Uint8Array(input.data), 'f32le', 2, 48000, 's16le', 1, 16000)).buffer);
  assert.equal(actual.length, expected.length);
  let worst = 0;
  for (let i = 0; i < actual.length; i++) worst = Math.max(worst, Math.abs(actual[i] - expected[i]));
  assert.ok(worst <= 1, `largest difference ${worst}`);
});

test('s16 to f32-planar and back is lossless', () => {
  const frames = 1000;
  const input = audio('s16', 2, frames);
  const samples = new Int16Array(input.data);
  for (let i = 0; i < samples.length; i++) samples[i] = ((i * 7919) % 65536) - 32768;
  const toPlanar = new addon.AudioConverter().convert(input, { format: 'f32-planar', sampleRate: 48000, numberOfChannels: 2 });
  assert.equal(toPlanar.result, true, toPlanar.description);
  const left = new Float32Array(toPlanar.audio.data, toPlanar.audio.layout[0].offset, frames);
  assert.equal(left[1], samples[2] / 32768);
  const back = new addon.AudioConverter().convert(toPlanar.audio, { format: 's16', sampleRate: 48000, numberOfChannels: 2 });
  assert.equal(back.result, true, back.description);
  assert.deepEqual(new Int16Array(back.audio.data, 0, frames * 2), samples);
});
