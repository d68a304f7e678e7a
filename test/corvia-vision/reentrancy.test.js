'use strict';
// Hostile requests: getters and Proxies that close the pipeline, detach the
// buffers being read, or call the pipeline again while a request is read.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, pattern, gradient, toFrame, fromFrame, maxDifference, audio, frameAudio } = require('./support');

const detach = (buffer) => structuredClone(buffer, { transfer: [buffer] });
const DETACHED = "Parsing video frame - Frame object 'data' field was detached or resized";

// An object whose key runs action when read, then answers value.
function withGetter(base, key, action, value) {
  const object = { ...base };
  Object.defineProperty(object, key, { enumerable: true, get() { action(); return value; } });
  return object;
}

test('lip-sync: a getter that closes the pipeline or detaches a buffer', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const closing = toFrame(pattern(64, 48), 'RGBX');
  assert.deepEqual(p.extractFace({ video: closing, face: withGetter({}, 'pixelFormat', () => p.close(), 'RGBA') }),
    { result: false, description: 'Closed' });

  const q = s.lipSync();
  const video = toFrame(pattern(64, 48), 'RGBX');
  assert.deepEqual(q.extractFace({ video, face: withGetter({}, 'data', () => detach(video.data), new ArrayBuffer(4)) }),
    { result: false, description: DETACHED });
  // Detached while the frame itself is read (a layout entry's getter).
  const frame = toFrame(pattern(64, 48), 'RGBX');
  const layout = [withGetter({ offset: 0 }, 'stride', () => detach(frame.data), 64 * 4)];
  assert.deepEqual(q.extractFace({ video: { ...frame, layout } }), { result: false, description: DETACHED });
  // Through a Proxy of the request.
  const target = toFrame(pattern(64, 48), 'RGBX');
  const cut = q.extractFace({ video: target }).face;
  const proxy = new Proxy({ video: target, face: cut }, {
    get(o, key) {
      if (key === 'face') detach(target.data);
      return o[key];
    },
  });
  assert.deepEqual(q.replaceFace(proxy), { result: false, description: DETACHED });

  const batch = Array.from({ length: 16 }, () => toFrame(pattern(32, 32), 'RGBX'));
  q.setNewAudio({ audio: audio(frameAudio(16)) });
  const context = q.createEncodingContext({ audio: audio(frameAudio(16)) }).EncodingContext;
  assert.deepEqual(q.processBatch16(withGetter({ video: batch }, 'EncodingContext', () => detach(batch[7].data), context)),
    { result: false, description: DETACHED });
  const fresh = Array.from({ length: 16 }, () => toFrame(pattern(32, 32), 'RGBX'));
  // A context closed by the getter that hands it over acts as none.
  assert.deepEqual(q.processBatch16(withGetter({ video: fresh }, 'EncodingContext', () => context.close(), context)),
    { result: true, description: '' });
  assert.deepEqual(q.processBatch16(withGetter({ video: fresh }, 'EncodingContext', () => q.close(), context)),
    { result: false, description: 'Closed' });

  // Closed while the audio is read.
  for (const method of ['setNewAudio', 'createEncodingContext']) {
    const r = s.lipSync();
    assert.deepEqual(r[method](withGetter({}, 'audio', () => r.close(), audio(frameAudio(16)))),
      { result: false, description: 'Closed' }, method);
  }
});

test('lip-sync: calls of the same pipeline from inside a request do not disturb it', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const source = gradient(96, 64);
  const video = toFrame(source, 'RGBX');
  const { face } = p.extractFace({ video, face: { pixelFormat: 'RGBX' } });
  const other = toFrame(pattern(320, 200), 'I420');
  // While "state" is read, the pipeline converts a frame of another size and
  // format with the same conversion state, and fills the face buffer anew.
  const request = { video, face: withGetter({ video: face.video }, 'state', () => p.extractFace({ video: other }), face.state) };
  assert.deepEqual(p.replaceFace(request), { result: true, description: '' });
  assert.equal(maxDifference(fromFrame(video), source), 0);
});

