'use strict';
// processFrame in pass-through mode on 16x16 and 1280x720 NV12 and 1920x1080 I420, with the
// answer's buffer handed back in, in alternation with two baselines run in the
// same process on the same frames (neuvex_bench.node): the effects engine called
// directly (run + getOutput, no addon) and sws_scale of the frame in its own
// format. The addon's own cost per frame is processFrame less the engine's work.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELLIX_BUILD_BENCH=ON
//   cmake --build build-bench -j
//   PELLIX_BUILD_DIR=build-bench node bench/neuvex/process_frame.js
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon } = require('../../test/lib/build');

const { NeuvexJs } = loadAddon('neuvex');
const baselines = loadAddon('neuvex_bench');

function frame(pixelFormat, width, height) {
  const y = width * height;
  const data = new ArrayBuffer(y * 3 / 2);
  new Uint8Array(data).forEach((_, i, a) => { a[i] = (i * 7) & 255; });
  const layout = pixelFormat === 'NV12'
    ? [{ offset: 0, stride: width }, { offset: y, stride: width }]
    : [{ offset: 0, stride: width }, { offset: y, stride: width / 2 }, { offset: y + y / 4, stride: width / 2 }];
  return { pixelFormat, width, height, timestamp: 0, data, layout };
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// Rounds of 10 frames each way; microseconds per frame.
function measure(engine, direct, input, seconds = 4) {
  let answer = engine.processFrame(input);
  if (!answer.result) throw new Error(answer.description);
  input.dataOutput = answer.data;
  const spare = new ArrayBuffer(answer.data.byteLength);
  const rounds = { addon: [], engine: [], sws: [], own: [] };
  const end = Date.now() + seconds * 1000;
  for (let round = 0; Date.now() < end; round++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < 10; i++) {
      input.timestamp = round * 10 + i;
      answer = engine.processFrame(input);
    }
    const addon = Number(process.hrtime.bigint() - start) / 1000 / 10;
    const engineOnly = baselines.engineDirect(direct, input, spare, 10) / 10;
    const sws = baselines.swsDirect(input, spare, 10) / 10;
    if (round < 5) continue;  // warming up
    rounds.addon.push(addon);
    rounds.engine.push(engineOnly);
    rounds.sws.push(sws);
    rounds.own.push(addon - engineOnly);
  }
  if (answer.data !== input.dataOutput) throw new Error('the output buffer was not reused');
  return Object.fromEntries(Object.entries(rounds).map(([k, v]) => [k, median(v)]));
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'neuvex-bench-'));
const model = path.join(dir, 'model.json');
fs.writeFileSync(model, JSON.stringify({ segmentation: { rule: 'luma' } }));
const engine = new NeuvexJs();
for (const step of [engine.initialize('passthrough', dir), engine.loadModel(model)])
  if (!step.result) throw new Error(step.description);
engine.getAvailableDevices();
engine.openDevice();
const direct = baselines.openEngine(dir, model);

// The 16x16 frame shows the addon's fixed cost per call, with next to no pixels to move.
const inputs = [
  ['16x16 NV12', frame('NV12', 16, 16)],
  ['1280x720 NV12', frame('NV12', 1280, 720)],
  ['1920x1080 I420', frame('I420', 1920, 1080)],
];
for (const [name, input] of inputs) {
  const m = measure(engine, direct, input);
  console.log(`${name}, pass-through (medians of rounds of 10 frames):`);
  console.log(`  processFrame:                      ${m.addon.toFixed(1)} us/frame, ${(1e6 / m.addon).toFixed(0)} frames/s`);
  console.log(`  engine called directly:            ${m.engine.toFixed(1)} us/frame`);
  console.log(`  sws_scale in the frame's format:   ${m.sws.toFixed(1)} us/frame`);
  console.log(`  the addon's own cost:              ${m.own.toFixed(1)} us/frame, ` +
    `${((100 * m.own) / m.engine).toFixed(1)}% added to the engine's work, ` +
    `${((100 * m.own) / m.sws).toFixed(1)}% of a bare sws_scale copy`);
}
fs.rmSync(dir, { recursive: true, force: true });
