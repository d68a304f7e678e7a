'use strict';
// OculetJs objects over the life of the camera and of each other: several objects in one
// process (one collected while the other streams), a camera whose process dies and comes
// back, an application that leaves just before a reconnect, a camera that hangs, one
// that ends the connection of a process it takes for dead, a write the camera has when
// it stops, and a process connecting while the camera is busy. Each case runs in a node
// process of its own that also runs its own camera extension (it stops, kills and
// restarts it) and ends itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { binPath, addonPath } = require('../lib/build.js');
const {
  EXTENSION, useOwnRuntime, runScript, CHILD_PRELUDE, CHILD_EXTENSION, CHILD_LAST_WORKER, finished, waitFor, endProcess,
  startExtension,
} = require('./helpers.js');

const scratch = useOwnRuntime(test);

// The camera extension of the child script, and what it shows and takes (needs spawn).
const CAMERA = `
const fs = require('node:fs');
const path = require('node:path');
${CHILD_EXTENSION}
// SIGSTOP takes hold of a process's threads one by one as each next runs: on a busy
// machine one of them may still serve a request after kill() returned. Whether all of
// process pid's stand (a thread that ended meanwhile stands for nothing).
function threadsStand(pid) {
  const task = '/proc/' + pid + '/task';
  return fs.readdirSync(task).every((t) => {
    try {
      const stat = fs.readFileSync(task + '/' + t + '/stat', 'utf8');
      return stat[stat.lastIndexOf(')') + 2] === 'T';
    } catch (e) {
      if (e.code === 'ENOENT' || e.code === 'ESRCH') return true;
      throw e;
    }
  });
}
async function stopExtension() {
  extension.kill('SIGSTOP');
  const deadline = Date.now() + 30000;
  while (!threadsStand(extension.pid)) {
    if (Date.now() > deadline) throw new Error('timed out waiting for every thread of the stopped camera to stand');
    await sleep(5);
  }
}
const W = 1280, H = 720;
// A BGRA frame whose bytes the camera passes on unchanged.
function bgraFrame(seed) {
  const data = new ArrayBuffer(W * H * 4);
  const bytes = new Uint8Array(data);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + seed * 13 + (i >> 12)) & 0xff;
  return { pixelFormat: 'BGRA', width: W, height: H, data, layout: [{ offset: 0, stride: W * 4 }] };
}
// A video application watching the camera; its last frame goes to a raw file. It waits
// for the camera as the platform does, whatever this script's setting.
function viewer(seconds, raw) {
  const args = ['--wait', '20', '--seconds', String(seconds)];
  if (raw) args.push('--raw', raw);
  const env = { ...process.env };
  delete env.PELLIX_CAMERA_REQUEST_TIMEOUT_MS;
  const child = spawn(process.env.VIDEOAPP, args, { stdio: 'ignore', env });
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
const NOISE = `
// A PNG of noise (which compression cannot shrink), opaque, and the bottom row of it
// that a frame width wide shows at the bottom of the camera's offline frames (BGRA).
function noisePNG(width, height) {
  const zlib = require('node:zlib');
  const row = width * 4 + 1;
  const raw = require('node:crypto').randomBytes(row * height);
  for (let y = 0; y < height; y++) {
    raw[y * row] = 0;
    for (let x = 0; x < width; x++) raw[y * row + 1 + x * 4 + 3] = 255;
  }
  const crc32 = (bytes) => {
    let crc = 0xffffffff;
    for (let n = 0; n < bytes.length; n++) {
      crc ^= bytes[n];
      for (let k = 0; k < 8; k++) crc = crc & 1 ? 0xedb88320 ^ (crc >>> 1) : crc >>> 1;
    }
    return (crc ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const typed = Buffer.concat([head.subarray(4), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32 ? zlib.crc32(typed) : crc32(typed), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
  const bottomRow = (frameWidth) => {
    const out = Buffer.alloc(frameWidth * 4);
    for (let x = 0; x < frameWidth; x++) {
      const p = (height - 1) * row + 1 + x * 4;
      out[x * 4] = raw[p + 2]; out[x * 4 + 1] = raw[p + 1]; out[x * 4 + 2] = raw[p]; out[x * 4 + 3] = 255;
    }
    return out;
  };
  return { png, bottomRow };
}
`;
const PRELUDE = `${CHILD_PRELUDE}${CAMERA}${NOISE}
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
  app.kill('SIGTERM');  // it would wait out its time for a camera that is gone
  await app.ended;
  const afterDeath = camera.newFrame(frame);

  await restartExtension();
  const reconnected = (await connect(camera), camera.initCameraInput({ width: W, height: H }));
  const raw = path.join(process.env.SCRATCH, 'restarted.raw');
  const refused = await pushWhile(camera, frame, viewer(1, raw).ended);
  await waitFor(() => runningOf(events).length >= 4, 'running again, and not');
  // Every event of the script: the polls that failed while the camera was gone told
  // nothing new.
  finish({ running: runningOf(events), afterDeath, reconnected, refused,
           same: fs.readFileSync(raw).equals(Buffer.from(frame.data)) });
})();`, env);
  assert.equal(run.code, 0, run.stderr);
  const { running, afterDeath, reconnected, refused, same } = finished(run);
  assert.deepEqual(running, [true, false, true, false]);
  assert.deepEqual(afterDeath, {
    nativePixelFormat: 'bgra', nativePixelFormatEx: '', running: false, result: true, description: 'Camera is not running.',
  });
  assert.deepEqual(reconnected, { result: true, description: '' });
  assert.deepEqual(refused, []);
  assert.equal(same, true);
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
    getConnectedClients: () => camera.getConnectedClients(),
    getOutputConfiguration: () => camera.getOutputConfiguration(),
    setOutputConfiguration: () => camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[W, H]] }),
    initCameraInput: () => camera.initCameraInput({ width: W, height: H }),
    newFrame: () => camera.newFrame(frame),
    getNativeFormat: () => camera.getNativeFormat(),
    connectToCamera: () => camera.connectToCamera('Pellix Camera'),
    // Last: the camera may not answer its liveness read while it reads a text this large.
    'setOfflineImage of 60 MB': () => camera.setOfflineImage(large),
  };
  const round = () => Object.entries(calls).map(([name, call]) => ({ name, answer: call() }));

  await stopExtension();
  // Noticed without a call of the camera: newFrame only looks at the camera's state.
  await waitFor(() => camera.newFrame(frame).description === 'Camera is not responding', 'not responding');
  const hung = [...round(), ...round()];
  extension.kill('SIGCONT');
  await waitFor(() => camera.getConnectedClients().result, 'the camera to answer again');
  const answered = round();
  // The frames newFrame queued before the stop was noticed may still fill the sink queue:
  // the camera takes frames again.
  await waitFor(() => camera.newFrame(frame).result, 'the camera to take a frame again');
  finish({ hung, answered });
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
  // At once, without a camera call: a write that had been queued and then given up on
  // would be answered as one whose outcome is unknown.
  for (const { name, answer } of hung) assert.deepEqual(answer, expected[name], name);
  for (const { name, answer } of answered) {
    // Frames queued while the camera was stopped, before it was noticed, may fill the queue
    // still (the script then waits until a frame is taken again).
    if (name === 'newFrame' && answer.description === 'Max queue capacity reached. Dropping frame') continue;
    // The camera refuses a text of 60 MB; it reads it whole before it answers anything else
    // of this process, its liveness read among them, which on a loaded machine can take
    // longer than the liveness deadline: the write is then one whose outcome is unknown.
    if (name === 'setOfflineImage of 60 MB') {
      assert.ok([`Can't set Property '1868982637'. Error: 1852797029`,
        'Camera is not responding; the outcome of the write is unknown (it may still take effect)'].includes(answer.description)
        && answer.result === false, `the camera refuses it: ${JSON.stringify(answer)}`);
    }
    else assert.equal(answer.result, true, `${name}: ${answer.description}`);
  }
});