test('latent mode: the sizes changed or the buffers detached while a request is read', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const { outSrcBufferSize: size } = p.setLatentMode(2);
  const video = toFrame(pattern(64, 48), 'RGBX');
  const latents = new ArrayBuffer(16 * size);
  assert.deepEqual(
    p.extractFaceLatents({ video, face: withGetter({ latents, latentsOffset: 15 * size }, 'state', () => p.setLatentMode(1), new ArrayBuffer(48)) }),
    { result: false, description: 'Latent mode changed while the request was read' });
  p.setLatentMode(2);
  assert.deepEqual(
    p.extractFaceLatents({ video, face: withGetter({ latents, latentsOffset: 15 * size }, 'state', () => detach(latents), new ArrayBuffer(48)) }),
    { result: false, description: "Face object 'latents' array buffer is not big enough to store data" });

  const full = new ArrayBuffer(16 * size);
  let state;
  for (let i = 0; i < 16; i++) state = p.extractFaceLatents({ video, face: { latents: full, latentsOffset: i * size } }).face.state;
  p.setNewAudio({ audio: audio(frameAudio(16)) });
  assert.deepEqual(p.processBatchLatents(withGetter({ face: { latents: full } }, 'EncodingContext', () => detach(full), undefined)),
    { result: false, description: 'face latents must be 262144 bytes long (16 buffers)' });
  const latents2 = new ArrayBuffer(16 * size);
  for (let i = 0; i < 16; i++) p.extractFaceLatents({ video, face: { latents: latents2, latentsOffset: i * size } });
  const { result } = p.processBatchLatents({ face: { latents: latents2 } }).face;
  assert.deepEqual(p.decodeFaceLatents({ face: withGetter({ result }, 'state', () => detach(result), state) }), {
    result: false,
    description: "Face object 'resultOffset' field is out of range (a block of 16400 bytes at offset 0 does not fit in the 0-byte result)",
  });
  const stateCopy = state.slice(0);
  const result2 = p.processBatchLatents({ face: { latents: latents2 } }).face.result;
  assert.deepEqual(p.decodeFaceLatents({ face: withGetter({ result: result2 }, 'state', () => detach(stateCopy), stateCopy) }),
    { result: false, description: "Face object 'state' field array buffer has incorrect length (expected 48)" });
});

test('tracker and text recognition: getters that close or detach', (t) => {
  const s = setup();
  t.after(s.close);
  const tracker = s.tracker();
  const video = toFrame(pattern(64, 48), 'BGRX');
  assert.deepEqual(tracker.startTracking({ video, rect: withGetter({ y0: 1, w: 8, h: 8 }, 'x0', () => detach(video.data), 1) }),
    { result: false, description: DETACHED });
  const again = toFrame(pattern(64, 48), 'BGRX');
  assert.deepEqual(tracker.startTracking({ video: again, rect: withGetter({ y0: 1, w: 8, h: 8 }, 'x0', () => tracker.close(), 1) }),
    { result: false, description: 'Closed' });

  const ocr = s.ocr();
  const target = { x: 0, y: 0, xDirX: 1, xDirY: 0, yDirX: 0, yDirY: 1, probability: 1 };
  assert.deepEqual(ocr.setTextTargets({ textTargets: [withGetter(target, 'utf8Text', () => ocr.close(), 'A')] }),
    { result: false, description: 'Closed' });
  const ocr2 = s.ocr();
  const page = toFrame(pattern(64, 48), 'RGBA');
  assert.deepEqual(ocr2.runTrackAndDetect(withGetter({ video: page }, 'ocrFlags', () => detach(page.data), 0)),
    { result: false, description: DETACHED });

  // Requests of a frame alone, closed while the frame is read.
  const closingFrame = (p) => ({ ...toFrame(pattern(64, 48), 'BGRX'), layout: [withGetter({ offset: 0 }, 'stride', () => p.close(), 64 * 4)] });
  for (const [make, method] of [[s.tracker, 'track'], [s.ocr, 'runOcr'], [s.ocr, 'runTrack']]) {
    const p = make();
    assert.deepEqual(p[method]({ video: closingFrame(p) }), { result: false, description: 'Closed' }, method);
  }
});
