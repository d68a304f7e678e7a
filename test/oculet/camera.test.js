'use strict';
// OculetJs with the camera extension running as its own process: connect, the offline
// image, the output configuration, frames of every pixel format checked pixel for pixel
// by the video application, dropped frames, and a reconnect after the extension restarted.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('../lib/build.js');
const { useOwnRuntime, startExtension, connect, videoApp, pushWhile, waitFor, frameOf, plane, visible } = require('./helpers.js');
const { encodePNG, dataURL } = require('../../tools/desktopapp/pictures.js');

const scratch = useOwnRuntime(test);
// The extension's requests for sink buffers are answered at once here, as a writer that
// finds its queue empty answers them: it then pauses 1/30 s before it asks again, so frames
// pushed in a burst fill the queue (the full-queue case below). The platform's own tests
// cover the requests that wait for the writer's next buffer.
process.env.PELLIX_CAMERA_SINK_CONSUME_WAIT_MS = '0';
// The sink queue's capacity is set, so that a test can tell when the frames queued before
// it have been taken.
const CAPACITY = 4;
process.env.PELLIX_CAMERA_SINK_QUEUE_CAPACITY = String(CAPACITY);
const { OculetJs } = loadAddon('oculet');
const W = 1280;
const H = 720;
const FULL = 'Max queue capacity reached. Dropping frame';

let extension = startExtension();
test.after(() => extension.stop());
const camera = new OculetJs();

// Connected, with the input started at width x height.
async function inputAt(width, height) {
  await connect(camera);
  assert.deepEqual(camera.initCameraInput({ width, height }), { result: true, description: '' });
}

// Pushes frame until the camera has taken every frame queued before it: once CAPACITY + 1
// copies were accepted, the queue (first in, first out) holds copies of frame only, and the
// camera, which takes one buffer after the other, has taken one of them, so it is done with
// every earlier frame.
async function onlyThisFrameQueued(frame) {
  let accepted = 0;
  await waitFor(() => {
    const answer = camera.newFrame(frame);
    if (answer.result) accepted++;
    else if (answer.description !== FULL) throw new Error(`newFrame: ${answer.description}`);
    return accepted > CAPACITY;
  }, 'the camera to take the frames queued before');
}

// The last frame the video application receives while the frame is pushed; it receives
// no frame queued before.
async function received(frame, name) {
  await onlyThisFrameQueued(frame);
  const raw = path.join(scratch, `${name}.raw`);
  const report = await pushWhile(camera, frame, videoApp(['--frames', '6', '--raw', raw]));
  return { report, bytes: fs.readFileSync(raw) };
}

// No video application streams (one of a test before may still be counted for a moment):
// the format may be set.
const noApplication = () => waitFor(() => camera.getConnectedClients().count === 0, 'no video application');

const interleave = (u, v) => plane(u.rowBytes * 2, u.rows, u.rowBytes * 2,
  (x, y) => (x % 2 ? v : u).bytes[y * (x % 2 ? v : u).stride + (x >> 1)]);

test('connects to "Pellix Camera" and reports its sink resolution and defaults', async () => {
  const answer = await connect(camera);
  assert.deepEqual(Object.keys(answer), ['resolutions', 'nativePixelFormat', 'nativePixelFormatEx', 'result', 'description']);
  assert.deepEqual(answer.resolutions, [[1280, 720]]);
  assert.equal(answer.nativePixelFormat, 'bgra');
  assert.match(answer.description, /^SINK: \d+, SOURCE: \d+$/);
  assert.deepEqual(camera.getOutputConfiguration(), {
    result: true,
    configuration: { Formats: ['BGRA', 'NV12'], Resolutions: [[1280, 720]], Splash: '', ResolutionDefault: [0, 0], Rate: [0, 0], Processes: [] },
  });
  assert.deepEqual(camera.getConnectedClients(), { count: 0, paths: [], result: true, description: '' });
  assert.deepEqual(camera.connectToCamera('pellix camera'), { result: false, description: "Can't find camera with name 'pellix camera'" });
});

test('the offline image shows at the lower left on black', async () => {
  await connect(camera);
  const png = encodePNG(4, 2, (x, y) => (y === 0 ? [255, 0, 0, 255] : [0, 0, 255, 255]));
  assert.deepEqual(camera.setOfflineImage(dataURL(png)), { result: true, description: '' });
  const raw = path.join(scratch, 'offline.raw');
  await videoApp(['--frames', '3', '--raw', raw]);
  const bytes = fs.readFileSync(raw);
  const at = (x, y) => [...bytes.subarray((y * W + x) * 4, (y * W + x) * 4 + 4)];
  assert.deepEqual(at(0, H - 2), [0, 0, 255, 255], 'the top row of the image (red) one row above the bottom');
  assert.deepEqual(at(3, H - 1), [255, 0, 0, 255], 'its bottom row (blue) on the frame\'s bottom row');
  assert.deepEqual(at(4, H - 1), [0, 0, 0, 255]);
  assert.deepEqual(at(0, H - 3), [0, 0, 0, 255]);
  assert.deepEqual(camera.setOfflineImage(null), { result: true, description: '' });
});

