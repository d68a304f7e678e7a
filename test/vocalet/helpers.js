'use strict';
// Shared by the virtual microphone's JavaScript tests: a runtime folder of the
// file's own, microphones each test ends, the devices file, the recording
// application, and frame builders.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { binPath } = require('../lib/build.js');

// Must run before the addon is loaded: the audio stand-in reads these.
function useOwnRuntime(test) {
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'vocalet-js-'));
  process.env.PELLIX_PLATFORM_RUNTIME = runtime;
  process.env.PELLIX_PLATFORM_ROOT = path.join(runtime, 'root');
  // Runs after the tests' own ends (ownMicrophones): no device renders into the folder any more.
  test.after(() => fs.rmSync(runtime, { recursive: true, force: true }));
  return runtime;
}

// A maker of microphones (new VocaletJs(...args)) that each test ends when it ends: a
// new connect tears the microphone's unit down first (once the last unit of a device
// is down, its render thread has ended), and a name no device has leaves it
// unconnected. So no device renders into the runtime folder between tests or once
// they are over.
function ownMicrophones(test, VocaletJs) {
  const made = [];
  test.afterEach(() => {
    for (const mic of made.splice(0)) mic.connectToMicrophone('');
  });
  return (...args) => {
    const mic = new VocaletJs(...args);
    made.push(mic);
    return mic;
  };
}

// devices: [{ name, format, rate, channels, clients }] (clients omitted: no client count property)
function writeDevices(runtime, devices) {
  let text = '';
  for (const d of devices) {
    text += `[${d.name}]\nformat = ${d.format}\nrate = ${d.rate}\nchannels = ${d.channels}\n`;
    if (d.clients !== undefined) text += `clients = ${d.clients}\n`;
  }
  const dir = path.join(runtime, 'coreaudio');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = path.join(dir, 'devices.conf');
  fs.writeFileSync(`${file}.tmp`, text, { mode: 0o600 });
  fs.renameSync(`${file}.tmp`, file);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// Starts micrecorder; heard() is how many frames it has recorded so far, done
// resolves with its exit code, JSON report and standard error, and end() ends it
// (SIGTERM, then SIGKILL after 10 s) and waits until it has.
function record(args) {
  const child = spawn(binPath('micrecorder'), ['--json', '--progress', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let heard = 0;
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => {
    err += d;
    const counts = [...String(d).matchAll(/^progress (\d+)$/gm)];
    if (counts.length) heard = Number(counts[counts.length - 1][1]);
  });
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code) => {
      let report = null;
      try { report = JSON.parse(out); } catch { /* reported below */ }
      resolve({ code, report, stdout: out, stderr: err });
    });
  });
  const end = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return done;
    child.kill('SIGTERM');
    const late = setTimeout(() => child.kill('SIGKILL'), 10000);
    try {
      return await done;
    } finally {
      clearTimeout(late);
    }
  };
  return { child, done, heard: () => heard, end };
}

// A microphone frame over one interleaved plane or one plane per channel.
function frame(sampleFmt, sampleRate, channels, samples, planes, extra = {}) {
  const bytesPerPlane = planes[0].byteLength;
  const data = new ArrayBuffer(bytesPerPlane * planes.length);
  const layout = planes.map((p, i) => {
    new Uint8Array(data, i * bytesPerPlane, bytesPerPlane).set(new Uint8Array(p.buffer, p.byteOffset, p.byteLength));
    return { offset: i * bytesPerPlane, stride: bytesPerPlane };
  });
  const format = { sample_fmt: sampleFmt, sample_rate: sampleRate, ...extra };
  if (channels !== undefined) format.channels = channels;
  return { format, layout, nb_samples: samples, data };
}

// The PCM data of a WAV file written by micrecorder (a 44-byte header).
function wavSamples(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 36, 40) !== 'data') {
    throw new Error(`${file} is not a WAV file from micrecorder`);
  }
  return new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.length));
}

module.exports = { useOwnRuntime, ownMicrophones, writeDevices, sleep, waitFor, record, frame, wavSamples };
