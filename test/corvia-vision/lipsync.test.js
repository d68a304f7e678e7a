'use strict';
// LipSyncPipelineJs over the stand-in library: faces cut out and pasted back,
// audio, batches of sixteen frames, encoding contexts.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  corvia, setup, picture, at, pattern, gradient, toFrame, fromFrame, maxDifference, audio, frameAudio, FORMATS,
} = require('./support');

const FACE = 256;

// The face the stand-in cuts: the centred square of half the smaller side,
// scaled to 256 x 256 by face(X, Y) = frame(x + X w / 256, y + Y h / 256).
function defaultFace(w, h) {
  const side = Math.floor(Math.min(w, h) / 2);
  return { x: Math.floor((w - side) / 2), y: Math.floor((h - side) / 2), w: side, h: side };
}
function expectedFace(p, r) {
  return picture(FACE, FACE, (X, Y) => at(p, r.x + Math.floor((X * r.w) / FACE), r.y + Math.floor((Y * r.h) / FACE)));
}
function inMouth(r, x, y) {
  return x >= r.x + Math.floor(r.w / 4) && x < r.x + Math.floor((3 * r.w) / 4) &&
    y >= r.y + Math.floor((5 * r.h) / 8) && y < r.y + Math.floor((7 * r.h) / 8);
}

test('the class: methods in order, objects made from JavaScript are closed', () => {
  const names = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(names(corvia.LipSyncPipelineJs), [
    'getVersion', 'getDevice', 'getAllProperties', 'setProperty', 'getProperty', 'close', 'extractFace', 'replaceFace',
    'setNewAudio', 'createEncodingContext', 'processBatch16', 'setLatentMode', 'extractFaceLatents',
    'processBatchLatents', 'replaceFaceLatents', 'decodeFaceLatents',
  ]);
  assert.deepEqual(names(corvia.FaceEncodingContextJs), ['close', 'getValidFrameCount']);
  const empty = new corvia.LipSyncPipelineJs();
  for (const method of ['extractFace', 'replaceFace', 'setNewAudio', 'createEncodingContext', 'processBatch16',
    'extractFaceLatents', 'processBatchLatents', 'replaceFaceLatents', 'decodeFaceLatents']) {
    assert.deepEqual(empty[method]({}), { result: false, description: 'Closed' }, method);
  }
  assert.deepEqual(empty.setLatentMode(1), { result: false, description: 'Closed' });
  assert.equal(empty.getVersion(), -1);
  assert.equal(empty.close(), undefined);
  const context = new corvia.FaceEncodingContextJs();
  assert.equal(context.getValidFrameCount(), 0);
  assert.equal(context.close(), undefined);
});

test('openings and the frame input step, in check order', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const frame = toFrame(pattern(64, 48), 'RGBX');
  for (const method of ['extractFace', 'replaceFace', 'setNewAudio', 'createEncodingContext', 'processBatch16']) {
    assert.equal(p[method]().description, 'Invalid number of arguments', method);
    assert.equal(p[method](5).description, 'Wrong argument (object expected)', method);
  }
  const cases = [
    [{}, "Params object is missing 'video' field"],
    [{ video: undefined }, "Params object 'video' field is not an object"],
    [{ video: 'frame' }, "Params object 'video' field is not an object"],
    [{ video: {} }, "Parsing video frame - Frame object is missing 'layout' field"],
    [{ video: { ...frame, pixelFormat: 'YUY2' } }, 'Parsing video frame - Unknown input pixel format YUY2'],
    [{ video: toFrame(pattern(8, 8), 'latentSpaceIo') }, 'No matching format for input pixel format rgba64le'],
  ];
  for (const method of ['extractFace', 'replaceFace']) {
    for (const [params, text] of cases) assert.deepEqual(p[method](params), { result: false, description: text }, method);
  }
  p.close();
  for (const method of ['extractFace', 'replaceFace', 'setNewAudio', 'createEncodingContext', 'processBatch16']) {
    assert.deepEqual(p[method](), { result: false, description: 'Closed' }, method);
  }
});