test('frames arrive in the camera exactly as expected', async (t) => {
  await connect(camera);
  assert.deepEqual(camera.initCameraInput({ width: '1280', height: 720 }), { result: true, description: '' });
  assert.equal(camera.getNativeFormat().running, true);
  const luma = plane(W, H, W + 32, (x, y) => x * 3 + y);
  const u = plane(W / 2, H / 2, W / 2, (x, y) => x + 2 * y);
  const v = plane(W / 2, H / 2, W / 2, (x, y) => 255 - x - y);
  const alpha = plane(W, H, W, (x, y) => (x + y) % 256);
  const cases = [
    ['BGRA passes through', () => {
      const p = plane(W * 4, H, W * 4 + 64, (x, y) => x * 7 + y * 5);
      return [frameOf('BGRA', W, H, [p]), 'BGRA', visible(p)];
    }],
    ['NV12 passes through', () => {
      const uv = plane(W, H / 2, W, (x, y) => x * 5 + y);
      return [frameOf('NV12', W, H, [luma, uv]), '420v', visible(luma, uv)];
    }],
    ['I420 becomes NV12', () => [frameOf('I420', W, H, [luma, u, v]), '420v', visible(luma, interleave(u, v))]],
    ['I420A premultiplied by the addon', () => {
      const y2 = plane(W, H, W, (x, y) => (luma.bytes[y * luma.stride + x] * alpha.bytes[y * W + x]) >> 8);
      const mul = (c) => plane(W / 2, H / 2, W / 2, (x, y) =>
        (((c.bytes[y * c.stride + x] - 128) * alpha.bytes[2 * y * W + 2 * x]) >> 8) + 128);
      return [frameOf('I420A', W, H, [luma, u, v, alpha]), '420v', visible(y2, interleave(mul(u), mul(v)))];
    }],
    ['I420A already premultiplied', () => [frameOf('I420A', W, H, [luma, u, v, alpha], { premultiplied: 1 }), '420v',
      visible(luma, interleave(u, v))]],
    ['RGBA becomes BGRA with its alpha', () => {
      const p = plane(W * 4, H, W * 4, (x, y) => [x, y, x ^ y, 128 + (x % 100)][x % 4]);
      const swapped = plane(W * 4, H, W * 4, (x, y) => p.bytes[y * W * 4 + (x - (x % 4)) + [2, 1, 0, 3][x % 4]]);
      return [frameOf('RGBA', W, H, [p]), 'BGRA', visible(swapped)];
    }],
  ];
  for (const [name, make] of cases) {
    await t.test(name, async () => {
      const [frame, format, expected] = make();
      const answer = camera.newFrame(frame);
      assert.equal(answer.result, true, answer.description);
      const { report, bytes } = await received(frame, name.replace(/\W+/g, '-'));
      assert.deepEqual(report.pixelFormats, [format]);
      assert.deepEqual(report.sizes, ['1280x720']);
      assert.equal(bytes.length, expected.length);
      assert.ok(bytes.equals(expected), `${name}: first difference at ${bytes.findIndex((b, i) => b !== expected[i])}`);
    });
  }
});

test('a full queue drops the frame and names the sink resolutions', async () => {
  await inputAt(W, H);
  await noApplication();
  assert.deepEqual(camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[W, H]] }), { result: true, description: '' });
  const frame = frameOf('BGRA', W, H, [plane(W * 4, H, W * 4, () => 1)]);
  const answers = Array.from({ length: 16 }, () => camera.newFrame(frame));
  const dropped = answers.find((a) => !a.result);
  assert.ok(dropped, 'the extension takes at most one frame a tick');
  assert.deepEqual(dropped, {
    nativePixelFormat: 'bgra', nativePixelFormatEx: '', running: true, result: false,
    description: FULL, resolutions: [[1280, 720]],
  });
});

test('odd sizes: NV12 from I420 of 7 by 5 pixels', async () => {
  await inputAt(7, 5);
  const y = plane(7, 5, 8, (x, r) => 16 + x * 10 + r);
  const u = plane(4, 3, 4, (x, r) => 100 + x + r * 4);
  const v = plane(4, 3, 5, (x, r) => 200 - x - r * 4);
  const { report, bytes } = await received(frameOf('I420', 7, 5, [y, u, v]), 'odd');
  assert.deepEqual(report.sizes, ['7x5']);
  const expected = visible(y, interleave(u, v));
  assert.ok(bytes.equals(expected), `${[...bytes]} vs ${[...expected]}`);
  assert.equal(camera.initCameraInput({ width: W, height: H }).result, true);
});

test('the output configuration is written to the camera', async () => {
  await connect(camera);
  await noApplication();
  assert.deepEqual(camera.setOutputConfiguration({ Formats: ['NV12'], Resolutions: [[1280, 720]], Rate: [30, -1] }),
    { result: true, description: '' });
  assert.equal(camera.getNativeFormat().nativePixelFormat, 'nv12');
  assert.equal(camera.newFrame({}).nativePixelFormat, 'nv12');
});

test('a reconnect after the extension restarted', async () => {
  await extension.stop();
  extension = startExtension();
  const answer = await connect(camera);
  assert.equal(answer.result, true);
  assert.deepEqual(camera.getNativeFormat().running, false, 'the old input is over');
  assert.equal(camera.getNativeFormat().nativePixelFormat, 'bgra', 'a new extension starts from its defaults');
  assert.deepEqual(camera.initCameraInput({ width: W, height: H }), { result: true, description: '' });
  const p = plane(W * 4, H, W * 4, (x, y) => x + y);
  const { bytes } = await received(frameOf('BGRA', W, H, [p]), 'reconnected');
  assert.ok(bytes.equals(visible(p)));
});
