'use strict';
// The frame and audio readers against hostile objects: getters that detach or
// shrink "data" while the object is read are refused, never read through, and
// so is the same object handed in again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('../lib/build');
const { hostileCases, resizable } = require('../lib/hostile');

const addon = loadAddon('foundation_test');

function i420() {
  const data = resizable(new Uint8Array(12).fill(100).buffer);
  const layout = [{ offset: 0, stride: 4 }, { offset: 8, stride: 2 }, { offset: 10, stride: 2 }];
  return { object: { pixelFormat: 'I420', width: 4, height: 2, timestamp: 3, data, layout }, buffer: data };
}

function stereo() {
  const data = resizable(new Float32Array(16).fill(0.25).buffer);
  const format = { format: 'f32', sampleRate: 48000, channelLayout: 3 };
  return { object: { format, numberOfFrames: 8, data, layout: [{ offset: 0, stride: 64 }] }, buffer: data };
}

const frameReaders = {
  readFrame: (f) => addon.readFrame(f, false),
  storeFrame: (f) => addon.storeFrame(f),
  'FrameConverter.convert': (f) => new addon.FrameConverter().convert(f, 'BGRA', true),
};
const audioReaders = {
  readAudio: (a) => addon.readAudio(a),
  storeAudio: (a) => addon.storeAudio(a),
  'AudioConverter.convert': (a) => new addon.AudioConverter().convert(a, { format: 's16', sampleRate: 16000, channelLayout: 4 }),
  fillNeuvexAudioFormat: (a) => addon.fillNeuvexAudioFormat(a),
};

function refusedEveryTime(readers, cases, kind) {
  for (const [reader, read] of Object.entries(readers)) {
    assert.equal(read(cases.good().object).result ?? true, true, `${reader} takes the untouched ${kind}`);
    for (const c of cases.list) {
      const object = c.armed();
      for (const call of ['while it is read', 'the same object again']) {
        const answer = read(object);
        assert.equal(answer.result, false, `${reader}, ${c.name}, ${call}`);
        assert.match(answer.description, c.refusal, `${reader}, ${c.name}, ${call}`);
      }
    }
  }
}

test('frames whose data goes away while they are read are refused by every frame reader', () => {
  const list = hostileCases({
    offset: (f) => [f.layout[0], 'offset'],
    stride: (f) => [f.layout[2], 'stride'],
  }, i420);
  refusedEveryTime(frameReaders, { good: i420, list }, 'frame');
  // The refusal names the field.
  const [detached] = list;
  assert.deepEqual(addon.readFrame(detached.armed(), false),
    { result: false, description: "Frame object 'data' field was detached or resized" });
});

test('audio whose data goes away while it is read is refused by every audio reader', () => {
  const list = hostileCases({
    'a layout entry': (a) => [a.layout, 0],
    offset: (a) => [a.layout[0], 'offset'],
    stride: (a) => [a.layout[0], 'stride'],
  }, stereo);
  refusedEveryTime(audioReaders, { good: stereo, list }, 'audio');
  assert.deepEqual(addon.readAudio(list[0].armed()),
    { result: false, description: "Audio object 'data' field was detached or resized" });
});

test('the planes are checked against the buffer as it is after the last getter', () => {
  // "data" loses its last byte while the last plane's offset is read: that plane
  // no longer fits.
  const { object, buffer } = i420();
  const plane = object.layout[2];
  Object.defineProperty(plane, 'offset', { get() { buffer.resize(11); return 10; }, enumerable: true });
  assert.deepEqual(addon.readFrame(object, false),
    { result: false, description: "Frame plane 2 does not fit inside 'data' (12 bytes needed, 11 given)" });
});
