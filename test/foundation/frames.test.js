'use strict';
// Frame objects: the reader's refusals in check order, what it accepts, the writer,
// and real pixels against FFmpeg's own command-line conversion.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { loadAddon } = require('../lib/build');
const { noise } = require('../lib/noise');

const addon = loadAddon('foundation_test');

function i420(width, height, extra = {}) {
  const y = width * height;
  const c = (width / 2) * (height / 2);
  return {
    pixelFormat: 'I420', width, height, data: new ArrayBuffer(y + 2 * c),
    layout: [{ offset: 0, stride: width }, { offset: y, stride: width / 2 }, { offset: y + c, stride: width / 2 }],
    ...extra,
  };
}

test('ReadFrame refuses faulty frame objects in check order', () => {
  const good = () => i420(4, 2);
  const without = (key) => { const f = good(); delete f[key]; return f; };
  const cases = [
    ['no layout', without('layout'), "Frame object is missing 'layout' field"],
    ['layout not an array', { ...good(), layout: {} }, "Frame object 'layout' field is not an array"],
    ['layout checked before pixelFormat', { layout: 1 }, "Frame object 'layout' field is not an array"],
    ['no pixelFormat', without('pixelFormat'), "Frame object is missing 'pixelFormat' field"],
    ['unknown pixelFormat', { ...good(), pixelFormat: 'YUY2' }, 'Unknown input pixel format YUY2'],
    ['pixelFormat is a number', { ...good(), pixelFormat: 5 }, 'Unknown input pixel format 5'],
    ['names are case-sensitive', { ...good(), pixelFormat: 'i420' }, 'Unknown input pixel format i420'],
    ['names are compared whole, past a NUL', { ...good(), pixelFormat: 'I420\u0000junk' }, 'Unknown input pixel format I420\u0000junk'],
    ['no width', without('width'), "Frame object is missing 'width' field"],
    ['no height', without('height'), "Frame object is missing 'height' field"],
    ['odd I420 width', { ...good(), width: 3 }, 'Frame width is not divisible by 2 (for all YUV formats)'],
    ['odd I444 width', { ...good(), pixelFormat: 'I444', width: 3 }, 'Frame width is not divisible by 2 (for all YUV formats)'],
    ['odd I422 width, even height', { ...good(), pixelFormat: 'I422', width: 5 }, 'Frame width is not divisible by 2 (for all YUV formats)'],
    ['odd NV12 height', { ...good(), pixelFormat: 'NV12', height: 3 }, 'Frame height is not divisible by 2 (for YUV 4:2:0 formats)'],
    ['no data', without('data'), "Frame object is missing 'data' field"],
    ['plane not an object', { ...good(), layout: [7] }, 'Layout array plane is not an object'],
    ['plane without offset', { ...good(), layout: [{ stride: 4 }] }, "Layout plane object is missing 'offset' field"],
    ['plane without stride', { ...good(), layout: [{ offset: 0 }] }, "Layout plane object is missing 'stride' field"],
    ['empty layout', { ...good(), layout: [] }, "Frame object 'layout' field has no entry for plane 0"],
    ['missing V plane', { ...good(), layout: good().layout.slice(0, 2) }, "Frame object 'layout' field has no entry for plane 2"],
    ['height 0', { ...good(), height: 0 }, 'Frame width and height must be greater than 0'],
    ['negative width', { ...good(), pixelFormat: 'BGRA', width: -4, layout: [{ offset: 0, stride: 16 }] }, 'Frame width and height must be greater than 0'],
    ['stride below a row', { ...good(), layout: [{ offset: 0, stride: 3 }, ...good().layout.slice(1)] }, 'Frame plane 0 stride 3 is less than its row size 4'],
    ['negative stride', { ...good(), pixelFormat: 'BGRA', layout: [{ offset: 0, stride: -16 }] }, 'Frame plane 0 stride -16 is less than its row size 16'],
    ['plane past the end', { ...good(), layout: [...good().layout.slice(0, 2), { offset: 11, stride: 2 }] }, "Frame plane 2 does not fit inside 'data' (13 bytes needed, 12 given)"],
    ['offset near 4 GiB', { ...good(), layout: [{ offset: 0xffffffff, stride: 4 }, ...good().layout.slice(1)] }, "Frame plane 0 does not fit inside 'data' (4294967303 bytes needed, 12 given)"],
    ['huge stride', { ...good(), pixelFormat: 'BGRA', width: 2, height: 2, data: new ArrayBuffer(16), layout: [{ offset: 0, stride: 0x7fffffff }] }, "Frame plane 0 does not fit inside 'data' (4294967294 bytes needed, 16 given)"],
    ['timestamp required', without('timestamp'), "Frame object is missing 'timestamp' field", true],
  ];
  for (const [name, frame, message, timestampRequired = false] of cases) {
    const r = addon.readFrame(frame, timestampRequired);
    assert.equal(r.result, false, name);
    assert.equal(r.description, message, name);
  }
});

