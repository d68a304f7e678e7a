'use strict';
// A desktop application that runs for days: it outlives many camera processes, and sets
// the camera's output configuration again and again over the life of one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('../lib/build.js');
const { EXTENSION, useOwnRuntime, runScript, CHILD_PRELUDE, CHILD_EXTENSION, finished, startExtension, connect } = require('./helpers.js');

useOwnRuntime(test);

// Far more writes than the camera's list of custom formats has entries (1024), of the
// same configuration and of changing ones: every one is taken.
test('the output configuration can be set any number of times', async (t) => {
  const extension = startExtension();
  t.after(() => extension.stop());
  const { OculetJs } = loadAddon('oculet');
  const camera = new OculetJs();
  await connect(camera);
  const ok = { result: true, description: '' };
  for (let i = 0; i < 1500; i++) {
    const resolutions = i % 2 ? [[1920, 1080]] : [[640 + (i % 64), 360]];
    assert.deepEqual(camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: resolutions }), ok, `write ${i}`);
  }
  assert.deepEqual(camera.setOutputConfiguration({ Formats: ['NV12'], Resolutions: [[1280, 720]] }), ok);
  const { configuration } = camera.getOutputConfiguration();
  assert.deepEqual([configuration.Formats, configuration.Resolutions], [['BGRA', 'NV12'], [[1280, 720]]]);
});

// Each time the camera extension is killed while frames are pushed into it, restarted,
// and the object connects again and starts its input, what the application's process
// holds comes back to what one connection holds. Runs in a node process of its own (its
// own descriptors and memory), which also runs the camera extension.

const RESTARTS = 10;

test('restarts of the camera process leave no descriptors or memory behind in the application', async () => {
  const run = await runScript(`${CHILD_PRELUDE}
const fs = require('node:fs');
${CHILD_EXTENSION}
const W = 1280, H = 720;
const data = new ArrayBuffer(W * H * 4);
new Uint8Array(data).fill(77);
const frame = { pixelFormat: 'BGRA', width: W, height: H, data, layout: [{ offset: 0, stride: W * 4 }] };
const FULL = 'Max queue capacity reached. Dropping frame';

// Descriptors and resident memory after a collection: the least of a few looks, or of as
// many as it takes to come down to target (the platform's threads open a folder now and
// then for a moment, and on a busy machine a connection that ended may still be closing).
// A leak never comes down: the looks then end at a ceiling and the least is reported.
async function held(target = -1) {
  let fds = Infinity;
  const ceiling = Date.now() + 10000;
  for (let i = 0; i < 3 || (fds > target && Date.now() < ceiling); i++) {
    global.gc();
    await sleep(10);
    fds = Math.min(fds, fs.readdirSync('/proc/self/fd').length);
  }
  return { fds, rss: process.memoryUsage.rss() };
}
// Pushes frames until the sink queue is full: frames are in flight.
async function fill(camera) {
  await waitFor(() => {
    for (let i = 0; i < 16; i++) {
      const answer = camera.newFrame(frame);
      if (answer.description === FULL) return true;
      if (!answer.result) throw new Error('newFrame: ' + JSON.stringify(answer));
    }
    return false;
  }, 'a full sink queue');
}

(async () => {
  const camera = new OculetJs(() => {});
  await connect(camera);
  if (!camera.initCameraInput({ width: W, height: H }).result) throw new Error('no input');
  const samples = [];
  for (let round = 0; round < ${RESTARTS}; round++) {
    // Killed while frames are pushed: its sink queue is full.
    await fill(camera);
    await restartExtension();
    await connect(camera);
    const input = camera.initCameraInput({ width: W, height: H });
    if (!input.result) throw new Error('no input after restart ' + round + ': ' + input.description);
    await fill(camera);
    samples.push(await held(samples.length ? samples[0].fds + 2 : -1));
  }
  finish(samples);
})();`, { EXTENSION }, ['--expose-gc']);
  assert.equal(run.code, 0, run.stderr);
  const samples = finished(run);
  const first = samples[0];
  const last = samples[samples.length - 1];
  const MB = 1 << 20;
  // One restart with frames in flight used to keep about 6 descriptors and 14.7 MB.
  // On a busy machine a connection that ended may still be closing when a look is taken
  // (a descriptor or two, given back by the next restart): the count stays within that of
  // the first restart and does not grow.
  const fds = samples.map((s) => s.fds);
  const least = (list) => Math.min(...list);
  assert.ok(Math.max(...fds) <= first.fds + 3 && least(fds.slice(-3)) <= least(fds.slice(0, 3)) + 1,
    `descriptors after each restart: ${fds.join(', ')}`);
  assert.ok(last.rss <= first.rss + 24 * MB,
    `resident MB after each restart: ${samples.map((s) => Math.round(s.rss / MB)).join(', ')}`);
});
