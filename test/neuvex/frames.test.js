'use strict';
// processFrame: the frame reader's refusals, the answer for every output code
// of the library, pixels against references computed here, alpha frames,
// bitmaps, I420 layouts the library could not walk, and output buffer reuse.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ready, bgrx, nv12, i420, noise, planeRows, luma, blend, boxBlur, bitmap, bmpFrame } = require('./effects');

const bright = [200, 200, 200, 0];
const dark = [30, 60, 90, 0];
// 8 x 4, bright (foreground) on the left half.
const halves = (extra) => bgrx(8, 4, (x) => (x < 4 ? bright : dark), extra);

test('the frame reader refuses faulty frames with the step and the reason', () => {
  const { engine } = ready();
  const good = () => halves({ timestamp: 5 });
  const without = (key) => { const f = good(); delete f[key]; return f; };
  const alpha = (a) => ({ ...good(), alpha: a });
  const cases = [
    ['no timestamp', without('timestamp'), "Parsing main frame - Frame object is missing 'timestamp' field"],
    ['no layout', without('layout'), "Parsing main frame - Frame object is missing 'layout' field"],
    ['unknown name', { ...good(), pixelFormat: 'latentSpaceIo' }, 'Parsing main frame - Unknown input pixel format latentSpaceIo'],
    ['odd I420A width', { ...i420(4, 2, [0, 4, 8, 2, 10, 2]), pixelFormat: 'I420A', width: 3, timestamp: 0 },
      'Parsing main frame - Frame width is not divisible by 2 (for all YUV formats)'],
    ['plane past the end', { ...good(), layout: [{ offset: 4, stride: 32 }] },
      "Parsing main frame - Frame plane 0 does not fit inside 'data' (132 bytes needed, 128 given)"],
    ['bitmap without a layout entry', { ...bmpFrame(bitmap(1, 1, () => [0, 0, 0]), 1, 1), layout: [] },
      "Parsing main frame - Frame object 'layout' field has no entry for plane 0"],
    ['bitmap shorter than a header', { ...bmpFrame(bitmap(1, 1, () => [0, 0, 0]), 1, 1), layout: [{ offset: 0, stride: 53 }] },
      'Parsing main frame - Bitmap frame stride 53 is less than a bitmap header (54 bytes)'],
    ['bitmap past the end', { ...bmpFrame(bitmap(1, 1, () => [0, 0, 0]), 1, 1), layout: [{ offset: 3, stride: 58 }] },
      "Parsing main frame - Bitmap frame does not fit inside 'data' (61 bytes needed, 58 given)"],
    ['alpha undefined', alpha(undefined), "Frame object 'alpha' field is not an object"],
    ['alpha a number', alpha(4), "Frame object 'alpha' field is not an object"],
    ['alpha without layout', alpha({ pixelFormat: 'ALPHA' }), "Parsing alpha frame - Frame object is missing 'layout' field"],
    ['alpha too small', alpha({ pixelFormat: 'ALPHA', width: 8, height: 4, data: new ArrayBuffer(31), layout: [{ offset: 0, stride: 8 }] }),
      "Parsing alpha frame - Frame plane 0 does not fit inside 'data' (32 bytes needed, 31 given)"],
  ];
  for (const [name, frame, description] of cases)
    assert.deepEqual(engine.processFrame(frame), { result: false, description }, name);
  // A bad bitmap header is the library's to refuse.
  const broken = bitmap(2, 2, () => [0, 0, 0]);
  broken[0] = 0x50;
  assert.deepEqual(engine.processFrame(bmpFrame(broken, 2, 2)),
    { result: false, description: 'Bitmap does not start with BM' });
});

test('processFrame before a device is opened', () => {
  const { engine } = ready();
  engine.uninitialize();
  assert.deepEqual(engine.processFrame(halves()), { result: false, description: 'Not initialized or device not opened' });
});