// The camera stops for longer than the platform waits for an answer while an application
// streams from it: the poll that timed out says nothing about the camera's clients, and
// a camera that comes back with them is not reported as having stopped. The platform's
// wait (30 s) is shortened for this script's process to PLATFORM_WAIT_MS, the stand-in's
// setting; the video application waits as the platform does.
const PLATFORM_WAIT_MS = 2000;
test('a camera back from a stop longer than the platform waits, with its clients, is not reported as stopped', async () => {
  const run = await runScript(`${PRELUDE}
(async () => {
  const events = [];
  const camera = await connected(events);
  const app = viewer(120);
  await waitFor(() => runningOf(events).includes(true), 'running true');
  await stopExtension();
  // The test holds the camera stopped twice the platform's wait and a second more,
  // without calls of its own: a poll that came within the 0.8 s before the camera was
  // found not to answer (polls stop then) waited for the camera, and a part of it timed
  // out; so did the liveness probes.
  await sleep(${2 * PLATFORM_WAIT_MS + 1000});
  extension.kill('SIGCONT');
  // The call waits behind the poll that timed out: once it answers, whatever that poll
  // raised has been queued for this thread, and is delivered as the event loop turns.
  await waitFor(() => camera.getConnectedClients().count > 0, 'the camera back with its client');
  await delivered();
  const during = runningOf(events);
  app.kill('SIGTERM');
  await app.ended;
  await waitFor(() => runningOf(events).at(-1) === false, 'running false');
  finish({ during, after: runningOf(events) });
})();`, { ...env, PELLIX_CAMERA_REQUEST_TIMEOUT_MS: String(PLATFORM_WAIT_MS) });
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
${CHILD_LAST_WORKER}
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
  }
  // A last worker's call is answered once the camera has answered every request sent
  // before it: the calls left running have been let go (the main thread still never
  // loads the addon).
  await lastWorkerAnswered();
  const fs = require('node:fs');
  const addon = fs.realpathSync(process.env.OCULET_ADDON);
  const mapped = fs.readFileSync('/proc/self/maps', 'utf8').split('\\n').some((line) => line.endsWith(' ' + addon));
  console.log(JSON.stringify({ answers, mapped }));
  process.exit(0);
})();`, env);
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(finished(run), { answers: Array(4).fill('Camera is not responding'), mapped: true });
  assert.doesNotMatch(run.stdout, /exception in call back/, 'no callback threw');
});

// A node script of the test's own (by default the prelude and the camera above), in a
// process group of its own, whose standard input the test writes and whose output it
// watches as it comes; killed with what it started should it still run after limitMs.
function startScript(body, prelude = PRELUDE, limitMs = 120000) {
  const child = spawn(process.execPath, ['-e', `${prelude}${body}`], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, OCULET_ADDON: addonPath('oculet'), ...env },
    detached: true,
  });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { output.stdout += d; });
  child.stderr.on('data', (d) => { output.stderr += d; });
  const limit = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, limitMs);
  const closed = new Promise((resolve) => child.on('close', (code, signal) => {
    clearTimeout(limit);
    resolve({ code, signal, ...output });
  }));
  return { child, output, closed };
}

// The camera ends the connection of a client that did not answer its request for a buffer
// in 5 s: here this process, which feeds the camera and is stopped (SIGSTOP) by the test
// until the camera has let it go, while an application streams throughout. Continued, the
// object connects again by itself: nobody is told that the camera stopped, the client
// count answers again, and frames reach the application again, pixel for pixel.
test('the camera ends the connection of a process it took for dead: the object connects again by itself', async () => {
  const script = startScript(`
