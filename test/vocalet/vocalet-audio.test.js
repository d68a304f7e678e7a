'use strict';
// Audio through VocaletJs to the virtual microphone, recorded back by the
// recording application from another process.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const zlib = require('node:zlib');
const { loadAddon } = require('../lib/build.js');
const { useOwnRuntime, ownMicrophones, writeDevices, sleep, waitFor, record, frame, wavSamples } = require('./helpers.js');

const runtime = useOwnRuntime(test);
writeDevices(runtime, [{ name: 'NordquillMic', format: 's16', rate: 48000, channels: 2, clients: 0 }]);
const newMicrophone = ownMicrophones(test, loadAddon('vocalet').VocaletJs);

// Publishes chunks of [frame, frames the device hears of it] about as fast as
// the device plays them, never more than half its ring ahead of what the
// recorder has heard, so that a slow machine leaves gaps of silence (which
// the recorder skips) but never overruns the ring.
async function publish(mic, recorder, chunks) {
  let sent = 0;
  for (const [f, frames] of chunks) {
    await waitFor(() => sent - recorder.heard() <= 2048, 'the device to play what was published');
    const answer = mic.newFrame(f);
    assert.strictEqual(answer.result, true, answer.description);
    sent += frames;
    await sleep(10);
  }
}

// Records what the chunks sound like; the recorder has ended when it answers.
async function recordWhilePublishing(mic, args, chunks) {
  const recorder = record(['--device', 'NordquillMic', '--skip-silence', '--timeout', '60', ...args]);
  try {
    await waitFor(() => mic.getNumOfClients().result === 1, 'the recorder to listen');
    await publish(mic, recorder, chunks);
    return await recorder.done;
  } finally {
    await recorder.end();
  }
}

test('48 kHz stereo f32 in, the 48 kHz stereo s16 device records the same audio', async () => {
  const mic = newMicrophone();
  assert.strictEqual(mic.connectToMicrophone('NordquillMic').result, true);
  assert.deepStrictEqual(mic.initMicrophoneInput({ sample_fmt: 'flt', sample_rate: 48000, channel_layout: 3 }),
    { result: true, description: '' });

  // Samples that are whole steps of 1/32768 convert to 16 bits exactly.
  const total = 24000;
  const expected = [];
  const chunks = [];
  let heardSoFar = 0;
  for (let start = 0; start < total; start += 480) {
    const f32 = new Float32Array(480 * 2);
    for (let i = 0; i < 480; i++) {
      const t = start + i;
      const left = Math.round(12000 * Math.sin(2 * Math.PI * 440 * t / 48000));
      const right = Math.round(9000 * Math.cos(2 * Math.PI * 660 * t / 48000));
      f32[2 * i] = left / 32768;
      f32[2 * i + 1] = right / 32768;
      if (left !== 0 || right !== 0) expected.push(left, right);
    }
    // No channel_layout and no channels: read as stereo.
    chunks.push([frame('flt', 48000, undefined, 480, [f32]), expected.length / 2 - heardSoFar]);
    heardSoFar = expected.length / 2;
  }
  const expectedPcm = Buffer.from(new Int16Array(expected).buffer);
  const frames = expected.length / 2;

  const wav = path.join(runtime, 'same.wav');
  const { code, report, stderr } = await recordWhilePublishing(mic, ['--frames', String(frames), '--wav', wav], chunks);
  assert.strictEqual(code, 0, stderr);
  assert.strictEqual(report.sample_fmt, 's16');
  assert.strictEqual(report.frames, frames);
  assert.strictEqual(report.lost_frames, 0);
  assert.strictEqual(report.crc32, zlib.crc32(expectedPcm).toString(16).padStart(8, '0'));
  assert.deepStrictEqual(wavSamples(wav), new Int16Array(expected));
  assert.strictEqual(mic.getNumOfClients().result, 0);
});