test('every pixel format of the input map reaches the library in its own byte order', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const source = gradient(96, 64);
  const wanted = expectedFace(source, defaultFace(96, 64));
  for (const format of FORMATS) {
    const answer = p.extractFace({ video: toFrame(source, format), face: { pixelFormat: 'RGBX' } });
    assert.equal(answer.description, '', format);
    assert.equal(answer.result, true);
    const face = fromFrame(answer.face.video);
    // Packed RGB comes through exactly; Y'CbCr within the round trip's rounding.
    const tolerance = format.startsWith('I') || format === 'NV12' ? 6 : 0;
    assert.ok(maxDifference(face, wanted) <= tolerance, `${format}: ${maxDifference(face, wanted)}`);
  }
});

test('extractFace: the face picture, its buffer, its time and the latent layout', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const frame = toFrame(pattern(64, 48), 'BGRA', { timestamp: 4711 });
  const first = p.extractFace({ video: frame });
  assert.deepEqual(Object.keys(first), ['result', 'description', 'face']);
  const face = first.face.video;
  assert.equal(face.pixelFormat, 'I420');
  assert.equal(face.width, FACE);
  assert.equal(face.height, FACE);
  assert.equal(face.timestamp, 4711);
  assert.equal(face.data.byteLength, FACE * FACE * 1.5 + 64);
  assert.equal(first.face.state.byteLength, 48);
  // Handed back with the same format, the buffer is reused; another length is replaced.
  const again = p.extractFace({ video: frame, face: { data: face.data, pixelFormat: 'I420' } });
  assert.equal(again.face.video.data, face.data);
  const other = p.extractFace({ video: frame, face: { data: face.data, pixelFormat: 'RGBA' } });
  assert.notEqual(other.face.video.data, face.data);
  assert.equal(other.face.video.data.byteLength, FACE * FACE * 4 + 64);
  const untimed = p.extractFace({ video: toFrame(pattern(64, 48), 'BGRA') });
  assert.equal('timestamp' in untimed.face.video, false);

  assert.deepEqual(p.extractFace({ video: frame, face: { data: 'x' } }),
    { result: false, description: "Face object 'data' field is not an array buffer" });
  assert.deepEqual(p.extractFace({ video: frame, face: { pixelFormat: 5 } }),
    { result: false, description: "Face object 'pixelFormat' field is not a string" });
  assert.deepEqual(p.extractFace({ video: frame, face: { pixelFormat: 'YUY2' } }),
    { result: false, description: "Face object has invalid 'pixelFormat' field" });
  assert.throws(() => p.extractFace({ video: frame, face: null }));

  assert.equal(p.setProperty('latentSpaceIo', 1).result, true);
  const latent = p.extractFace({ video: frame, face: { pixelFormat: 'NV12' } });
  assert.equal(latent.face.video.pixelFormat, 'latentSpaceIo');
  assert.equal(latent.face.video.width, 64);
  assert.equal(latent.face.video.height, 32);
  assert.equal(latent.face.video.data.byteLength, 64 * 32 * 8 + 64);
});

test('replaceFace puts back what extractFace cut out', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const source = gradient(120, 80);
  for (const format of FORMATS) {
    const frame = toFrame(source, format, { alpha: 77 });
    const before = fromFrame(frame);
    const cut = p.extractFace({ video: frame, face: { pixelFormat: 'RGBX' } });
    const answer = p.replaceFace({ video: frame, face: cut.face });
    assert.deepEqual(answer, { result: true, description: '' }, format);
    const after = fromFrame(frame);
    const tolerance = format.startsWith('I') || format === 'NV12' ? 6 : 0;
    assert.ok(maxDifference(after, before) <= tolerance, `${format}: ${maxDifference(after, before)}`);
    // Written back from 24-bit pixels, alpha becomes opaque.
    if (format === 'RGBA' || format === 'BGRA') assert.equal(new Uint8Array(frame.data)[3], 255);
    if (format === 'I420A') assert.equal(new Uint8Array(frame.data)[frame.layout[3].offset], 255);
  }
});