test('every output code of the library gives its format, size, layout and byte length', () => {
  // An 8 x 4 frame; the settings force the library's output code.
  const cases = [
    [1, 'BGRX', [[0, 32]], 128],
    [2, 'NV12', [[0, 8], [32, 8]], 48],
    [3, 'RGBX', [[0, 32]], 128],
    [4, 'I422', [[0, 8], [32, 4], [48, 4]], 64],
    [5, 'I420', [[0, 8], [32, 4], [40, 4]], 48],
    [6, 'NV12', [[0, 8], [32, 8]], 48],
    [7, 'BGRX', [[0, 32]], 128],
    [8, 'I422', [[0, 8], [32, 4], [48, 4]], 64],
    [100, 'NV12', [[0, 8], [32, 8]], 48],
    [101, 'BGRA', [[0, 32]], 128],
    [102, 'BMP', [[0, 150]], 150],
    // Padded rows: the engine writes straight into the answer.
    [2, 'NV12', [[0, 64], [256, 64]], 384, 64],
    [5, 'I420', [[0, 64], [256, 32], [320, 32]], 384, 64],
  ];
  for (const [code, pixelFormat, layout, bytes, outputRowAlignment = 1] of cases) {
    const { engine } = ready('passthrough', { settings: { outputPixelFormat: code, outputRowAlignment } });
    const answer = engine.processFrame(halves({ timestamp: 1234567 }));
    assert.deepEqual(Object.keys(answer), ['data', 'layout', 'result', 'description', 'width', 'height', 'pixelFormat', 'timestamp']);
    assert.deepEqual({ ...answer, data: answer.data.byteLength }, {
      data: bytes + 64, layout: layout.map(([offset, stride]) => ({ offset, stride })), result: true, description: '',
      width: 8, height: 4, pixelFormat, timestamp: 1234567,
    }, `code ${code}`);
  }
  const { engine } = ready('passthrough', { settings: { outputPixelFormat: 9 } });
  assert.deepEqual(engine.processFrame(halves()), { result: false, description: 'Unknown output pixel format 9' });
});

test('pass-through gives NV12 and I420 frames back row for row', () => {
  const { engine } = ready('passthrough', { settings: { outputRowAlignment: 64 } });
  const a = nv12(10, 6, { timestamp: 77 });
  let answer = engine.processFrame(a);
  assert.equal(answer.pixelFormat, 'NV12');
  assert.equal(answer.timestamp, 77);
  assert.deepEqual(planeRows(answer, 0, 10, 6), planeRows(a, 0, 10, 6));
  assert.deepEqual(planeRows(answer, 1, 10, 3), planeRows(a, 1, 10, 3));

  const b = i420(10, 6, [0, 12, 72, 7, 72 + 21, 7]);  // padded rows, planes one after another
  answer = engine.processFrame({ ...b, timestamp: 5 });
  assert.equal(answer.pixelFormat, 'I420');
  for (const [plane, row, rows] of [[0, 10, 6], [1, 5, 3], [2, 5, 3]])
    assert.deepEqual(planeRows(answer, plane, row, rows), planeRows(b, plane, row, rows), `plane ${plane}`);
});

test('I420 frames whose V plane does not follow U are copied before the library reads them', () => {
  const { engine } = ready('passthrough');
  const w = 8, h = 4;
  const reference = i420(w, h, [0, 8, 32, 4, 40, 4]);
  const expected = engine.processFrame({ ...reference });
  const bytes = new Uint8Array(reference.data);
  // The same pixels in other layouts.
  const layouts = [
    ['V before U', [0, 8, 40, 4, 32, 4]],
    ['padding between U and V', [0, 8, 32, 4, 48, 4]],
    ['V stride unlike U', [0, 8, 32, 4, 48, 6]],
    ['U stride wider', [0, 8, 32, 6, 48, 4]],
  ];
  for (const [name, [yo, ys, uo, us, vo, vs]] of layouts) {
    const data = new Uint8Array(80);
    for (let y = 0; y < h; y++) data.set(bytes.subarray(y * 8, y * 8 + w), yo + y * ys);
    for (let y = 0; y < h / 2; y++) {
      data.set(bytes.subarray(32 + y * 4, 32 + y * 4 + 4), uo + y * us);
      data.set(bytes.subarray(40 + y * 4, 40 + y * 4 + 4), vo + y * vs);
    }
    const frame = { pixelFormat: 'I420', width: w, height: h, timestamp: 0, data: data.buffer,
      layout: [{ offset: yo, stride: ys }, { offset: uo, stride: us }, { offset: vo, stride: vs }] };
    const answer = engine.processFrame(frame);
    assert.equal(answer.result, true, name);
    assert.deepEqual(Buffer.from(answer.data), Buffer.from(expected.data), name);
  }
});

