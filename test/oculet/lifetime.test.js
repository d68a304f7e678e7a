'use strict';
// OculetJs objects over the life of the camera and of each other: several objects in one
// process (one collected while the other streams), a camera whose process dies and comes
// back, an application that leaves just before a reconnect, and a camera that hangs.
// Each case runs in a node process of its own that also runs its own camera extension
// (it stops, kills and restarts it) and ends itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { binPath } = require('../lib/build.js');
const { EXTENSION, useOwnRuntime, runScript, CHILD_PRELUDE, CHILD_EXTENSION, finished } = require('./helpers.js');

const scratch = useOwnRuntime(test);

// The camera extension of the child script, and what it shows and takes (needs spawn).
const CAMERA = `
const fs = require('node:fs');
const path = require('node:path');
${CHILD_EXTENSION}
// SIGSTOP takes hold of a process's threads one by one as each next runs: on a busy
// machine one of them may still serve a request after kill() returned. Wait until all stand.
async function stopExtension() {
  extension.kill('SIGSTOP');
  const task = '/proc/' + extension.pid + '/task';
  const stands = (t) => {
    const stat = fs.readFileSync(task + '/' + t + '/stat', 'utf8');
    return stat[stat.lastIndexOf(')') + 2] === 'T';
  };
  while (!fs.readdirSync(task).every(stands)) await sleep(5);
}
const W = 1280, H = 720;
// A BGRA frame whose bytes the camera passes on unchanged.
function bgraFrame(seed) {
  const data = new ArrayBuffer(W * H * 4);
  const bytes = new Uint8Array(data);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + seed * 13 + (i >> 12)) & 0xff;
  return { pixelFormat: 'BGRA', width: W, height: H, data, layout: [{ offset: 0, stride: W * 4 }] };
}
// A video application watching the camera; its last frame goes to a raw file.
function viewer(seconds, raw) {
  const args = ['--wait', '20', '--seconds', String(seconds)];
  if (raw) args.push('--raw', raw);
  const child = spawn(process.env.VIDEOAPP, args, { stdio: 'ignore' });
  child.ended = new Promise((r) => child.on('exit', r));
  return child;
}
// Pushes frame into camera every 15 ms while promise is pending; the answers that refused it.
async function pushWhile(camera, frame, promise) {
  const refused = [];
  const timer = setInterval(() => {
    const a = camera.newFrame(frame);
    if (!a.result && a.description !== 'Max queue capacity reached. Dropping frame') refused.push(a.description);
  }, 15);
  await promise;
  clearInterval(timer);
  return refused;
}
const runningOf = (events) => events.filter((e) => e[0] === 'running').map((e) => e[1]);
`;
const PRELUDE = `${CHILD_PRELUDE}${CAMERA}
// An object whose events go to events, connected to the camera.
async function connected(events) {
  const camera = new OculetJs((...e) => events.push(e));
  await connect(camera);
  return camera;
}
`;

const env = { EXTENSION, VIDEOAPP: binPath('videoapp'), SCRATCH: scratch };

// The other object goes away while this one streams: it is collected after it connected
// and started its input (its share of the sink stream and of the polling), or without
// ever having connected (no share at all). Either way this one's frames still reach the
// application pixel for pixel, and its events keep coming.
for (const [name, otherConnects] of [['a connected object', true], ['an object that never connected', false]]) {
  test(`${name} collected: another object's frames and events go on`, async () => {
    const run = await runScript(`${PRELUDE}
(async () => {
  const mine = [];
  const camera = await connected(mine);
  // The native object lets its event callback go only when it is destroyed: once the
  // callback has been collected, the object's finalizer has run.
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  let other = (() => {
    const onEvent = () => {};
    registry.register(onEvent, 'event callback');
    return new OculetJs(onEvent, () => {});
  })();
  if (${otherConnects}) {
    await connect(other);
    if (!other.initCameraInput({ width: W, height: H }).result) throw new Error('no input for the other');
  }
  if (!camera.initCameraInput({ width: W, height: H }).result) throw new Error('no input');
  await waitFor(() => mine.length >= 1, 'the first count change');

  other = null;
  const deadline = Date.now() + 60000;
  while (!collected) {
    if (Date.now() > deadline) throw new Error('the other object was never finalized');
    global.gc();
    await sleep(20);
  }

  const raw = path.join(process.env.SCRATCH, 'collected-${otherConnects}.raw');
  const frame = bgraFrame(${otherConnects ? 1 : 2});
  const app = viewer(2, raw);
  const refused = await pushWhile(camera, frame, app.ended);
  await waitFor(() => runningOf(mine).length >= 2, 'the running events');
  finish({ running: runningOf(mine), refused, same: fs.readFileSync(raw).equals(Buffer.from(frame.data)) });
})();`, env, ['--expose-gc']);
    assert.equal(run.code, 0, run.stderr);
    const { running, refused, same } = finished(run);
    assert.deepEqual(refused, []);
    assert.equal(same, true, 'the application received the frame exactly');
    assert.deepEqual(running, [true, false], 'told when the application came and when it left');
  });
}

