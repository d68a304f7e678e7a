'use strict';
// The corvia addon's own cost on 1280 x 720 NV12 frames: processBatch16 of
// LipSyncPipelineJs on sixteen frames and track of TrackerPipelineJs, each in
// alternation with the library's same work called directly and the scaler
// conversions the addon cannot avoid (corvia_vision_bench.node), in one process.
// The addon's own cost is the method's time less both.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELLIX_BUILD_BENCH=ON
//   cmake --build build-bench -j
//   PELLIX_BUILD_DIR=$PWD/build-bench node bench/corvia-vision/vision_cost.js
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('../../test/lib/build');
const { standIn, median, time } = require('../corvia/stand_in');

const direct = loadAddon('corvia_vision_bench');

const W = 1280;
const H = 720;
const { dir, create, close } = standIn('corvia-vision-bench');
const lipSync = create('createLipSyncPipeline', 'lipSync');
lipSync.setProperty('videoFps', 240);
const tracker = create('createTrackerPipeline', 'tracker');
fs.mkdirSync(path.join(dir, 'direct'));
const handle = direct.open(path.join(dir, 'direct'));

// The same frames as the baselines, as frame objects.
const nv12 = (data) => ({ pixelFormat: 'NV12', width: W, height: H, data, layout: [{ offset: 0, stride: W }, { offset: W * H, stride: W }] });
const frames = direct.frames(handle);
const batch = frames.batch.map(nv12);
const first = nv12(frames.first);
const next = nv12(frames.next);
// Loud audio at 8000 Hz for 900 batches at 240 video frames a second.
const samples = new Float32Array(60 * 8000).map((_, i) => (i % 2 === 0 ? 0.2 : -0.2));
const audio = { audio: { format: { format: 'f32', sampleRate: 8000, numberOfChannels: 1 }, numberOfFrames: samples.length,
  data: samples.buffer, layout: [{ offset: 0, stride: samples.byteLength }] } };

// Rounds of n calls each way until seconds have passed; microseconds per call (medians).
function measure(name, { prepare, addonCall, directCalls, conversionCalls, n, seconds = 4 }) {
  const addon = [];
  const library = [];
  const conversions = [];
  const end = Date.now() + seconds * 1000;
  for (let round = 0; Date.now() < end; round++) {
    prepare();
    const a = time(() => { for (let i = 0; i < n; i++) addonCall(); }) / n;
    const d = directCalls(n) / n;
    const c = conversionCalls(n) / n;
    if (round < 2) continue;
    addon.push(a);
    library.push(d);
    conversions.push(c);
  }
  const a = median(addon);
  const d = median(library);
  const c = median(conversions);
  const own = a - d - c;
  console.log(`${name} (${addon.length} rounds of ${n}):`);
  console.log(`  through the addon:          ${(a / 1000).toFixed(2)} ms`);
  console.log(`  library called directly:   ${(d / 1000).toFixed(2)} ms`);
  console.log(`  scaler conversions:        ${(c / 1000).toFixed(2)} ms`);
  console.log(`  the addon's own cost:      ${(own / 1000).toFixed(3)} ms, ${((100 * own) / (d + c)).toFixed(1)}% of the library's work and the conversions`);
}

measure('processBatch16, sixteen 1280x720 NV12 frames', {
  prepare: () => {
    if (!lipSync.setNewAudio(audio).result) throw new Error('setNewAudio');
    direct.resetAudio(handle);
  },
  addonCall: () => {
    const answer = lipSync.processBatch16({ video: batch });
    if (!answer.result) throw new Error(answer.description);
  },
  directCalls: (n) => direct.batchDirect(handle, n),
  conversionCalls: (n) => direct.batchConversions(handle, n),
  n: 3,
  seconds: 15,
});
measure('track, a 64x48 target on 1280x720 NV12', {
  prepare: () => {
    if (!tracker.startTracking({ video: first, rect: { x0: 600, y0: 300, w: 64, h: 48 } }).result) throw new Error('start');
    direct.trackStart(handle);
  },
  addonCall: () => {
    const answer = tracker.track({ video: next });
    if (!answer.result || !answer.trackResult.ok) throw new Error(answer.description || 'lost');
  },
  directCalls: (n) => direct.trackDirect(handle, n),
  conversionCalls: (n) => direct.trackConversions(handle, n),
  n: 20,
});
// On 16 x 16 frames the library's work and the conversions cost next to
// nothing: the whole call is a bound on the addon's own cost per call.
const tinyFrame = () => {
  const data = new ArrayBuffer(16 * 24);
  new Uint8Array(data).fill(128);
  return { pixelFormat: 'NV12', width: 16, height: 16, data, layout: [{ offset: 0, stride: 16 }, { offset: 256, stride: 16 }] };
};
const tinyBatch = Array.from({ length: 16 }, tinyFrame);
const tiny = tinyFrame();
const perCall = (fn, n) => {
  const values = [];
  for (let round = 0; round < 25; round++) values.push(time(() => { for (let i = 0; i < n; i++) fn(); }) / n);
  return median(values.slice(5));
};
lipSync.setNewAudio(audio);
const tinyBatchCost = perCall(() => lipSync.processBatch16({ video: tinyBatch }), 50);
tracker.startTracking({ video: tiny, rect: { x0: 4, y0: 4, w: 8, h: 8 } });
const tinyTrackCost = perCall(() => tracker.track({ video: tiny }), 200);
console.log('whole calls on 16x16 NV12 frames (bounds on the addon\'s own cost per call):');
console.log(`  processBatch16 of sixteen frames: ${tinyBatchCost.toFixed(1)} us`);
console.log(`  track:                            ${tinyTrackCost.toFixed(1)} us`);
close();
