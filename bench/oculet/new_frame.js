'use strict';
// OculetJs.newFrame from JavaScript into the camera extension running as its own
// process, each case in alternation with its baseline in the same loop and process
// (oculet_bench.node), so that every ratio holds on a loaded machine:
//   BGRA and NV12 pass-through    beside a memcpy of the same bytes
//   I420 -> NV12, RGBA -> BGRA    beside sws_scale of the same conversion alone
//   16x16 frames                  beside an addon call that does nothing
// at 1280x720 and 1920x1080 (the camera input started at the frame's size). A round is
// one frame, as an application sends them (eight of the small ones, for the clock's sake),
// then an untimed pause in which the extension takes what was queued, as it does between
// frames at 30 a second; so the pixel buffers come back to their pool as they do then.
// A frame dropped at a full sink queue would cost less than one taken: a round with a
// drop is not counted.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELLIX_BUILD_BENCH=ON
//   cmake --build build-bench -j
//   PELLIX_BUILD_DIR=build-bench node bench/oculet/new_frame.js [seconds per case]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

// The camera stand-in reads its folders and the sink queue's capacity when the addon
// first connects: set before anything is loaded.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-new-frame-'));
process.env.PELLIX_PLATFORM_RUNTIME = path.join(scratch, 'run');
process.env.PELLIX_PLATFORM_ROOT = path.join(scratch, 'root');
process.env.PELLIX_CAMERA_SINK_QUEUE_CAPACITY = '8';  // a batch of eight small frames fits

const { buildDir, loadAddon } = require('../../test/lib/build');

const { OculetJs } = loadAddon('oculet');
const baselines = loadAddon('oculet_bench');
const EXTENSION = path.join(buildDir, 'bundles', 'com.nordquill.oculet.extension.systemextension', 'Contents', 'MacOS',
  'com.nordquill.oculet.extension');
const seconds = Number(process.argv[2] || 3);

// A frame object of the format, planes one after another, rows without padding.
function frame(pixelFormat, width, height) {
  const cw = width / 2;
  const ch = height / 2;
  const planes = {
    BGRA: [[width * 4, height]],
    RGBA: [[width * 4, height]],
    NV12: [[width, height], [width, ch]],
    I420: [[width, height], [cw, ch], [cw, ch]],
  }[pixelFormat];
  const layout = [];
  let offset = 0;
  for (const [stride, rows] of planes) {
    layout.push({ offset, stride });
    offset += stride * rows;
  }
  const data = new ArrayBuffer(offset);
  const bytes = new Uint8Array(data);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 12)) & 255;
  return { pixelFormat, width, height, data, layout };
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const now = () => process.hrtime.bigint();
const micros = (from, to) => Number(to - from) / 1000;
// Busy: a timer's sleep would let the processor clock down between rounds.
function pause(us) {
  const until = now() + BigInt(Math.round(us * 1000));
  while (now() < until);
}

// Rounds of `batch` newFrame calls and `batch` baseline calls, which goes first
// alternating; microseconds per call (medians), and the median of the rounds' ratios.
function measure(camera, input, baseline, batch) {
  const rounds = { newFrame: [], baseline: [], ratio: [] };
  let dropped = 0;
  const end = Date.now() + seconds * 1000;
  for (let round = 0; Date.now() < end; round++) {
    let ok = true;
    const timeNewFrame = () => {
      const start = now();
      for (let i = 0; i < batch; i++) ok = camera.newFrame(input).result && ok;
      return micros(start, now()) / batch;
    };
    const timeBaseline = () => {
      const start = now();
      for (let i = 0; i < batch; i++) baseline();
      return micros(start, now()) / batch;
    };
    let a;
    let b;
    if (round & 1) {
      b = timeBaseline();
      a = timeNewFrame();
    } else {
      a = timeNewFrame();
      b = timeBaseline();
    }
    pause(3000);  // the extension takes what was queued
    if (!ok) {
      const answer = camera.newFrame(input);
      if (!answer.result && answer.description !== 'Max queue capacity reached. Dropping frame')
        throw new Error(answer.description);
      dropped++;
      pause(20000);
      continue;
    }
    if (round < 5) continue;  // warming up
    rounds.newFrame.push(a);
    rounds.baseline.push(b);
    rounds.ratio.push(a / b);
  }
  if (rounds.ratio.length === 0) throw new Error('no round without a dropped frame');
  return { newFrame: median(rounds.newFrame), baseline: median(rounds.baseline), ratio: median(rounds.ratio), dropped };
}

async function main() {
  const extension = spawn(EXTENSION, [], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => extension.on('exit', resolve));
  const camera = new OculetJs();
  try {
    for (const deadline = Date.now() + 20000; !camera.connectToCamera('Pellix Camera').result;) {
      if (Date.now() > deadline) throw new Error('the camera did not appear');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const cases = [];
    for (const [width, height] of [[1280, 720], [1920, 1080]]) {
      const size = `${width}x${height}`;
      for (const format of ['BGRA', 'NV12']) {
        const input = frame(format, width, height);
        const copy = new ArrayBuffer(input.data.byteLength);
        cases.push([`${format} pass-through ${size}`, 'memcpy', input, () => baselines.copy(input.data, copy), 1]);
      }
      for (const [format, target] of [['I420', 'NV12'], ['RGBA', 'BGRA']]) {
        const input = frame(format, width, height);
        const scaler = baselines.scaler(input, target);
        cases.push([`${format} -> ${target} ${size}`, 'sws_scale', input, () => baselines.scale(scaler), 1]);
      }
    }
    for (const format of ['NV12', 'BGRA']) {
      const input = frame(format, 16, 16);
      cases.push([`${format} 16x16`, 'empty call', input, () => baselines.empty(input), 8]);
    }

    console.log(`newFrame into the camera extension's process, ${seconds} s a case (medians of rounds)`);
    console.log('case                        newFrame us   baseline us   baseline     ratio');
    let inputSize = '';
    for (const [name, what, input, baseline, batch] of cases) {
      const size = `${input.width}x${input.height}`;
      if (size !== inputSize) {
        const answer = camera.initCameraInput({ width: input.width, height: input.height });
        if (!answer.result) throw new Error(answer.description);
        inputSize = size;
      }
      const first = camera.newFrame(input);
      if (!first.result) throw new Error(`${name}: ${first.description}`);
      const m = measure(camera, input, baseline, batch);
      console.log(`${name.padEnd(28)}${m.newFrame.toFixed(2).padStart(11)}   ${m.baseline.toFixed(2).padStart(11)}   ` +
        `${what.padEnd(11)}${m.ratio.toFixed(2).padStart(6)}x${m.dropped ? `   (${m.dropped} rounds with a drop)` : ''}`);
    }
  } finally {
    extension.kill('SIGTERM');
    await exited;
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  process.exit(0);  // the camera's polling keeps the loop alive
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