test('replaceFace refusals, in check order', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const video = toFrame(pattern(64, 48), 'RGBX');
  const { face } = p.extractFace({ video, face: { pixelFormat: 'RGBX' } });
  const latentFace = toFrame(pattern(64, 32), 'latentSpaceIo');
  const cases = [
    [{ video }, "Params object is missing 'face' field"],
    [{ video, face: 1 }, "Params object 'face' field is not an object"],
    [{ video, face: {} }, "Face object is missing 'video' field"],
    [{ video, face: { video: 3 } }, "Face object 'video' field is not an object"],
    [{ video, face: { video: {} } }, "Parsing face video frame - Frame object is missing 'layout' field"],
    [{ video, face: { video: latentFace } }, 'Frame must use regular video format.'],
    [{ video, face: { video: face.video } }, "Face object is missing 'state' field"],
    [{ video, face: { video: face.video, state: [] } }, "Face object 'state' field is not an array buffer"],
    [{ video, face: { video: face.video, state: new ArrayBuffer(47) } },
      "Face object 'state' field array buffer has incorrect length (expected 48)"],
  ];
  const before = new Uint8Array(video.data).slice();
  for (const [params, text] of cases) assert.deepEqual(p.replaceFace(params), { result: false, description: text });
  assert.deepEqual(new Uint8Array(video.data), before);
  const state = new Uint8Array(face.state.slice(0));
  state[20] ^= 1;
  assert.deepEqual(p.replaceFace({ video, face: { video: face.video, state: state.buffer } }),
    { result: false, description: 'replaceFace - The face state is corrupted (checksum mismatch)' });
  const small = toFrame(pattern(32, 24), 'RGBX');
  assert.deepEqual(p.replaceFace({ video: small, face }),
    { result: false, description: 'replaceFace - The face state belongs to a 64x48 frame, not to this 32x24 one' });

  p.setProperty('latentSpaceIo', 1);
  assert.equal(p.replaceFace({ video, face: { video: face.video, state: face.state } }).description,
    'Frame must use latentSpaceIo format.');
  assert.equal(p.replaceFace({ video, face: { video: toFrame(pattern(48, 32), 'latentSpaceIo'), state: face.state } })
    .description, 'latentSpaceIo frame resolution must be 64x32 or 32x32 (first half).');
});

test('replaceFace with a 32 x 32 latent face replaces only the first half of the face buffer', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  p.setProperty('latentSpaceIo', 1);
  const a = p.extractFace({ video: toFrame(pattern(96, 64, 1), 'RGBX') }).face;
  const b = p.extractFace({ video: toFrame(pattern(96, 64, 90), 'RGBX') }).face;
  // a's first half as a 32 x 32 picture; b's second half stays in the buffer.
  const half = { pixelFormat: 'latentSpaceIo', width: 32, height: 32, data: a.video.data.slice(0, 8192), layout: [{ offset: 0, stride: 256 }] };
  const mixed = new Uint8Array(16384);
  mixed.set(new Uint8Array(a.video.data, 0, 8192), 0);
  mixed.set(new Uint8Array(b.video.data, 8192, 8192), 8192);
  const whole = { pixelFormat: 'latentSpaceIo', width: 64, height: 32, data: mixed.buffer, layout: [{ offset: 0, stride: 512 }] };
  const first = toFrame(pattern(96, 64, 50), 'RGBX');
  const second = toFrame(pattern(96, 64, 50), 'RGBX');
  assert.equal(p.replaceFace({ video: first, face: { video: half, state: b.state } }).result, true);
  assert.equal(p.replaceFace({ video: second, face: { video: whole, state: b.state } }).result, true);
  assert.deepEqual(new Uint8Array(first.data), new Uint8Array(second.data));
});