test('blur: the background blurred under the sharp foreground', () => {
  const w = 16, h = 8, radius = 2;
  const pixels = noise(w * h * 3, 7);
  // Bright noise on the left (foreground), dark noise on the right.
  const pixel = (x, y) => {
    const i = (y * w + x) * 3;
    return x < 6 ? [150 + (pixels[i] % 100), 150 + (pixels[i + 1] % 100), 150 + (pixels[i + 2] % 100), 0]
      : [pixels[i] % 100, pixels[i + 1] % 100, pixels[i + 2] % 100, 0];
  };
  const { engine } = ready('blur', { settings: { blurRadius: radius } });
  const answer = engine.processFrame(bgrx(w, h, pixel));
  assert.equal(answer.pixelFormat, 'BGRX');
  const channels = [0, 1, 2].map((c) => Uint8Array.from({ length: w * h }, (_, i) => pixel(i % w, Math.floor(i / w))[c]));
  const blurred = channels.map((ch) => boxBlur(ch, w, h, radius));
  const out = new Uint8Array(answer.data);
  for (let i = 0; i < w * h; i++) {
    const [b, g, r] = pixel(i % w, Math.floor(i / w));
    const m = luma(r, g, b) >= 128 ? 255 : 0;
    for (let c = 0; c < 3; c++) assert.equal(out[i * 4 + c], blend(channels[c][i], blurred[c][i], m), `pixel ${i} channel ${c}`);
  }
});

test('chequerboard in the chosen colours behind the foreground', () => {
  const { engine } = ready('chequerBoard', { settings: { chequerSquare: 2 } });
  assert.deepEqual(engine.setChequerColour(0x112233, 0x445566), { result: true });
  const answer = engine.processFrame(halves());
  const out = new Uint8Array(answer.data);
  for (let y = 0; y < 4; y++)
    for (let x = 0; x < 8; x++) {
      const first = ((Math.floor(x / 2) + Math.floor(y / 2)) & 1) === 0;
      const expected = x < 4 ? bright.slice(0, 3) : first ? [0x33, 0x22, 0x11] : [0x66, 0x55, 0x44];  // BGR
      assert.deepEqual([...out.subarray((y * 8 + x) * 4, (y * 8 + x) * 4 + 3)], expected, `${x},${y}`);
    }
  // Without arguments: black and white.
  engine.setChequerColour();
  const plain = new Uint8Array(engine.processFrame(halves()).data);
  assert.deepEqual([...plain.subarray(16, 19)], [0, 0, 0]);
  assert.deepEqual([...plain.subarray(24, 27)], [255, 255, 255]);
});

test('background replacement shows the background where the mask is 0', () => {
  const { engine } = ready('overlay');
  // 2 x 2 background of four colours, scaled to 8 x 4 by nearest neighbour.
  const colours = [[10, 20, 30, 0], [40, 50, 60, 0], [70, 80, 90, 0], [100, 110, 120, 0]];
  assert.deepEqual(engine.setBackgroundImage(bgrx(2, 2, (x, y) => colours[y * 2 + x])), { result: true, description: '' });
  const out = new Uint8Array(engine.processFrame(halves()).data);
  for (let y = 0; y < 4; y++)
    for (let x = 0; x < 8; x++) {
      const expected = x < 4 ? bright : colours[Math.floor(y / 2) * 2 + Math.floor(x / 4)];
      assert.deepEqual([...out.subarray((y * 8 + x) * 4, (y * 8 + x) * 4 + 3)], expected.slice(0, 3), `${x},${y}`);
    }
  // Without an argument: white.
  engine.setBackgroundImage();
  const white = new Uint8Array(engine.processFrame(halves()).data);
  assert.deepEqual([...white.subarray(28, 31)], [255, 255, 255]);
  // Pictures in formats the library does not take are converted; unknown ones refused.
  const rgba = { ...bgrx(2, 2, (x, y) => colours[y * 2 + x].slice(0, 3).reverse().concat(255)), pixelFormat: 'RGBA' };
  assert.deepEqual(engine.setBackgroundImage(rgba), { result: true, description: '' });
  const converted = new Uint8Array(engine.processFrame(halves()).data);
  assert.deepEqual([...converted.subarray(28, 31)], colours[1].slice(0, 3));
  assert.deepEqual(engine.setBackgroundImage({ ...rgba, pixelFormat: 'YUY2' }),
    { result: false, description: 'Unknown input pixel format YUY2' });
});

