'use strict';
// LipSyncPipelineJs in latent mode over the stand-in library.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, picture, at, pattern, toFrame, fromFrame, audio, frameAudio } = require('./support');

const LATENT_METHODS = ['extractFaceLatents', 'processBatchLatents', 'replaceFaceLatents', 'decodeFaceLatents'];

// A 256 x 256 picture whose 8 x 8 cells hold four uniform 4 x 4 quadrants of
// gray: latent faces of mode 2 carry it without loss.
function quadrants() {
  return picture(256, 256, (x, y) => {
    const cell = Math.floor(y / 8) * 32 + Math.floor(x / 8);
    const quadrant = Math.floor((y % 8) / 4) * 2 + Math.floor((x % 8) / 4);
    const v = 40 + ((cell * 7) % 120) + quadrant * 20;
    return [v, v, v];
  });
}

// A pipeline in latent mode 2 whose face is the whole of a 256 x 256 frame,
// with the latents of sixteen frames extracted into one buffer.
function batch(s, mode = 2) {
  const p = s.lipSync();
  p.setProperty('faceRect', '0,0,256,256');
  const sizes = p.setLatentMode(mode);
  assert.equal(sizes.result, true, sizes.description);
  const source = quadrants();
  const video = toFrame(source, 'RGBX');
  const latents = new ArrayBuffer(16 * sizes.outSrcBufferSize);
  let state;
  for (let i = 0; i < 16; i++) {
    const answer = p.extractFaceLatents({ video, face: { latents, latentsOffset: i * sizes.outSrcBufferSize } });
    assert.equal(answer.result, true, answer.description);
    assert.equal(answer.face.latents, latents, 'the caller\'s buffer receives the latents');
    state = answer.face.state;
  }
  return { p, sizes, source, video, latents, state };
}

test('openings of the latent methods', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  for (const method of LATENT_METHODS) {
    assert.deepEqual(p[method](), { result: false, description: 'Call setLatentMode first' }, method);
  }
  assert.deepEqual(p.setLatentMode(), { result: false, description: 'Invalid number of arguments' });
  assert.deepEqual(p.setLatentMode('1'), { result: false, description: 'Wrong argument 0 (number expected)' });
  assert.deepEqual(p.setLatentMode(-1), {
    result: false,
    description: 'setLatentMode - Latent mode 4294967295 is not one of 0 (off), 1 (colour) and 2 (colour and detail)',
  });
  assert.deepEqual(p.setLatentMode(2), { result: true, description: '', outSrcBufferSize: 16384, outFaceStateSize: 48 });
  // A refused mode leaves the sizes as the library left them: still mode 2's.
  assert.equal(p.setLatentMode(3).result, false);
  assert.equal(p.extractFaceLatents({ video: toFrame(pattern(64, 48), 'RGBX') }).face.latents.byteLength, 16384);
  for (const method of LATENT_METHODS) {
    assert.equal(p[method]().description, 'Invalid number of arguments', method);
    assert.equal(p[method](null).description, 'Wrong argument (object expected)', method);
  }
  // Mode 0 turns latent mode off again.
  assert.deepEqual(p.setLatentMode(0), { result: true, description: '', outSrcBufferSize: 0, outFaceStateSize: 0 });
  assert.equal(p.extractFaceLatents({}).description, 'Call setLatentMode first');
  p.setLatentMode(1);
  p.close();
  for (const method of LATENT_METHODS) assert.equal(p[method]().description, 'Closed', method);
  assert.equal(p.setLatentMode(1).description, 'Closed');
});

test('extractFaceLatents: new buffers, the caller\'s buffer at an offset, and its limits', (t) => {
  const s = setup();
  t.after(s.close);
  const p = s.lipSync();
  const { outSrcBufferSize: size } = p.setLatentMode(2);
  const video = toFrame(pattern(64, 48), 'BGRX');
  const plain = p.extractFaceLatents({ video });
  assert.deepEqual(Object.keys(plain), ['result', 'description', 'face']);
  assert.equal(plain.face.latents.byteLength, size);
  assert.equal(plain.face.state.byteLength, 48);
  // A buffer of exactly the size is used; one of another length (without an
  // offset) is left alone and replaced.
  const exact = new ArrayBuffer(size);
  assert.equal(p.extractFaceLatents({ video, face: { latents: exact } }).face.latents, exact);
  const wrong = new ArrayBuffer(size + 1);
  const replaced = p.extractFaceLatents({ video, face: { latents: wrong } });
  assert.notEqual(replaced.face.latents, wrong);
  assert.ok(new Uint8Array(wrong).every((b) => b === 0));
  const state = new ArrayBuffer(48);
  assert.equal(p.extractFaceLatents({ video, face: { state } }).face.state, state);

  const big = new ArrayBuffer(16 * size);
  const cases = [
    [{ face: { latents: 5 } }, "Face object 'latents' field is not an array buffer"],
    [{ face: { latents: big, latentsOffset: '0' } }, "Face object 'latentsOffset' field is not a number"],
    [{ face: { latents: big, latentsOffset: 16 * size } }, "Face object 'latents' array buffer is not big enough to store data"],
    [{ face: { latents: big, latentsOffset: 4294967295 } }, "Face object 'latents' array buffer is not big enough to store data"],
    [{ face: { latents: big, latentsOffset: -1 } }, "Face object 'latents' array buffer is not big enough to store data"],
    [{ face: { state: 'x' } }, "Face object 'state' field is not an array buffer"],
  ];
  for (const [params, text] of cases) assert.deepEqual(p.extractFaceLatents({ video, ...params }), { result: false, description: text });
  assert.throws(() => p.extractFaceLatents({ video, face: null }));
  assert.equal(p.extractFaceLatents({ video, face: { latents: big, latentsOffset: 15 * size } }).face.latents, big);
});