test('setNewAudio: valid frames, refusals and the mono conversion', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  assert.deepEqual(p.setNewAudio({ audio: audio(frameAudio(25)) }), { result: true, description: '', ValidFrameCount: 25 });
  assert.equal(p.setNewAudio({}).description, "Params object is missing 'audio' field");
  assert.equal(p.setNewAudio({ audio: 1 }).description, "Params object 'audio' field is not an object");
  assert.match(p.setNewAudio({ audio: {} }).description, /^Parsing audio data - /);

  // What the mouth follows shows what the library heard.
  const darkens = (answer) => {
    assert.equal(answer.result, true, answer.description);
    const frames = Array.from({ length: 16 }, () => toFrame(pattern(64, 48), 'RGBX'));
    const before = new Uint8Array(frames[0].data).slice();
    assert.equal(p.processBatch16({ video: frames }).result, true);
    return !before.every((v, i) => v === new Uint8Array(frames[0].data)[i]);
  };
  const loud = frameAudio(16, [0], 0.3);
  assert.equal(darkens(p.setNewAudio({ audio: audio(loud, { format: 's16' }) })), true);
  // Stereo in opposite phase is silence once mixed down to mono.
  assert.equal(darkens(p.setNewAudio({ audio: audio([loud, loud.map((v) => -v)], { format: 's16' }) })), false);
  assert.equal(darkens(p.setNewAudio({ audio: audio(loud, { format: 's32' }) })), true);
  assert.equal(darkens(p.setNewAudio({ audio: audio(loud, { format: 's16-planar', sampleRate: 8000 }) })), true);
});

test('processBatch16 darkens each mouth by its frame\'s audio; silence leaves every pixel', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const samples = frameAudio(16, [2, 9], 0.2);
  p.setNewAudio({ audio: audio(samples) });
  // Mixed formats of one size are all converted to frame 0's target.
  const formats = ['RGBX', 'BGRX', 'RGBX', 'I420', 'NV12', 'BGRX', 'RGBX', 'I444', 'BGRX', 'RGBX', 'RGBX', 'BGRX', 'RGBX',
    'I422', 'RGBX', 'BGRX'];
  const source = pattern(80, 64);
  const frames = formats.map((f) => toFrame(source, f));
  const before = frames.map((f) => new Uint8Array(f.data).slice());
  assert.deepEqual(p.processBatch16({ video: frames }), { result: true, description: '' });
  const r = defaultFace(80, 64);
  for (let i = 0; i < 16; i++) {
    const packed = formats[i].endsWith('X');
    if (![2, 9].includes(i)) {
      if (packed) assert.deepEqual(new Uint8Array(frames[i].data), before[i], `frame ${i} is bit for bit`);
      continue;
    }
    // d = min(160, round(rms x 640)); c = (c (256 - d) + 128) >> 8 inside the mouth.
    let sum = 0;
    for (let k = 0; k < 640; k++) sum += Math.fround(samples[i * 640 + k]) ** 2;
    const d = Math.min(160, Math.round(Math.sqrt(sum / 640) * 640));
    const after = fromFrame(frames[i]);
    for (let y = 0; y < 64; y++) {
      for (let x = 0; x < 80; x++) {
        const c = at(source, x, y);
        const want = inMouth(r, x, y) ? c.map((v) => (v * (256 - d) + 128) >> 8) : c;
        assert.deepEqual(at(after, x, y), want, `frame ${i} at ${x},${y}`);
      }
    }
  }
});