test('overlays are premultiplied once and drawn over the frame', () => {
  const { engine } = ready('overlay');
  const overlay = (b, g, r, a) => ({ pixelFormat: 'BGRA', width: 1, height: 1, data: new Uint8Array([b, g, r, a]).buffer,
    layout: [{ offset: 0, stride: 4 }] });
  const under = (c, a) => Math.floor((c * (255 - a) + 127) / 255);
  // (200, 100, 50, 128) reaches the library as (100, 50, 25, 128).
  assert.deepEqual(engine.setOverlayImage(overlay(200, 100, 50, 128)), { result: true, description: '' });
  let out = new Uint8Array(engine.processFrame(halves()).data);
  assert.deepEqual([...out.subarray(28, 31)], [100 + under(30, 128), 50 + under(60, 128), 25 + under(90, 128)]);
  // Kept as designed: the shift by 8 bits makes an opaque 255 into 254.
  engine.setOverlayImage(overlay(255, 255, 255, 255));
  out = new Uint8Array(engine.processFrame(halves()).data);
  assert.deepEqual([...out.subarray(0, 3)], [254, 254, 254]);
  // Without an argument the overlay goes.
  assert.deepEqual(engine.setOverlayImage(), { result: true, description: '' });
  out = new Uint8Array(engine.processFrame(halves()).data);
  assert.deepEqual([...out.subarray(28, 31)], dark.slice(0, 3));

  // NV12 pictures come out opaque, I420A ones premultiplied by their own alpha plane.
  const nv = { pixelFormat: 'NV12', width: 2, height: 2, data: new Uint8Array([235, 235, 235, 235, 128, 128]).buffer,
    layout: [{ offset: 0, stride: 2 }, { offset: 4, stride: 2 }] };
  assert.deepEqual(engine.setOverlayImage(nv), { result: true, description: '' });
  out = new Uint8Array(engine.processFrame(halves()).data);
  // Opaque: the same near-white (limited-range white, as FFmpeg converts it) over bright and dark pixels.
  assert.deepEqual([...out.subarray(28, 31)], [...out.subarray(0, 3)]);
  assert.ok(out[28] > 245, `${out[28]}`);
  const i420a = { pixelFormat: 'I420A', width: 2, height: 2,
    data: new Uint8Array([235, 235, 235, 235, 128, 128, 0, 0, 0, 0]).buffer,
    layout: [{ offset: 0, stride: 2 }, { offset: 4, stride: 1 }, { offset: 5, stride: 1 }, { offset: 6, stride: 2 }] };
  assert.deepEqual(engine.setOverlayImage(i420a), { result: true, description: '' });
  out = new Uint8Array(engine.processFrame(halves()).data);
  assert.deepEqual([...out.subarray(28, 31)], dark.slice(0, 3));  // fully transparent
  assert.deepEqual(engine.setOverlayImage({ ...nv, pixelFormat: 'ALPHA' }),
    { result: false, description: 'Unknown input pixel format ALPHA' });
});

test('alpha frames replace the model rule', () => {
  const { engine } = ready('alpha');
  // The answer of the alpha mode is the mask as the luma of an NV12 frame.
  const mask = (answer) => planeRows(answer, 0, 8, 4).map((row) => [...row]);
  const rightHalf = [0, 0, 0, 0, 255, 255, 255, 255];

  // NV12: its Y plane as it is; the alpha object is given the main frame's timestamp.
  const yPlane = new Uint8Array(48);
  for (let y = 0; y < 4; y++) yPlane.set(rightHalf, y * 8);
  yPlane.fill(128, 32);
  const nvAlpha = { pixelFormat: 'NV12', width: 8, height: 4, data: yPlane.buffer,
    layout: [{ offset: 0, stride: 8 }, { offset: 32, stride: 8 }] };
  const answer = engine.processFrame({ ...halves({ timestamp: 99 }), alpha: nvAlpha });
  assert.equal(answer.result, true, answer.description);
  assert.deepEqual(mask(answer), Array(4).fill(rightHalf));
  assert.equal(nvAlpha.timestamp, 99);

  // Kept as designed: RGBA and BGRA alpha frames give their luma, not their alpha channel.
  const rgba = bgrx(8, 4, (x) => (x < 4 ? [0, 0, 0, 255] : [255, 255, 255, 0]), { format: 'RGBA' });
  assert.deepEqual(mask(engine.processFrame({ ...halves(), alpha: rgba })), Array(4).fill(rightHalf));
  // I420A: the luma plane; the fourth plane is ignored.
  const planes = new Uint8Array(80);
  for (let y = 0; y < 4; y++) planes.set(rightHalf, y * 8);
  const i420a = { pixelFormat: 'I420A', width: 8, height: 4, data: planes.buffer,
    layout: [{ offset: 0, stride: 8 }, { offset: 32, stride: 4 }, { offset: 40, stride: 4 }, { offset: 48, stride: 8 }] };
  assert.deepEqual(mask(engine.processFrame({ ...halves(), alpha: i420a })), Array(4).fill(rightHalf));
  // A 32-bit bitmap gives its alpha channel (its size need not be the frame's).
  const bmp = bitmap(2, 1, (x) => [9, 9, 9, x === 0 ? 0 : 255], 32);
  assert.deepEqual(mask(engine.processFrame({ ...halves(), alpha: bmpFrame(bmp, 2, 1) })), Array(4).fill(rightHalf));
});