test('latents of sixteen frames through processBatchLatents, replaceFaceLatents and decodeFaceLatents', (t) => {
  const s = setup();
  t.after(s.close);
  for (const mode of [1, 2]) {
    const { p, sizes, source, latents, state } = batch(s, mode);
    p.setNewAudio({ audio: audio(frameAudio(16, [4], 0.3)) });
    const processed = p.processBatchLatents({ face: { latents } });
    assert.deepEqual(Object.keys(processed), ['result', 'description', 'face']);
    const result = processed.face.result;
    const block = 16 + sizes.outSrcBufferSize;
    assert.equal(result.byteLength, 16 * block);
    // A result buffer of exactly the reported size is written in place.
    const reuse = new ArrayBuffer(16 * block);
    assert.equal(p.processBatchLatents({ face: { latents, result: reuse } }).face.result, reuse);

    // Mode 2 carries the face exactly, mode 1 each cell's mean.
    const face = mode === 2 ? source : picture(256, 256, (x, y) => {
      const cell = Math.floor(y / 8) * 32 + Math.floor(x / 8);
      const v = 40 + ((cell * 7) % 120) + 30;
      return [v, v, v];
    });
    const target = toFrame(picture(256, 256), 'RGBA', { alpha: 0 });
    assert.deepEqual(p.replaceFaceLatents({ video: target, face: { result, state } }), { result: true, description: '' });
    assert.deepEqual(fromFrame(target).rgb, face.rgb, `mode ${mode}`);
    const decoded = p.decodeFaceLatents({ face: { result, state } });
    assert.equal(decoded.result, true, decoded.description);
    const video = decoded.face.video;
    assert.equal(video.pixelFormat, 'RGBA');
    assert.equal(video.width, 256);
    assert.equal(video.height, 256);
    assert.equal(video.timestamp, 0);
    assert.deepEqual(fromFrame(video).rgb, face.rgb, `mode ${mode}`);
    assert.ok(new Uint8Array(video.data).filter((_, i) => i % 4 === 3 && i < 256 * 256 * 4).every((a) => a === 255));
    // Frame 4 was loud: its mouth (cells 8-23 across, 20-27 down) is darker.
    const loud = p.decodeFaceLatents({ face: { result, resultOffset: 4 * block, state } }).face.video;
    assert.ok(at(fromFrame(loud), 128, 200)[0] < at(face, 128, 200)[0]);
    assert.deepEqual(at(fromFrame(loud), 10, 10), at(face, 10, 10));
  }
});

test('result and state checks of replaceFaceLatents and decodeFaceLatents', (t) => {
  const s = setup();
  t.after(s.close);
  const { p, latents, state } = batch(s);
  const video = toFrame(picture(256, 256), 'RGBX');
  p.setNewAudio({ audio: audio(frameAudio(16)) });
  const { result } = p.processBatchLatents({ face: { latents } }).face;
  const block = 16400;
  const cases = [
    [{}, "Params object is missing 'face' field"],
    [{ face: 2 }, "Params object 'face' field is not an object"],
    [{ face: {} }, "Face object is missing 'result' field"],
    [{ face: { result: [] } }, "Face object 'result' field is not an array buffer"],
    [{ face: { result, resultOffset: '1' } }, "Face object 'resultOffset' field is not a number"],
    [{ face: { result } }, "Face object is missing 'state' field"],
    [{ face: { result, state: 1 } }, "Face object 'state' field is not an array buffer"],
    [{ face: { result, state: new ArrayBuffer(49) } }, "Face object 'state' field array buffer has incorrect length (expected 48)"],
    // The state's length is checked before the offset.
    [{ face: { result, resultOffset: 4294967295, state: new ArrayBuffer(0) } },
      "Face object 'state' field array buffer has incorrect length (expected 48)"],
    [{ face: { result, resultOffset: 15 * block + 1, state } },
      "Face object 'resultOffset' field is out of range (a block of 16400 bytes at offset 246001 does not fit in the 262400-byte result)"],
    [{ face: { result, resultOffset: 4294967295, state } },
      "Face object 'resultOffset' field is out of range (a block of 16400 bytes at offset 4294967295 does not fit in the 262400-byte result)"],
    [{ face: { result: new ArrayBuffer(block - 1), state } },
      "Face object 'resultOffset' field is out of range (a block of 16400 bytes at offset 0 does not fit in the 16399-byte result)"],
  ];
  const before = new Uint8Array(video.data).slice();
  for (const [params, text] of cases) {
    assert.deepEqual(p.decodeFaceLatents(params), { result: false, description: text });
    assert.deepEqual(p.replaceFaceLatents({ video, ...params }), { result: false, description: text });
  }
  assert.deepEqual(new Uint8Array(video.data), before);
  // Inside the result but not at a block: the library refuses it.
  assert.deepEqual(p.decodeFaceLatents({ face: { result, resultOffset: 8, state } }), {
    result: false,
    description: 'decodeFaceLatents - The data is not a result block of this library (wrong offset?)',
  });
  assert.equal(p.replaceFaceLatents({ face: { result, state } }).description, "Params object is missing 'video' field");
});