(async () => {
  const events = [];
  const camera = await connected(events);
  if (!camera.initCameraInput({ width: W, height: H }).result) throw new Error('no input');
  const app = viewer(120);
  const frame = bgraFrame(5);
  const feeding = setInterval(() => camera.newFrame(frame), 15);
  await waitFor(() => runningOf(events).includes(true), 'running true');
  console.log('streaming');  // the test stops this process now, and continues it later
  await new Promise((resolve) => process.stdin.once('data', resolve));
  clearInterval(feeding);
  await waitFor(() => camera.getConnectedClients().result, 'the client count to answer again');
  const clients = camera.getConnectedClients();
  const raw = path.join(process.env.SCRATCH, 'connected-again.raw');
  const again = bgraFrame(6);
  const refused = await pushWhile(camera, again, viewer(1, raw).ended);
  app.kill('SIGTERM');
  await app.ended;
  await waitFor(() => runningOf(events).at(-1) === false, 'running false');
  finish({ running: runningOf(events), clients, refused, same: fs.readFileSync(raw).equals(Buffer.from(again.data)) });
})();`);
  const { child, output } = script;
  await waitFor(() => output.stdout.includes('streaming\n') || child.exitCode !== null, 'the script to stream');
  assert.equal(child.exitCode, null, output.stderr);
  process.kill(child.pid, 'SIGSTOP');
  const letGo = new RegExp(`client ${child.pid} did not answer`);
  try {
    await waitFor(() => letGo.test(output.stderr), 'the camera to let the stopped process go', 60000);
  } finally {
    process.kill(child.pid, 'SIGCONT');
  }
  child.stdin.end('go\n');
  const run = await script.closed;
  assert.equal(run.code, 0, run.stderr);
  const { running, clients, refused, same } = finished(run);
  assert.deepEqual(running, [true, false], 'told only when the application left');
  assert.equal(clients.result, true, clients.description);
  assert.ok(clients.count >= 1, 'the application still streams');
  assert.deepEqual(refused, []);
  assert.equal(same, true, 'the application received the frame exactly');
});

// An offline image of many megabytes is written, and the camera stops (SIGSTOP) while it
// has the write and has not answered it: the camera stand-in holds large requests at a
// gate (a FIFO its settings name) once it has read them, and a worker stops the camera as
// soon as the write waits there, then opens the gate, which the stopped camera passes
// only once it runs again. The write is given up on while the camera has it: the answer
// says that its outcome is unknown, never that it failed, and once the camera runs again
// the write takes effect.
test('a write the camera has when it stops is not answered as failed', async () => {
  // A runtime folder of its own: no other case's large write meets the gate.
  const runtime = path.join(scratch, 'gated-run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const run = await runScript(`${PRELUDE}