test('16 kHz mono s16 in is resampled to the 48 kHz stereo device', async () => {
  const mic = newMicrophone();
  assert.strictEqual(mic.connectToMicrophone('NordquillMic').result, true);
  assert.strictEqual(mic.initMicrophoneInput({ sample_fmt: 's16', sample_rate: 48000, channels: 2 }).result, true);

  // 0.5 s of a 1 kHz tone around a DC level (never silent), in 10 ms frames,
  // then one frame already in the device's format: the converter's held-back
  // samples must come out before it.
  const chunks = [];
  for (let start = 0; start < 8000; start += 160) {
    const s16 = new Int16Array(160);
    for (let i = 0; i < 160; i++) s16[i] = Math.round(12000 + 8000 * Math.sin(2 * Math.PI * 1000 * (start + i) / 16000));
    chunks.push([frame('s16', 16000, undefined, 160, [s16], { channel_layout: 4 }), 480]);  // front centre
  }
  const marker = new Int16Array(480 * 2).fill(-1234);
  chunks.push([frame('s16', 48000, 2, 480, [marker]), 480]);

  const wav = path.join(runtime, 'resampled.wav');
  const { code, stderr } = await recordWhilePublishing(mic, ['--frames', String(24000 + 480 - 20), '--wav', wav],
    chunks);
  assert.strictEqual(code, 0, stderr);

  const pcm = wavSamples(wav);
  const n = pcm.length / 2;
  let toneFrames = 0;
  while (toneFrames < n && pcm[2 * toneFrames] !== -1234) toneFrames++;
  // Three device frames for every input sample, the converter's tail included.
  assert.strictEqual(toneFrames, 24000);
  assert.ok(n - toneFrames >= 440, 'the frame in the device format follows the tone');
  for (let i = 0; i < n; i++) assert.strictEqual(pcm[2 * i], pcm[2 * i + 1], `frame ${i}: left and right differ`);

  // A clean 1 kHz tone at 48 kHz: fit DC, sine and cosine by least squares
  // away from the edges and compare what is left over.
  const from = 1000;
  const to = toneFrames - 1000;
  const w = 2 * Math.PI * 1000 / 48000;
  let dc = 0;
  for (let i = from; i < to; i++) dc += pcm[2 * i];
  dc /= to - from;
  let sin = 0;
  let cos = 0;
  for (let i = from; i < to; i++) {
    sin += (pcm[2 * i] - dc) * Math.sin(w * i);
    cos += (pcm[2 * i] - dc) * Math.cos(w * i);
  }
  sin *= 2 / (to - from);
  cos *= 2 / (to - from);
  let error = 0;
  for (let i = from; i < to; i++) error += (pcm[2 * i] - (dc + sin * Math.sin(w * i) + cos * Math.cos(w * i))) ** 2;
  const amplitude = Math.hypot(sin, cos);
  const residual = Math.sqrt(error / (to - from));
  // Mono spreads to both channels at one gain (FFmpeg's default mix), the same for DC and tone.
  const gain = dc / 12000;
  assert.ok(gain > 0.5 && gain <= 1.001, `gain ${gain}`);
  assert.ok(Math.abs(amplitude / (8000 * gain) - 1) < 0.005, `amplitude ${amplitude} for gain ${gain}`);
  assert.ok(residual < 0.002 * amplitude, `residual ${residual} of ${amplitude}`);
});

test('the recorder refuses unknown devices and bad options', () => {
  const { spawnSync } = require('node:child_process');
  const { binPath } = require('../lib/build.js');
  const cases = [
    [['--device', 'Nowhere'], 'micrecorder: no audio device named "Nowhere"'],
    [['--seconds', '0'], 'usage: micrecorder'],
    [['--frames', '1.5'], 'usage: micrecorder'],
    [['--loud'], 'usage: micrecorder'],
  ];
  for (const [args, message] of cases) {
    const run = spawnSync(binPath('micrecorder'), args, { encoding: 'utf8', timeout: 30000 });
    assert.strictEqual(run.status, 1, args.join(' '));
    assert.ok(run.stderr.includes(message), run.stderr);
  }
});
