'use strict';
// Shared by the camera bridge's JavaScript tests: a runtime folder of the file's own,
// the camera extension and the video application as processes, frame builders, and
// child scripts for what must run in a process of its own.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { binPath, buildDir, addonPath } = require('../lib/build.js');

const EXTENSION = path.join(buildDir, 'bundles', 'com.nordquill.oculet.extension.systemextension', 'Contents', 'MacOS',
  'com.nordquill.oculet.extension');

// Must run before the addon connects: the camera stand-in reads these.
function useOwnRuntime(test) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-js-'));
  process.env.PELLIX_PLATFORM_RUNTIME = path.join(scratch, 'run');
  process.env.PELLIX_PLATFORM_ROOT = path.join(scratch, 'root');
  test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  return scratch;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// How long a process asked to end (SIGTERM) has before it is killed (SIGKILL).
const GRACE_MS = 10000;

// Ends child: SIGTERM (and SIGCONT, should it be stopped), then SIGKILL after the grace
// period; resolves with its exit code or signal once it has ended.
function endProcess(child, exited) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    child.kill('SIGCONT');
  }
  const kill = setTimeout(() => child.kill('SIGKILL'), GRACE_MS);
  return exited.finally(() => clearTimeout(kill));
}

// The camera extension as its own process; stop() ends it and waits.
function startExtension() {
  const child = spawn(EXTENSION, [], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return { child, exited, stop: () => endProcess(child, exited) };
}

// Connects camera (an OculetJs) to "Pellix Camera" once the extension has published it.
async function connect(camera) {
  let last;
  await waitFor(() => {
    last = camera.connectToCamera('Pellix Camera');
    return last.result;
  }, `the camera (${last && last.description})`);
  return last;
}

// Runs the video application; resolves with its JSON report (and exit code). It ends by
// itself (it waits at most 20 s for the camera, then receives for its time or count); one
// that has not ended after limitMs is killed and the promise rejected.
function videoApp(args, limitMs = 120000) {
  const child = spawn(binPath('videoapp'), ['--json', '--wait', '20', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const limit = setTimeout(() => child.kill('SIGKILL'), limitMs);
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(limit);
      if (signal) return reject(new Error(`videoapp ended by ${signal} (killed when still running after ${limitMs} ms): ${err}`));
      if (code !== 0) return reject(new Error(`videoapp exited ${code}: ${err}`));
      resolve(JSON.parse(out));
    });
  });
}

// Pushes the frame into the camera every 15 ms until the promise settles; answers its result.
async function pushWhile(camera, frame, promise) {
  const answers = [];
  const timer = setInterval(() => answers.push(camera.newFrame(frame)), 15);
  try {
    return await promise;
  } finally {
    clearInterval(timer);
    const refused = answers.filter((a) => !a.result && a.description !== 'Max queue capacity reached. Dropping frame');
    if (refused.length) throw new Error(`newFrame refused the frame: ${refused[0].description}`);
  }
}

// ---- frames --------------------------------------------------------------------------------------

// A frame object over one ArrayBuffer holding the planes one after another.
function frameOf(pixelFormat, width, height, planes, extra = {}) {
  const total = planes.reduce((n, p) => n + p.bytes.length, 0);
  const data = new ArrayBuffer(total);
  const bytes = new Uint8Array(data);
  const layout = [];
  let offset = 0;
  for (const p of planes) {
    bytes.set(p.bytes, offset);
    layout.push({ offset, stride: p.stride });
    offset += p.bytes.length;
  }
  return { pixelFormat, width, height, data, layout, ...extra };
}

// A plane of rows x stride bytes whose visible bytes follow value(x, y); padding is 0xEE.
function plane(rowBytes, rows, stride, value) {
  const bytes = new Uint8Array(stride * rows).fill(0xee);
  for (let y = 0; y < rows; y++) for (let x = 0; x < rowBytes; x++) bytes[y * stride + x] = value(x, y) & 0xff;
  return { bytes, stride, rowBytes, rows };
}

// The visible bytes of planes, rows without padding, one plane after the other.
function visible(...planes) {
  const out = [];
  for (const p of planes) for (let y = 0; y < p.rows; y++) out.push(p.bytes.subarray(y * p.stride, y * p.stride + p.rowBytes));
  return Buffer.concat(out.map((b) => Buffer.from(b)));
}