test('the camera process dies: running false once, then a reconnect after its restart works', async () => {
  const run = await runScript(`${PRELUDE}
(async () => {
  const events = [];
  const camera = await connected(events);
  if (!camera.initCameraInput({ width: W, height: H }).result) throw new Error('no input');
  const app = viewer(30);
  await waitFor(() => runningOf(events).includes(true), 'running true');
  const frame = bgraFrame(3);

  extension.kill('SIGKILL');
  await waitFor(() => runningOf(events).length >= 2, 'running false');
  await app.ended;
  const afterDeath = camera.newFrame(frame);
  await sleep(1500);  // more polls that fail tell nothing new
  const running = runningOf(events);

  await restartExtension();
  const reconnected = (await connect(camera), camera.initCameraInput({ width: W, height: H }));
  const raw = path.join(process.env.SCRATCH, 'restarted.raw');
  const refused = await pushWhile(camera, frame, viewer(1, raw).ended);
  await waitFor(() => runningOf(events).length >= 4, 'running again, and not');
  finish({ running, afterDeath, reconnected, refused, again: runningOf(events).slice(2),
           same: fs.readFileSync(raw).equals(Buffer.from(frame.data)) });
})();`, env);
  assert.equal(run.code, 0, run.stderr);
  const { running, afterDeath, reconnected, refused, again, same } = finished(run);
  assert.deepEqual(running, [true, false]);
  assert.deepEqual(afterDeath, {
    nativePixelFormat: 'bgra', nativePixelFormatEx: '', running: false, result: true, description: 'Camera is not running.',
  });
  assert.deepEqual(reconnected, { result: true, description: '' });
  assert.deepEqual(refused, []);
  assert.equal(same, true);
  assert.deepEqual(again, [true, false]);
});

// The application leaves while the object connects again and again: every reconnect
// keeps what the object was last told, so the change still reaches it.
test('an application that leaves just before a reconnect is still reported', async () => {
  const run = await runScript(`${PRELUDE}
(async () => {
  const events = [];
  const camera = await connected(events);
  const app = viewer(120);
  await waitFor(() => runningOf(events).includes(true), 'running true');
  let left = false;
  app.ended.then(() => { left = true; });
  for (let n = 1; !left; n++) {
    if (!camera.connectToCamera('Pellix Camera').result) throw new Error('reconnect failed');
    if (n === 20) app.kill('SIGTERM');  // it leaves in the middle of the reconnects
    await sleep(5);
  }
  if (!camera.connectToCamera('Pellix Camera').result) throw new Error('reconnect failed');
  await waitFor(() => runningOf(events).length >= 2, 'running false');
  finish({ running: runningOf(events) });
})();`, env);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(finished(run).running, [true, false]);
});

// With the extension stopped (SIGSTOP) its liveness probe goes unanswered: within about a
// second the camera is not responding, and from then on every method answers at once,
// until the extension is continued: then everything works again without a reconnect.
test('a camera that hangs is answered for at once until it answers again', async () => {
  const run = await runScript(`${PRELUDE}
(async () => {
  const camera = new OculetJs(() => {});
  await connect(camera);
  if (!camera.initCameraInput({ width: W, height: H }).result) throw new Error('no input');
  const frame = bgraFrame(4);
  const large = 'A'.repeat(60 * 1024 * 1024);  // its conversion alone would take most of a second
  const calls = {
    setOfflineImage: () => camera.setOfflineImage(null),
    'setOfflineImage of 60 MB': () => camera.setOfflineImage(large),
    getConnectedClients: () => camera.getConnectedClients(),
    getOutputConfiguration: () => camera.getOutputConfiguration(),
    setOutputConfiguration: () => camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[W, H]] }),
    initCameraInput: () => camera.initCameraInput({ width: W, height: H }),
    newFrame: () => camera.newFrame(frame),
    getNativeFormat: () => camera.getNativeFormat(),
    connectToCamera: () => camera.connectToCamera('Pellix Camera'),
  };
  const round = () => Object.entries(calls).map(([name, call]) => {
    const begun = Date.now();
    const answer = call();
    return { name, answer, ms: Date.now() - begun };
  });

  await stopExtension();
  // Noticed without a call of the camera: newFrame only looks at the camera's state.
  await waitFor(() => camera.newFrame(frame).description === 'Camera is not responding', 'not responding');
  const hung = [...round(), ...round()];
  extension.kill('SIGCONT');
  await waitFor(() => camera.getConnectedClients().result, 'the camera to answer again');
  finish({ hung, answered: round() });
})();`, env);
  assert.equal(run.code, 0, run.stderr);
  const { hung, answered } = finished(run);
  const notResponding = { result: false, description: 'Camera is not responding' };
  const expected = {
    setOfflineImage: notResponding,
    'setOfflineImage of 60 MB': notResponding,
    getConnectedClients: { count: 0, paths: [], ...notResponding },
    getOutputConfiguration: notResponding,
    setOutputConfiguration: notResponding,
    initCameraInput: notResponding,
    newFrame: { nativePixelFormat: 'bgra', nativePixelFormatEx: '', running: true, ...notResponding, resolutions: [[1280, 720]] },
    getNativeFormat: { nativePixelFormat: 'bgra', nativePixelFormatEx: '', resolutions: [[1280, 720]], running: true, result: true, description: '' },
    connectToCamera: notResponding,
  };
  for (const { name, answer, ms } of hung) {
    assert.deepEqual(answer, expected[name], name);
    // At once: none waited for a probe's deadline (800 ms).
    assert.ok(ms < 800, `${name} waited ${ms} ms`);
  }
  for (const { name, answer } of answered) {
    if (name === 'setOfflineImage of 60 MB') assert.deepEqual(answer, { result: false, description: "Can't set Property '1868982637'. Error: 1852797029" }, 'the camera refuses it');
    else assert.equal(answer.result, true, `${name}: ${answer.description}`);
  }
});