test('a result is read by the block size of the latent mode, whichever object made it', (t) => {
  const s = setup();
  t.after(s.close);
  const { p, sizes, video, latents, state } = batch(s);
  p.setNewAudio({ audio: audio(frameAudio(16)) });
  const { result } = p.processBatchLatents({ face: { latents } }).face;
  const block = 16 + sizes.outSrcBufferSize;
  const ok = { result: true, description: '' };
  // Another pipeline in the same mode that never made a result of its own.
  const other = s.lipSync();
  other.setProperty('faceRect', '0,0,256,256');
  assert.equal(other.setLatentMode(2).result, true);
  assert.equal(other.decodeFaceLatents({ face: { result, resultOffset: 15 * block, state } }).result, true);
  assert.deepEqual(other.replaceFaceLatents({ video, face: { result, state } }), ok);
  assert.deepEqual(other.decodeFaceLatents({ face: { result: new ArrayBuffer(100), state } }), {
    result: false,
    description: `Face object 'resultOffset' field is out of range (a block of ${block} bytes at offset 0 does not fit in the 100-byte result)`,
  });
  // The same object after setLatentMode again.
  assert.equal(p.setLatentMode(2).result, true);
  assert.equal(p.decodeFaceLatents({ face: { result, resultOffset: 3 * block, state } }).result, true);
  assert.deepEqual(p.replaceFaceLatents({ video, face: { result, resultOffset: 15 * block, state } }), ok);
  assert.equal(p.decodeFaceLatents({ face: { result, resultOffset: 16 * block, state } }).description,
    `Face object 'resultOffset' field is out of range (a block of ${block} bytes at offset ${16 * block} does not fit in the ${16 * block}-byte result)`);
  // The library's size, or its failure to tell it, is what the offset is checked with.
  for (const [model, description] of [
    [{ contractFaults: { resultSize: 8 } }, 'getResultDataSize - the library reported a result of 8 bytes'],
    [{ failures: { getResultDataSize: 'no size today' } }, 'getResultDataSize - no size today'],
  ]) {
    const faulty = s.lipSync(model);
    faulty.setLatentMode(2);
    assert.deepEqual(faulty.decodeFaceLatents({ face: { result, state } }), { result: false, description });
    assert.deepEqual(faulty.replaceFaceLatents({ video, face: { result, state } }), { result: false, description });
  }
});

test('processBatchLatents refusals, in check order', (t) => {
  const s = setup();
  t.after(s.close);
  const { p, latents } = batch(s);
  const other = s.lipSync();
  p.setNewAudio({ audio: audio(frameAudio(16)) });
  const foreign = other.createEncodingContext({ audio: audio(frameAudio(16)) }).EncodingContext;
  const cases = [
    [{}, "Params object is missing 'face' field"],
    [{ face: {} }, "face object is missing 'latents' field"],
    [{ face: { latents: 'x' } }, "face object 'latents' field is not an array buffer"],
    [{ face: { latents: latents.slice(1) } }, 'face latents must be 262144 bytes long (16 buffers)'],
    [{ face: { latents, result: 3 } }, "face object 'result' field is not an array buffer"],
    [{ face: { latents }, EncodingContext: 'x' }, "Params object 'EncodingContext' field is not an object"],
    [{ face: { latents }, EncodingContext: foreign }, "Params object 'EncodingContext' field was made by another lip-sync pipeline"],
  ];
  for (const [params, text] of cases) assert.deepEqual(p.processBatchLatents(params), { result: false, description: text });
  assert.throws(() => p.processBatchLatents({ face: null }));
  const context = p.createEncodingContext({ audio: audio(frameAudio(16)) }).EncodingContext;
  assert.equal(p.processBatchLatents({ face: { latents }, EncodingContext: context }).result, true);
  assert.deepEqual(p.processBatchLatents({ face: { latents: new ArrayBuffer(latents.byteLength) } }), {
    result: false,
    description: 'processBatchLatents - The latents of frame 0 are not latents of this library',
  });
  for (const size of [0, 8, -16]) {
    const faulty = s.lipSync({ contractFaults: { resultSize: size } });
    faulty.setLatentMode(2);
    assert.deepEqual(faulty.processBatchLatents({ face: { latents } }), {
      result: false,
      description: `getResultDataSize - the library reported a result of ${size} bytes`,
    });
  }
});