const { Worker } = require('node:worker_threads');
const { execFileSync } = require('node:child_process');
const { encodePNG, dataURL } = require(process.env.PICTURES);
// What the camera shows at the bottom, as an application receives it.
async function bottomRow() {
  const raw = path.join(process.env.SCRATCH, 'bottom-' + Date.now() + '.raw');
  await viewer(1, raw).ended;
  return fs.readFileSync(raw).subarray((H - 1) * W * 4, H * W * 4);
}
(async () => {
  const camera = new OculetJs();
  await connect(camera);
  if (!camera.setOfflineImage(dataURL(encodePNG(2, 1, () => [0, 255, 0, 255]))).result) throw new Error('no image');
  const image = noisePNG(2400, 2400);
  const text = dataURL(image.png);
  const gate = path.join(process.env.PELLIX_PLATFORM_RUNTIME, 'gate');
  execFileSync('mkfifo', ['-m', '600', gate]);
  const settings = path.join(process.env.PELLIX_PLATFORM_RUNTIME, 'camera', 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({ largeRequestGate: gate }), { mode: 0o600 });
  // The main thread waits in the write: a worker stops the camera.
  const stopper = new Worker(\`
    const fs = require('node:fs');
    const { parentPort, workerData: { gate, pid } } = require('node:worker_threads');
    const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
    const deadline = Date.now() + 30000;
    const until = (check, what) => {
      while (!check()) {
        if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
        pause(5);
      }
    };
    // Opens for writing once the camera waits at the gate.
    let fd = -1;
    until(() => {
      try {
        fd = fs.openSync(gate, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
        return true;
      } catch (e) {
        if (e.code !== 'ENXIO') throw e;
        return false;
      }
    }, 'the write to reach the camera');
    process.kill(pid, 'SIGSTOP');
    \${threadsStand}
    until(() => threadsStand(pid), 'every thread of the stopped camera to stand');
    fs.writeSync(fd, 'x');
    fs.closeSync(fd);
    parentPort.postMessage('stopped');\`, { eval: true, workerData: { gate, pid: extension.pid } });
  const stopped = new Promise((resolve, reject) => { stopper.once('message', resolve); stopper.once('error', reject); });
  const answer = camera.setOfflineImage(text);
  await stopped;
  await stopper.terminate();
  fs.rmSync(settings);
  extension.kill('SIGCONT');
  // Once the camera answers a call made after the write, it is done with the write.
  await waitFor(() => camera.getConnectedClients().result, 'the camera to answer again');
  const shown = (await bottomRow()).equals(image.bottomRow(W));
  finish({ answer, shown });
})();`, { ...env, PELLIX_PLATFORM_RUNTIME: runtime, PICTURES: require.resolve('../../tools/desktopapp/pictures.js') });
  assert.equal(run.code, 0, run.stderr);
  const { answer, shown } = finished(run);
  assert.deepEqual(answer, {
    result: false,
    description: 'Camera is not responding; the outcome of the write is unknown (it may still take effect)',
  });
  assert.equal(shown, true, 'the write the camera had took effect once it ran again');
});

