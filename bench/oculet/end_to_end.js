'use strict';
// JavaScript newFrame at a steady 30 fps to the video application's receipt: frames
// per second received, latency (mean and 95th percentile, from the frame's host-clock
// stamp at enqueue to its receipt) and frames dropped at a full sink queue, for each
// capacity of the sink queue in the writer's process (the platform stand-in's setting).
//
//   node bench/oculet/end_to_end.js [seconds] [capacities...]     (needs build/)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { buildDir, binPath, addonPath } = require('../../test/lib/build.js');

const EXTENSION = path.join(buildDir, 'bundles', 'com.nordquill.oculet.extension.systemextension', 'Contents', 'MacOS',
  'com.nordquill.oculet.extension');
const seconds = Number(process.argv[2] || 10);
const capacities = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [1, 2, 3, 4];

// The writer: OculetJs pushing 1280x720 BGRA frames on a 30 fps schedule (absolute
// deadlines, so that timer jitter does not change the rate) while the viewer watches.
const WRITER = `
const { spawn } = require('node:child_process');
const { OculetJs } = require(process.env.OCULET_ADDON);
const camera = new OculetJs();
const W = 1280, H = 720;
const frame = { pixelFormat: 'BGRA', width: W, height: H, data: new ArrayBuffer(W * H * 4), layout: [{ offset: 0, stride: W * 4 }] };
new Uint8Array(frame.data).fill(128);
(async () => {
  for (const deadline = Date.now() + 20000; !camera.connectToCamera('Pellix Camera').result;) {
    if (Date.now() > deadline) throw new Error('no camera');
    await new Promise((r) => setTimeout(r, 20));
  }
  camera.initCameraInput({ width: W, height: H });
  const viewer = spawn(process.env.VIDEOAPP, ['--json', '--wait', '10', '--seconds', process.env.SECONDS], { stdio: ['ignore', 'pipe', 'inherit'] });
  let report = '';
  viewer.stdout.on('data', (d) => { report += d; });
  const done = new Promise((r) => viewer.on('exit', r));
  // Start writing once the viewer streams.
  for (let i = 0; i < 500 && camera.getConnectedClients().count === 0; i++) await new Promise((r) => setTimeout(r, 10));
  let sent = 0, dropped = 0, calls = 0, callTime = 0, finished = false;
  const reasons = {};
  done.then(() => { finished = true; });
  const start = performance.now();
  for (let n = 0; !finished; n++) {
    const wait = start + (n * 1000) / 30 - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    if (finished) break;
    const t = performance.now();
    const a = camera.newFrame(frame);
    callTime += performance.now() - t;
    calls++;
    if (a.result) sent++; else { dropped++; reasons[a.description] = (reasons[a.description] || 0) + 1; }
  }
  await done;
  console.log(JSON.stringify({ sent, dropped, reasons, newFrameMs: callTime / calls, viewer: JSON.parse(report) }));
  process.exit(0);
})();`;

function run(capacity) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-bench-'));
  const env = { ...process.env, PELLIX_PLATFORM_RUNTIME: path.join(scratch, 'run'), PELLIX_PLATFORM_ROOT: path.join(scratch, 'root') };
  const extension = spawn(EXTENSION, [], { env, stdio: 'ignore' });
  const writer = spawn(process.execPath, ['-e', WRITER], {
    env: { ...env, OCULET_ADDON: addonPath('oculet'), VIDEOAPP: binPath('videoapp'), SECONDS: String(seconds),
      PELLIX_CAMERA_SINK_QUEUE_CAPACITY: String(capacity) },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  writer.stdout.on('data', (d) => { out += d; });
  return new Promise((resolve, reject) => {
    writer.on('exit', (code) => {
      extension.kill('SIGTERM');
      fs.rmSync(scratch, { recursive: true, force: true });
      if (code !== 0) return reject(new Error(`writer exited ${code}`));
      resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

(async () => {
  console.log(`newFrame at 30 fps for ${seconds} s, 1280x720 BGRA, to the video application`);
  console.log('capacity  sent  dropped  dropped%  received  fps    latency mean  p95      newFrame');
  for (const capacity of capacities) {
    const r = await run(capacity);
    const offered = r.sent + r.dropped;
    console.log(`${String(capacity).padEnd(10)}${String(r.sent).padEnd(6)}${String(r.dropped).padEnd(9)}` +
      `${((100 * r.dropped) / offered).toFixed(2).padEnd(10)}${String(r.viewer.frames).padEnd(10)}` +
      `${r.viewer.fps.toFixed(2).padEnd(7)}${`${r.viewer.meanLatencyMs.toFixed(2)} ms`.padEnd(14)}` +
      `${`${r.viewer.p95LatencyMs.toFixed(2)} ms`.padEnd(9)}${r.newFrameMs.toFixed(3)} ms`);
    for (const [reason, count] of Object.entries(r.reasons)) console.log(`          ${count} x ${reason}`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