// Runs a script in a node process of its own (node's own switches in nodeArgs), in a
// process group of its own; resolves with code, signal and output. The script ends
// itself; one still running after limitMs is killed with what it started (its answer then
// says so in stderr).
function runScript(source, env = {}, nodeArgs = [], limitMs = 180000) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [...nodeArgs, '-e', source], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, OCULET_ADDON: addonPath('oculet'), ...env },
      detached: true,
    });
    let stdout = '';
    let stderr = '';
    let killed = false;
    const limit = setTimeout(() => {
      killed = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { child.kill('SIGKILL'); }
    }, limitMs);
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(limit);
      if (killed) stderr += `\n(the script was killed: still running after ${limitMs} ms)`;
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// The start of a child script (runScript) that drives OculetJs objects and ends itself:
// the class, waits, a connect that waits for the camera, delivered() and finish(value),
// which prints value as the last line and ends the process.
const CHILD_PRELUDE = `'use strict';
const { spawn } = require('node:child_process');
const { OculetJs } = require(process.env.OCULET_ADDON);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(check, what) {
  const deadline = Date.now() + 30000;
  while (!check()) { if (Date.now() > deadline) throw new Error('timed out waiting for ' + what); await sleep(20); }
}
async function connect(camera) {
  await waitFor(() => camera.connectToCamera('Pellix Camera').result, 'the camera');
}
// Events raised before a camera call that has returned were queued for this thread before
// it returned: they are delivered when the event loop next turns.
const delivered = () => new Promise((r) => setImmediate(r));
const finish = (value) => { console.log(JSON.stringify(value)); process.exit(0); };
process.on('unhandledRejection', (e) => { console.error(e); process.exit(3); });
`;

// The camera extension as a process of a child script (EXTENSION in its environment;
// needs spawn): `extension`, started at once, killed when the script ends, and started
// again by restartExtension() after a kill.
const CHILD_EXTENSION = `
function startExtension() {
  const child = spawn(process.env.EXTENSION, [], { stdio: ['ignore', 'ignore', 'inherit'] });
  child.ended = new Promise((r) => child.on('exit', r));
  return child;
}
let extension = startExtension();
process.on('exit', () => extension.kill('SIGKILL'));
async function restartExtension() {
  extension.kill('SIGKILL');
  await extension.ended;
  extension = startExtension();
}
`;

// For a child script whose main thread never loads the addon (needs Worker): resolves once
// a last worker's call is answered, that is once the camera has answered every request
// sent before it, so that what earlier workers left running has been let go; rejects
// with "the camera never answered" after 30 s.
const CHILD_LAST_WORKER = `
async function lastWorkerAnswered() {
  const last = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const { OculetJs } = require(process.env.OCULET_ADDON);
    const camera = new OculetJs();
    const deadline = Date.now() + 30000;
    const loop = () => {
      if (camera.connectToCamera('Pellix Camera').result && camera.getConnectedClients().result) return parentPort.postMessage('answered');
      if (Date.now() > deadline) throw new Error('the camera never answered');
      setTimeout(loop, 20);
    };
    loop();\`, { eval: true });
  await new Promise((resolve, reject) => { last.once('message', resolve); last.once('error', reject); });
  await last.terminate();
}
`;

// The start of a child script that sends frames at once: `camera`, connected (it waits
// up to 30 s for the camera, synchronously) with its input started at 64x48.
const CHILD_CONNECTED_INPUT = `
const { OculetJs } = require(process.env.OCULET_ADDON);
const camera = new OculetJs();
const deadline = Date.now() + 30000;
while (!camera.connectToCamera('Pellix Camera').result) {
  if (Date.now() > deadline) throw new Error('no camera');
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
}
if (!camera.initCameraInput({ width: 64, height: 48 }).result) throw new Error('no input');
`;

// What a child script passed to finish().
function finished(run) {
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

// A stand-in Lensward: the bundle at dir with an executable that records its arguments
// and ends as the shell line says.
function makeLensward(dir, version, ending, argsFile) {
  fs.mkdirSync(path.join(dir, 'Contents', 'MacOS'), { recursive: true, mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'Contents', 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Lensward</string>
<key>CFBundleVersion</key><string>${version}</string>
</dict></plist>
`, { mode: 0o644 });
  const exe = path.join(dir, 'Contents', 'MacOS', 'Lensward');
  fs.writeFileSync(exe, `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\n${ending}\n`, { mode: 0o755 });
}

module.exports = {
  EXTENSION, useOwnRuntime, sleep, waitFor, endProcess, startExtension, connect, videoApp, pushWhile,
  frameOf, plane, visible, runScript, CHILD_PRELUDE, CHILD_CONNECTED_INPUT, CHILD_EXTENSION, CHILD_LAST_WORKER, finished, makeLensward, spawnSync,
};