// The camera stops for longer than the platform waits for an answer (30 s) while an
// application streams from it: the poll that timed out says nothing about the camera's
// clients, and a camera that comes back with them is not reported as having stopped.
test('a camera back from a stop longer than the platform waits, with its clients, is not reported as stopped', async () => {
  const run = await runScript(`${PRELUDE}
(async () => {
  const events = [];
  const camera = await connected(events);
  const app = viewer(120);
  await waitFor(() => runningOf(events).includes(true), 'running true');
  await stopExtension();
  // The test holds the camera stopped past the platform's 30 s, without calls of its own:
  // the poll that comes within 0.5 s (polls stop once the camera is found not to answer)
  // waits for the camera, and a part of it times out.
  await sleep(33000);
  extension.kill('SIGCONT');
  // The call waits behind the poll that timed out: once it answers, whatever that poll
  // raised is on its way, and delivered while this script sleeps.
  await waitFor(() => camera.getConnectedClients().count > 0, 'the camera back with its client');
  await sleep(200);
  const during = runningOf(events);
  app.kill('SIGTERM');
  await app.ended;
  await waitFor(() => runningOf(events).at(-1) === false, 'running false');
  finish({ during, after: runningOf(events) });
})();`, env);
  assert.equal(run.code, 0, run.stderr);
  const { during, after } = finished(run);
  assert.deepEqual(during, [true], 'no stop reported while the camera was stopped');
  assert.deepEqual(after, [true, false], 'the application leaving is');
});

// Workers whose camera hangs: each leaves a call running inside the addon when it ends by
// itself or is terminated, with the main thread never having loaded the addon. Once the
// camera answers again those calls end, and the process lives on with the addon's library
// still mapped (its threads may run its code at any time).
test('workers whose camera hangs end or are terminated, and the calls they left end safely', async () => {
  const run = await runScript(`'use strict';
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
${CAMERA}
const source = \`
  const { parentPort, workerData } = require('node:worker_threads');
  const { OculetJs } = require(process.env.OCULET_ADDON);
  const camera = workerData.ends ? new OculetJs() : new OculetJs(() => {}, () => {});
  const loop = () => {
    if (!camera.connectToCamera('Pellix Camera').result) return setTimeout(loop, 20);
    if (!camera.initCameraInput({ width: 64, height: 48 }).result) throw new Error('no input');
    parentPort.postMessage('connected');
    parentPort.once('message', () => {
      parentPort.postMessage(camera.getConnectedClients().description);
      if (workerData.ends) parentPort.close();
    });
  };
  loop();
\`;
(async () => {
  const answers = [];
  for (const ends of [true, false, true, false]) {
    const worker = new Worker(source, { eval: true, workerData: { ends } });
    const exited = new Promise((r) => worker.once('exit', r));
    const next = () => new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await next();
    await stopExtension();
    worker.postMessage('call');
    answers.push(await next());
    if (ends) await exited;
    else await worker.terminate();
    extension.kill('SIGCONT');
    await sleep(300);
  }
  await sleep(1000);
  const fs = require('node:fs');
  const addon = fs.realpathSync(process.env.OCULET_ADDON);
  const mapped = fs.readFileSync('/proc/self/maps', 'utf8').split('\\n').some((line) => line.endsWith(' ' + addon));
  console.log(JSON.stringify({ answers, mapped }));
  process.exit(0);
})();`, env);
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(finished(run), { answers: Array(4).fill('Camera is not responding'), mapped: true });
});
