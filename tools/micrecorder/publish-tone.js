#!/usr/bin/env node
'use strict';
// Publishes a 440 Hz tone through VocaletJs to the virtual microphone
// "NordquillMic" while micrecorder records it from there, then prints what the
// recorder heard and whether it is exactly the tone that was published.
//
//   node tools/micrecorder/publish-tone.js [seconds]      (default 1)
//
// Finds the build through PELLIX_BUILD_DIR (default: ./build).
const path = require('node:path');
const { spawn } = require('node:child_process');

const buildDir = process.env.PELLIX_BUILD_DIR || path.resolve(__dirname, '..', '..', 'build');
const { VocaletJs } = require(path.join(buildDir, 'addons', 'vocalet.node'));
const seconds = Number(process.argv[2] || 1);
if (!(seconds > 0 && seconds <= 60)) {
  console.error('usage: publish-tone.js [seconds (0 to 60)]');
  process.exit(1);
}

const rate = 48000;
const chunk = 480;  // 10 ms
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xEDB88320 & -(crc & 1));
  }
  return (~crc >>> 0).toString(16).padStart(8, '0');
}

// One 10 ms frame of the tone, float stereo, in whole steps of 1/32768 so that
// the device's 16-bit samples are exactly these values.
function toneFrame(start, heard) {
  const samples = new Float32Array(chunk * 2);
  for (let i = 0; i < chunk; i++) {
    const value = Math.round(16384 * Math.sin(2 * Math.PI * 440 * (start + i) / rate));
    samples[2 * i] = samples[2 * i + 1] = value / 32768;
    if (value !== 0) heard.push(value, value);  // what a recorder that skips silence keeps
  }
  return {
    format: { sample_fmt: 'flt', sample_rate: rate, channel_layout: 3 },
    layout: [{ offset: 0, stride: samples.byteLength }],
    nb_samples: chunk,
    data: samples.buffer,
  };
}

async function main() {
  const mic = new VocaletJs((event, value) => console.log(`event: ${event} ${value}`));
  const connected = mic.connectToMicrophone('NordquillMic');
  if (!connected.result) throw new Error(`connectToMicrophone: ${connected.description}`);
  const init = mic.initMicrophoneInput({ sample_fmt: 'flt', sample_rate: rate, channel_layout: 3 });
  if (!init.result) throw new Error(`initMicrophoneInput: ${init.description}`);
  console.log(`VocaletJs publishes to NordquillMic (flt, ${rate} Hz, stereo)`);

  const clientsBefore = mic.getNumOfClients().result;
  const recorder = spawn(path.join(buildDir, 'bin', 'micrecorder'),
    ['--device', 'NordquillMic', '--seconds', String(seconds), '--skip-silence'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let report = '';
  recorder.stdout.on('data', (d) => { report += d; });
  const finished = new Promise((resolve) => recorder.on('close', resolve));
  for (let waited = 0; mic.getNumOfClients().result <= clientsBefore; waited += 5) {
    if (waited > 10000) throw new Error('micrecorder did not start listening');
    await sleep(5);
  }
  console.log(`clients of NordquillMic: ${mic.getNumOfClients().result}`);

  // Keep about 40 ms ahead of the device, well inside its ring of 4096 frames.
  const heard = [];
  const total = Math.ceil((seconds + 0.1) * rate / chunk) * chunk;
  const begin = Date.now();
  for (let sent = 0; sent < total; sent += chunk) {
    while ((sent - 1920) / rate * 1000 > Date.now() - begin) await sleep(2);
    const answer = mic.newFrame(toneFrame(sent, heard));
    if (!answer.result) throw new Error(`newFrame: ${answer.description}`);
  }
  console.log(`published ${(total / rate).toFixed(2)} s of a 440 Hz tone`);

  const status = await finished;
  process.stdout.write(report);
  const expected = crc32(new Uint8Array(new Int16Array(heard.slice(0, Math.round(seconds * rate) * 2)).buffer));
  const matches = report.includes(`crc32 ${expected}`);
  console.log(`expected crc32 ${expected}: ${matches ? 'the recording is the published tone' : 'MISMATCH'}`);
  return status === 0 && matches ? 0 : 1;
}

main().then((code) => { process.exitCode = code; }, (error) => { console.error(error.message); process.exitCode = 1; });