test('bitmaps in and out', () => {
  const { engine } = ready('passthrough');
  const pixel = (x, y) => [x * 40, y * 60, 7, 0];
  const bmp = bitmap(3, 2, pixel);
  // A bitmap frame comes back a bitmap; with need_bmp any frame does.
  let answer = engine.processFrame(bmpFrame(bmp, 3, 2, { offset: 16 }));
  assert.equal(answer.pixelFormat, 'BMP');
  assert.deepEqual(answer.layout, [{ offset: 0, stride: bmp.length }]);
  assert.deepEqual(Buffer.from(answer.data, 0, bmp.length), Buffer.from(bmp));

  answer = engine.processFrame({ ...bgrx(3, 2, pixel), need_bmp: 1 });
  assert.deepEqual({ ...answer, data: answer.data.byteLength },
    { data: bmp.length + 64, layout: [{ offset: 0, stride: bmp.length }], result: true, description: '', width: 3,
      height: 2, pixelFormat: 'BMP', timestamp: 0 });
  assert.deepEqual(Buffer.from(answer.data, 0, bmp.length), Buffer.from(bmp));
  // A larger buffer is kept for a bitmap.
  const large = new ArrayBuffer(4096);
  answer = engine.processFrame({ ...bgrx(3, 2, pixel), need_bmp: true, dataOutput: large });
  assert.equal(answer.data, large);
  assert.equal(engine.processFrame({ ...bgrx(3, 2, pixel), need_bmp: 0 }).pixelFormat, 'BGRX');
});

test('the output buffer handed back in is reused when it fits', () => {
  const { engine } = ready('passthrough');
  const first = engine.processFrame(nv12(8, 4));
  const again = engine.processFrame({ ...nv12(8, 4, { seed: 3 }), dataOutput: first.data });
  assert.equal(again.data, first.data);
  // Another size, or anything that is not an ArrayBuffer, gets a new buffer.
  const larger = engine.processFrame({ ...nv12(16, 4), dataOutput: first.data });
  assert.notEqual(larger.data, first.data);
  assert.equal(larger.data.byteLength, 16 * 6 + 64);
  for (const dataOutput of [undefined, null, 7, new Uint8Array(112)])
    assert.equal(engine.processFrame({ ...nv12(8, 4), dataOutput }).data.byteLength, 112);
  // The same with a conversion on the way out (BGR24 answered as BGRX).
  const { engine: converting } = ready('passthrough', { settings: { outputPixelFormat: 1 } });
  const a = converting.processFrame(halves());
  assert.equal(converting.processFrame({ ...halves(), dataOutput: a.data }).data, a.data);
  assert.deepEqual([...new Uint8Array(a.data, 28, 4)], [30, 60, 90, 255]);
});

test('the answer keeps its shape, and its layout while the planes stay the same', () => {
  const { engine } = ready('passthrough');
  const first = engine.processFrame(nv12(8, 4));
  const second = engine.processFrame({ ...nv12(8, 4, { seed: 5 }), dataOutput: first.data });
  assert.deepEqual(Object.keys(second), Object.keys(first));
  assert.equal(second.layout, first.layout, 'the same planes answer the same layout array');
  // The layout is frozen, so an answer handed out earlier cannot change a later one.
  assert.ok(Object.isFrozen(first.layout) && first.layout.every(Object.isFrozen));
  assert.throws(() => { 'use strict'; first.layout[0].offset = 5; }, TypeError);
  assert.deepEqual(first.layout, [{ offset: 0, stride: 8 }, { offset: 32, stride: 8 }]);
  // Other planes: a new layout.
  const wider = engine.processFrame(nv12(16, 4));
  assert.notEqual(wider.layout, first.layout);
  assert.deepEqual(wider.layout, [{ offset: 0, stride: 16 }, { offset: 64, stride: 16 }]);
});