// Processes connect while the camera is busy with another process's offline image of many
// megabytes (it decodes it for a second or more): the camera's welcome waits behind that
// work, and a connect waits for it (the platform bounds that wait) rather than answering
// "Camera is not responding". The connecting processes start at moments spread over the
// write, so that some of them connect while the camera decodes.
test('processes that connect while the camera is busy connect', async () => {
  const extension = startExtension();
  const scripts = [];
  try {
    const writer = startScript(`
(async () => {
  const camera = new OculetJs();
  await connect(camera);
  // A PNG of noise of 36 MB (3000 x 3000), near the largest image the camera takes.
  const text = 'data:image/png;base64,' + noisePNG(3000, 3000).png.toString('base64');
  console.log('ready');
  await new Promise((resolve) => process.stdin.once('data', resolve));
  console.log('writing');
  const begun = Date.now();
  const answer = camera.setOfflineImage(text);
  finish({ answer, ms: Date.now() - begun });
})();`, `${CHILD_PRELUDE}${NOISE}`);
    scripts.push(writer);
    const connectors = [0, 250, 500, 750, 1000].map((delay) => {
      const script = startScript(`
(async () => {
  const camera = new OculetJs();
  console.log('ready');
  await new Promise((resolve) => process.stdin.once('data', resolve));
  await sleep(${delay});
  finish(camera.connectToCamera('Pellix Camera'));
})();`, CHILD_PRELUDE);
      scripts.push(script);
      return script;
    });
    const ready = (script) => script.output.stdout.includes('ready\n') || script.child.exitCode !== null;
    await waitFor(() => scripts.every(ready), 'the scripts to be ready');
    writer.child.stdin.end('go\n');
    await waitFor(() => writer.output.stdout.includes('writing\n') || writer.child.exitCode !== null, 'the write');
    for (const script of connectors) script.child.stdin.end('go\n');
    const runs = await Promise.all(connectors.map((script) => script.closed));
    const wrote = await writer.closed;
    assert.equal(wrote.code, 0, wrote.stderr);
    for (const run of runs) {
      assert.equal(run.code, 0, run.stderr);
      const answer = finished(run);
      assert.equal(answer.result, true, `${answer.description} (the write took ${finished(wrote).ms} ms)`);
    }
  } finally {
    for (const script of scripts) if (script.child.exitCode === null) endProcess(script.child, script.closed);
    await extension.stop();
  }
});