test('ReadFrame accepts what the rules allow and points into the buffer', () => {
  const cases = [
    ['I420A of odd width', { pixelFormat: 'I420A', width: 3, height: 2, data: new ArrayBuffer(3 * 2 * 2 + 2 * 2),
      layout: [{ offset: 0, stride: 3 }, { offset: 6, stride: 2 }, { offset: 8, stride: 2 }, { offset: 10, stride: 3 }] }, 'yuva420p'],
    ['I422 of odd height', { pixelFormat: 'I422', width: 4, height: 3, data: new ArrayBuffer(24),
      layout: [{ offset: 0, stride: 4 }, { offset: 12, stride: 2 }, { offset: 18, stride: 2 }] }, 'yuv422p'],
    ['RGBX', { pixelFormat: 'RGBX', width: 1, height: 1, data: new ArrayBuffer(4), layout: [{ offset: 0, stride: 4 }] }, 'rgb0'],
    ['latentSpaceIo', { pixelFormat: 'latentSpaceIo', width: 2, height: 1, data: new ArrayBuffer(16), layout: [{ offset: 0, stride: 16 }] }, 'rgba64le'],
  ];
  for (const [name, frame, ffName] of cases) {
    const r = addon.readFrame(frame, false);
    assert.equal(r.result, true, `${name}: ${r.description}`);
    assert.equal(r.format, ffName, name);
  }

  const f = i420(4, 2, { timestamp: 1234567890123, fullRange: 'no' });
  const r = addon.readFrame(f, true);
  assert.equal(r.result, true);
  assert.equal(r.fullRange, true, 'a fullRange that is not a boolean is ignored');
  assert.equal(r.timestamp, 1234567890123);
  assert.equal(r.size, 12);
  assert.deepEqual(r.planes, [{ offset: 0, stride: 4 }, { offset: 8, stride: 2 }, { offset: 10, stride: 2 }]);
  assert.equal(addon.readFrame(i420(4, 2, { fullRange: false }), false).fullRange, false);
  assert.equal(addon.readFrame(i420(4, 2), false).timestamp, null);

  // Only the first eight layout entries are read.
  const ten = i420(4, 2);
  ten.layout = [...ten.layout, ...Array.from({ length: 7 }, () => ({ offset: 1, stride: 1 }))];
  ten.layout[9] = 'not an object, never read';
  assert.equal(addon.readFrame(ten, false).planes.length, 8);

  // Values are coerced the JavaScript way.
  const coerced = { pixelFormat: { toString: () => 'BGRA' }, width: '2', height: 1.9, data: new ArrayBuffer(8), layout: [{ offset: '0', stride: '8' }] };
  const c = addon.readFrame(coerced, false);
  assert.equal(c.result, true, c.description);
  assert.deepEqual([c.format, c.width, c.height], ['bgra', 2, 1]);

  // Inherited keys count as present.
  const proto = i420(4, 2);
  assert.equal(addon.readFrame(Object.create(proto), false).result, true);
});

test('ReadFrame throws when data is not an ArrayBuffer', () => {
  assert.throws(() => addon.readFrame({ ...i420(4, 2), data: new Uint8Array(12) }, false));
  assert.throws(() => addon.readFrame({ ...i420(4, 2), data: 'pixels' }, false));
});

test('StoreFrame writes the layout, the same buffer and the time', () => {
  const f = i420(4, 2, { timestamp: 42 });
  const stored = addon.storeFrame(f);
  assert.deepEqual(Object.keys(stored), ['layout', 'data', 'width', 'height', 'pixelFormat', 'timestamp']);
  assert.equal(stored.data, f.data);
  assert.deepEqual(stored.layout, f.layout);
  assert.deepEqual([stored.width, stored.height, stored.pixelFormat, stored.timestamp], [4, 2, 'I420', 42]);
  assert.equal('timestamp' in addon.storeFrame(i420(4, 2)), false);
});

// FFmpeg's command-line tool as an independent reference (point sampling, like every
// conversion in the system).
function ffmpegConvert(input, width, height, from, to, inRange) {
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'rawvideo', '-pix_fmt', from, '-s', `${width}x${height}`,
    '-i', '-', '-vf', `scale=flags=neighbor:in_range=${inRange}`, '-f', 'rawvideo', '-pix_fmt', to, '-'],
  { input: Buffer.from(input), timeout: 120000 });
}

test('ConvFrame output equals FFmpeg\'s own conversion, pixel for pixel', () => {
  const W = 96;
  const H = 54;
  const converter = new addon.FrameConverter();
  const cases = [
    ['I420', 'yuv420p', false, 'BGRA', 'bgra'],
    ['I420', 'yuv420p', false, 'NV12', 'nv12'],
    ['I420', 'yuv420p', true, 'RGBA', 'rgba'],
    ['NV12', 'nv12', false, 'BGRA', 'bgra'],
    ['BGRA', 'bgra', true, 'I420', 'yuv420p'],
  ];
  for (const [from, ffFrom, fullRange, to, ffTo] of cases) {
    const frame = from === 'I420' ? i420(W, H) : from === 'NV12'
      ? { pixelFormat: 'NV12', width: W, height: H, data: new ArrayBuffer(W * H * 3 / 2), layout: [{ offset: 0, stride: W }, { offset: W * H, stride: W }] }
      : { pixelFormat: 'BGRA', width: W, height: H, data: new ArrayBuffer(W * H * 4), layout: [{ offset: 0, stride: W * 4 }] };
    frame.fullRange = fullRange;
    const input = noise(frame.data.byteLength, from.length);
    new Uint8Array(frame.data).set(input);
    const r = converter.convert(frame, to, false);
    assert.equal(r.result, true, r.description);
    const expected = ffmpegConvert(input, W, H, ffFrom, ffTo, fullRange ? 'full' : 'limited');
    const actual = Buffer.from(r.frame.data);
    assert.equal(actual.length, expected.length, `${from} -> ${to}`);
    assert.ok(actual.equals(expected), `${from} -> ${to}: pixels differ from FFmpeg's`);
    assert.equal(r.frame.pixelFormat, to);
  }
});

test('ConvFrame answers without converting when format and range already match', () => {
  const converter = new addon.FrameConverter();
  const r = converter.convert({ ...i420(4, 2), fullRange: false }, 'I420', false);
  assert.deepEqual([r.result, r.converted], [true, false]);
});