test('processBatch16 refusals, in check order', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const other = s.lipSync();
  p.setNewAudio({ audio: audio(frameAudio(16)) });
  const frames = () => Array.from({ length: 16 }, () => toFrame(pattern(32, 32), 'RGBX'));
  const with3 = frames();
  with3[3] = 7;
  const with5 = frames();
  with5[5] = toFrame(pattern(34, 32), 'RGBX');
  const latent0 = frames();
  latent0[0] = toFrame(pattern(32, 32), 'latentSpaceIo');
  const otherContext = other.createEncodingContext({ audio: audio(frameAudio(16)) }).EncodingContext;
  const cases = [
    [{}, "Params object is missing 'video' field"],
    [{ video: {} }, "Params object 'video' field is not an array"],
    [{ video: frames().slice(1) }, "Params object 'video' field is not an array with 16 elements"],
    [{ video: with3 }, "Params object 'video' field array element 3 is not an object"],
    [{ video: [...frames().slice(0, 15), {}] }, "Parsing video frame - Frame object is missing 'layout' field"],
    [{ video: latent0 }, 'No matching format for input pixel format rgba64le'],
    [{ video: with5 }, 'Image format of frame 5 is not matching to first frame'],
    [{ video: frames(), EncodingContext: 5 }, "Params object 'EncodingContext' field is not an object"],
    [{ video: frames(), EncodingContext: s.tracker() }, "Params object 'EncodingContext' field is not a FaceEncodingContextJs object"],
    [{ video: frames(), EncodingContext: otherContext }, "Params object 'EncodingContext' field was made by another lip-sync pipeline"],
  ];
  for (const [params, text] of cases) assert.deepEqual(p.processBatch16(params), { result: false, description: text });
  // An object that wraps nothing cannot be unwrapped.
  assert.throws(() => p.processBatch16({ video: frames(), EncodingContext: {} }));
  // A frame of another named format and the same size passes (converted from its own format).
  const mixed = frames();
  mixed[7] = toFrame(pattern(32, 32), 'latentSpaceIo');
  assert.deepEqual(p.processBatch16({ video: mixed }), { result: true, description: '' });
  const fresh = s.lipSync();
  assert.deepEqual(fresh.processBatch16({ video: frames() }), {
    result: false,
    description: 'processVideoBatch16 - No audio to follow: call setNewAudio or pass an encoding context',
  });
});

test('encoding contexts: own audio, outliving their pipeline object, closing', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const made = p.createEncodingContext({ audio: audio(frameAudio(20, [0], 0.3)) });
  assert.deepEqual(Object.keys(made), ['result', 'description', 'ValidFrameCount', 'EncodingContext']);
  assert.equal(made.ValidFrameCount, 20);
  const context = made.EncodingContext;
  assert.ok(context instanceof corvia.FaceEncodingContextJs);
  assert.equal(context.getValidFrameCount(), 20);

  p.setNewAudio({ audio: audio(frameAudio(20)) });  // the pipeline's own audio is silent
  const frames = Array.from({ length: 16 }, () => toFrame(pattern(64, 48), 'RGBX'));
  const before = new Uint8Array(frames[0].data).slice();
  assert.equal(p.processBatch16({ video: frames }).result, true);
  assert.deepEqual(new Uint8Array(frames[0].data), before);
  assert.equal(p.processBatch16({ video: frames, EncodingContext: context }).result, true);
  assert.notDeepEqual(new Uint8Array(frames[0].data), before);

  // A closed context acts as none; closing twice does nothing more.
  const second = p.createEncodingContext({ audio: audio(frameAudio(20, [0], 0.3)) }).EncodingContext;
  assert.equal(second.close(), undefined);
  assert.equal(second.close(), undefined);
  assert.equal(second.getValidFrameCount(), 20);
  const again = new Uint8Array(frames[0].data).slice();
  assert.equal(p.processBatch16({ video: frames, EncodingContext: second }).result, true);
  assert.deepEqual(new Uint8Array(frames[0].data), again);

  // The context outlives the close of its pipeline object.
  p.close();
  assert.deepEqual(p.processBatch16({ video: frames, EncodingContext: context }), { result: false, description: 'Closed' });
  assert.equal(context.getValidFrameCount(), 20);
  assert.equal(context.close(), undefined);

  const failing = s.lipSync({ failures: { createEncodingContext: 'no room for contexts' } });
  assert.deepEqual(failing.createEncodingContext({ audio: audio(frameAudio(4)) }),
    { result: false, description: 'createEncodingContext - no room for contexts' });
});

test('library failures and sizes it cannot have', (t) => {
  const s = setup();
  t.after(s.close);
  const video = toFrame(pattern(64, 48), 'RGBX');
  const failing = s.lipSync({ failures: { extractFace: 'the model is tired' } });
  assert.deepEqual(failing.extractFace({ video }), { result: false, description: 'extractFace - the model is tired' });
  for (const size of [0, -5]) {
    const p = s.lipSync({ contractFaults: { faceStateSize: size } });
    assert.deepEqual(p.extractFace({ video }),
      { result: false, description: `getFaceStateSize - the library reported a face state of ${size} bytes` });
  }
});
