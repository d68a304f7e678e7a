#!/usr/bin/env node
'use strict';
// Publishes a 440 Hz tone through VocaletJs to the virtual microphone
// "NordquillMic" while micrecorder records it from there, then prints what the
// recorder heard and whether it is exactly the tone that was published.
//
// The tone is published as the device plays it, never more than three quarters of
// the microphone's ring ahead of what the recorder has heard (more would overwrite
// what the device has not played yet). A process that gets no processor for a
// while lets the device run dry: it then plays silence, which the recorder leaves
// out (--skip-silence), so the recording is the tone all the same; the report
// says how much silence came between the tone's frames.
//
//   node tools/micrecorder/publish-tone.js [seconds]      (default 1)
//
// Finds the build through PELLIX_BUILD_DIR (default: ./build).
const path = require('node:path');
const { AHEAD, startRecorder, untilListening, untilHeard, silenceLeftOut } = require('./recording');

const buildDir = process.env.PELLIX_BUILD_DIR || path.resolve(__dirname, '..', '..', 'build');
const { VocaletJs } = require(path.join(buildDir, 'addons', 'vocalet.node'));
const seconds = Number(process.argv[2] || 1);
if (!(seconds > 0 && seconds <= 60)) {
  console.error('usage: publish-tone.js [seconds (0 to 60)]');
  process.exit(1);
}

const rate = 48000;
const chunk = 480;  // 10 ms

function crc32(bytes) {
  let crc = ~0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xEDB88320 & -(crc & 1));
  }
  return (~crc >>> 0).toString(16).padStart(8, '0');
}

// One 10 ms frame of the tone, float stereo, in whole steps of 1/32768 so that
// the device's 16-bit samples are exactly these values. heard gets what a
// recorder that skips silence keeps of it, and sounding the numbers (from the
// tone's start) of those frames.
function toneFrame(start, heard, sounding) {
  const samples = new Float32Array(chunk * 2);
  for (let i = 0; i < chunk; i++) {
    const value = Math.round(16384 * Math.sin(2 * Math.PI * 440 * (start + i) / rate));
    samples[2 * i] = samples[2 * i + 1] = value / 32768;
    if (value === 0) continue;
    heard.push(value, value);
    sounding.push(start + i);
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
  // The recorder keeps the tone's first `seconds` of sound, from its first sound on,
  // whatever silence the device plays before or between; it gives up at the timeout.
  const target = Math.round(seconds * rate);
  const recorder = startRecorder(path.join(buildDir, 'bin', 'micrecorder'), target,
    { timeoutSeconds: seconds + 120 });
  await untilListening(mic, clientsBefore);
  console.log(`clients of NordquillMic: ${mic.getNumOfClients().result}`);

  // Frames of sound published (the silent ones the recorder leaves out do not count);
  // a frame goes once the recorder has heard all but AHEAD frames of what went before.
  const heard = [];
  const sounding = [];
  const total = Math.ceil((seconds + 0.1) * rate / chunk) * chunk;  // the tone's silent frames left out
  let sent = 0;
  for (let start = 0; start < total && !recorder.ended(); start += chunk) {
    await untilHeard(recorder, sent, AHEAD, 'tone');
    if (recorder.ended()) break;
    const answer = mic.newFrame(toneFrame(start, heard, sounding));
    if (!answer.result) throw new Error(`newFrame: ${answer.description}`);
    sent = heard.length / 2;
  }
  console.log(`published ${(sent / rate).toFixed(2)} s of a 440 Hz tone`);

  const { status, report } = await recorder.finished;
  process.stdout.write(report);
  const expected = crc32(new Uint8Array(new Int16Array(heard.slice(0, target * 2)).buffer));
  const matches = report.includes(`crc32 ${expected}`);
  console.log(`expected crc32 ${expected}: ${matches ? 'the recording is the published tone' : 'MISMATCH'}`);
  // Silence the recorder left out between the tone's frames beyond the tone's own: the
  // device ran dry (the publisher got no processor in time), and played silence.
  const within = silenceLeftOut(report);
  const kept = sounding.slice(0, target);
  const own = kept.length ? kept[kept.length - 1] - kept[0] + 1 - kept.length : 0;  // the tone's silent frames
  const dry = within - own;
  if (within) console.log(`of the silent frames left out, ${own} are the tone's own (where it crosses zero)`);
  if (dry > 0) {
    console.log(`the device ran dry: ${(dry / rate * 1000).toFixed(0)} ms of silence played between the tone's frames ` +
      '(left out of the recording)');
  }
  return status === 0 && matches ? 0 : 1;
}

main().then((code) => { process.exitCode = code; }, (error) => { console.error(error.message); process.exitCode = 1; });
