'use strict';
// The main job: a walk through the native paths on the embedded defaults.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadAddon, buildDir, binPath, root } = require('../test/lib/build');
const { startCameraService } = require('./demo-lensward');
const { speechDemo } = require('./demo-speech');
const { peripheryDemo } = require('./demo-periphery');

// The platform stand-ins keep their state in folders of the demo's own. The demo runs in
// a child process, and this one removes the folders once the child has ended: until its
// end, the child's own threads (the virtual microphone's device renders into its capture
// files) may still write there.
function runInChild() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pellix-demo-'));
  const ran = spawnSync(process.execPath, [__filename], {
    stdio: 'inherit', env: { ...process.env, PELLIX_DEMO_SCRATCH: folder }, timeout: 900000,
  });
  fs.rmSync(folder, { recursive: true, force: true });
  if (ran.error) console.error(`demo failed: ${ran.error.message}`);
  else if (ran.signal) console.error(`demo failed: ended by ${ran.signal}`);
  process.exit(ran.status ?? 1);
}
const scratch = process.env.PELLIX_DEMO_SCRATCH || runInChild();
process.env.PELLIX_PLATFORM_RUNTIME = path.join(scratch, 'runtime');
process.env.PELLIX_PLATFORM_ROOT = path.join(scratch, 'root');

function step(title) {
  console.log(`\n== ${title}`);
}

// Frame objects: a 640x360 I420 test picture read in place, converted to BGRA and NV12.
function frameDemo() {
  step('frame objects: read an I420 picture in place and convert it');
  const foundation = loadAddon('foundation_test');
  const W = 640;
  const H = 360;
  const y = W * H;
  const c = y / 4;
  const data = new ArrayBuffer(y + 2 * c);
  const bytes = new Uint8Array(data);
  for (let row = 0; row < H; row++) bytes.fill(16 + Math.round((219 * row) / (H - 1)), row * W, (row + 1) * W);
  bytes.fill(128, y);
  const frame = {
    pixelFormat: 'I420', width: W, height: H, timestamp: 1000, fullRange: false, data,
    layout: [{ offset: 0, stride: W }, { offset: y, stride: W / 2 }, { offset: y + c, stride: W / 2 }],
  };
  const read = foundation.readFrame(frame, false);
  console.log(`read ${read.width}x${read.height} ${read.format}, ${read.planes.length} planes over ${read.size} bytes, no pixel copied`);
  const converter = new foundation.FrameConverter();
  for (const target of ['BGRA', 'NV12']) {
    const r = converter.convert(frame, target, true);
    if (!r.result) throw new Error(r.description);
    const out = new Uint8Array(r.frame.data);
    const last = (H - 1) * r.frame.layout[0].stride;
    console.log(`converted to ${r.frame.pixelFormat}: ${out.length} bytes, top-left ${Array.from(out.slice(0, 4))}, bottom-left ${Array.from(out.slice(last, last + 4))}`);
  }
}

// Audio objects: 10 ms of 48 kHz stereo float resampled to 16 kHz mono s16.
function audioDemo() {
  step('audio objects: 48 kHz stereo f32 to 16 kHz mono s16');
  const foundation = loadAddon('foundation_test');
  const frames = 480;
  const data = new ArrayBuffer(frames * 2 * 4);
  const samples = new Float32Array(data);
  for (let i = 0; i < frames; i++) samples[2 * i] = samples[2 * i + 1] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48000);
  const r = new foundation.AudioConverter().convert(
    { format: { format: 'f32', sampleRate: 48000, numberOfChannels: 2 }, numberOfFrames: frames, data, layout: [{ offset: 0, stride: data.byteLength }] },
    { format: 's16', sampleRate: 16000, numberOfChannels: 1 });
  if (!r.result) throw new Error(r.description);
  const out = new Int16Array(r.audio.data, 0, r.audio.numberOfFrames);
  const peak = out.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
  console.log(`resampled ${frames} frames to ${r.audio.numberOfFrames} (${r.audio.format.format}, ${r.audio.format.sampleRate} Hz, ${r.audio.format.numberOfChannels} channel), peak ${peak}`);
}

// The camera: the extension, activated through the camera service, runs as its own
// process; a video application finds "Pellix Camera" and receives its offline frames.
function cameraDemo() {
  step('camera: a video application watching the extension');
  const png = path.join(buildDir, 'demo', 'camera-frame.png');
  fs.mkdirSync(path.dirname(png), { recursive: true });
  const viewer = spawnSync(binPath('videoapp'), ['--wait', '10', '--seconds', '1', '--png', png],
    { encoding: 'utf8', timeout: 120000 });
  process.stdout.write(viewer.stdout);
  if (viewer.status !== 0) throw new Error(`videoapp failed: ${viewer.error ? viewer.error.message : viewer.stderr}`);
}

// The camera bridge: a program playing the desktop application connects to the camera
// with OculetJs, sets an offline image, pushes a moving picture blurred by NeuvexJs while
// a video application watches, and writes the pictures and the effects modes' outputs.
function bridgeDemo() {
  step('camera bridge: OculetJs feeds the camera, a video application watches');
  const app = spawnSync(process.execPath, [path.join(root, 'tools', 'desktopapp', 'desktopapp.js'),
    '--out', path.join(buildDir, 'demo')], { encoding: 'utf8', env: { ...process.env, PELLIX_BUILD_DIR: buildDir },
    timeout: 300000 });
  process.stdout.write(app.stdout);
  if (app.status !== 0) throw new Error(`desktopapp failed: ${app.error ? app.error.message : app.stderr}`);
}

// The microphone: a tone published through VocaletJs, recorded from "NordquillMic"
// by another process.
function microphoneDemo() {
  step('microphone: a tone through VocaletJs, recorded from the virtual microphone');
  const run = spawnSync(process.execPath, [path.join(root, 'tools', 'micrecorder', 'publish-tone.js'), '1'],
    { encoding: 'utf8', env: { ...process.env, PELLIX_BUILD_DIR: buildDir }, timeout: 300000 });
  process.stdout.write(run.stdout);
  if (run.status !== 0) throw new Error(`publish-tone failed: ${run.error ? run.error.message : run.stderr}`);
}

// Video effects: NeuvexJs over the inference library (our stand-in), with a resource
// folder holding two devices and a model that segments by brightness.
function effectsDemo() {
  step('effects: NeuvexJs blurs, chequers and masks a camera frame');
  const { NeuvexJs } = loadAddon('neuvex');
  const resources = path.join(scratch, 'effects');
  fs.mkdirSync(resources);
  fs.writeFileSync(path.join(resources, 'devices.json'), JSON.stringify({
    devices: [{ name: 'Integrated GPU', acceleration: 13 }, { name: 'CPU', acceleration: 0 }],
  }));
  const model = path.join(resources, 'person.json');
  fs.writeFileSync(model, JSON.stringify({ segmentation: { rule: 'luma', threshold: 128 } }));

  const fx = new NeuvexJs();
  const check = (what, answer) => {
    if (answer && answer.result === false) throw new Error(`${what}: ${answer.description}`);
    return answer;
  };
  check('initialize', fx.initialize('blur', resources));
  console.log(`engine version ${fx.getVersion()}`);
  const devices = fx.getAvailableDevices();
  console.log(`devices: ${devices.map((d) => `${d.description} (${d.hash})`).join(', ')}; default ${fx.getDefaultDevice().description}`);
  check('loadModel', fx.loadModel(model));
  check('openDevice', fx.openDevice(devices[0].hash));

  // A bright "person" on the left half, a striped dark "room" on the right.
  const W = 640;
  const H = 360;
  const data = new ArrayBuffer((W * H * 3) / 2);
  const bytes = new Uint8Array(data);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) bytes[y * W + x] = x < W / 2 ? 210 : (x & 8 ? 90 : 20);
  bytes.fill(128, W * H);
  const frame = { pixelFormat: 'NV12', width: W, height: H, timestamp: 1, data, layout: [{ offset: 0, stride: W }, { offset: W * H, stride: W }] };
  let out;
  for (const mode of ['blur', 'chequerBoard', 'alpha']) {
    check('setOutputMode', fx.setOutputMode(mode));
    out = check('processFrame', fx.processFrame({ ...frame, dataOutput: out && out.data }));
    const luma = new Uint8Array(out.data);
    console.log(`${mode}: ${out.width}x${out.height} ${out.pixelFormat}, ${out.data.byteLength} bytes; luma person ${luma[100 * W + 100]}, room ${luma[100 * W + 500]}`);
  }
  fx.uninitialize();
}

// Throws with the method's description when a corvia answer is a failure.
function check(what, answer) {
  if (!answer.result) throw new Error(`${what}: ${answer.description}`);
  return answer;
}

// An initialised corviaJs whose cache and model files are in a scratch folder of
// its own; model(kind) writes the stand-in's model file for a pipeline kind.
function openCorvia(name) {
  const { corviaJs } = loadAddon('corvia');
  const folder = path.join(scratch, name);
  fs.mkdirSync(folder);
  const model = (kind) => {
    const file = path.join(folder, `${kind}.json`);
    fs.writeFileSync(file, JSON.stringify({ pipeline: kind }));
    return file;
  };
  const ai = new corviaJs();
  check('initialize', ai.initialize(path.join(folder, 'cache')));
  return { ai, model };
}

// Generative pipelines: corviaJs over the inference library (our stand-in, whose
// voice and speech pipelines speak and hear a tone alphabet). A reference voice
// sets the loudness and pace; "hello world" is spoken in it and transcribed back.
function pipelinesDemo() {
  step('generative pipelines: corviaJs speaks "hello world" in a reference voice and transcribes it');
  const { ai, model } = openCorvia('corvia');
  const { DeviceList } = check('getDeviceList', ai.getDeviceList());
  console.log(`factory version ${ai.getVersion()}; devices: ${DeviceList.map((d) =>
    `${d.description} (${d.runtime}, ${d.vendor}, ${d.hardware})`).join(', ')}`);

  // The reference: 1.2 s of a quiet 48 kHz stereo voice saying five characters.
  const rate = 48000;
  const frames = 1.2 * rate;
  const reference = new Float32Array(frames * 2);
  for (let i = 0; i < frames; i++) reference[2 * i] = reference[2 * i + 1] = 0.1 * Math.sin((2 * Math.PI * 220 * i) / rate);
  const voiceGen = check('createVoiceGenPipeline', ai.createVoiceGenPipeline(0, model('voiceGen'))).pipeline;
  check('setReferenceVoice', voiceGen.setReferenceVoice({ translation: 'hi you', audio: {
    format: { format: 'f32', sampleRate: rate, numberOfChannels: 2 }, numberOfFrames: frames,
    data: reference.buffer, layout: [{ offset: 0, stride: reference.byteLength }] } }));
  const { Voice } = check('generateVoice', voiceGen.generateVoice({ targetText: 'hello world',
    audioFormat: { format: 's16', sampleRate: 16000, numberOfChannels: 1 } }));
  console.log(`generated ${(Voice.numberOfFrames / Voice.format.sampleRate).toFixed(2)} s of ${Voice.format.format} at ${Voice.format.sampleRate} Hz`);

  const stt = check('createSpeechToTextPipeline', ai.createSpeechToTextPipeline(0, model('speechToText'))).pipeline;
  check('setVad', stt.setVad(check('createVadPipeline', ai.createVadPipeline(0, model('vad'))).pipeline));
  const heard = check('run', stt.run({ audio: Voice }));
  console.log(`transcribed: "${heard.text}"; words ${heard.textRange.map((r) =>
    `"${heard.text.slice(r.char0, r.char1)}" ${r.time0.toFixed(2)}-${r.time1.toFixed(2)} s`).join(', ')}`);
  ai.uninitialize();
}

// Vision pipelines: a lip-sync batch whose mouths follow loud and silent audio,
// a textured square tracked as it moves, and text rendered in the stand-in's
// bitmap font read back, then followed after it moved.
function visionDemo() {
  step('vision pipelines: lip sync, tracking a moving square, reading text');
  const { renderText } = require('../test/corvia-vision/font');
  const { ai, model } = openCorvia('corvia-vision');
  check('getDeviceList', ai.getDeviceList());
  const W = 320;
  const H = 240;
  const frame = (paint) => {
    const data = new ArrayBuffer(W * H * 4);
    const bytes = new Uint8Array(data);
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) bytes.set([...paint(x, y), 255], (y * W + x) * 4);
    return { pixelFormat: 'RGBX', width: W, height: H, data, layout: [{ offset: 0, stride: W * 4 }] };
  };

  // Lip sync: frames 0-7 of the audio are loud, 8-15 silent.
  const lipSync = check('createLipSyncPipeline', ai.createLipSyncPipeline(0, model('lipSync'))).pipeline;
  const samples = new Float32Array(16 * 640);
  for (let i = 0; i < 8 * 640; i++) samples[i] = 0.2 * Math.sin(0.05 * i);
  const audio = check('setNewAudio', lipSync.setNewAudio({ audio: { format: { format: 'f32', sampleRate: 16000, numberOfChannels: 1 },
    numberOfFrames: samples.length, data: samples.buffer, layout: [{ offset: 0, stride: samples.byteLength }] } }));
  const face = (x, y) => [180 + ((x + y) % 40), 140, 120];
  const batch = Array.from({ length: 16 }, () => frame(face));
  check('processBatch16', lipSync.processBatch16({ video: batch }));
  const reference = new Uint8Array(frame(face).data);
  const changed = batch.map((f) => new Uint8Array(f.data).filter((v, i) => v !== reference[i]).length);
  console.log(`lip sync: ${audio.ValidFrameCount} video frames of audio; bytes darkened per frame: ${changed.join(' ')}`);

  // Tracking: a textured 40x30 square moving 6 pixels right and 3 down per frame.
  const tracker = check('createTrackerPipeline', ai.createTrackerPipeline(0, model('tracker'))).pipeline;
  const scene = (x0, y0) => frame((x, y) => (x >= x0 && x < x0 + 40 && y >= y0 && y < y0 + 30
    ? [((x - x0) * 37 + (y - y0) * 11) & 255, 90, ((y - y0) * 7) & 255] : [30, 60, 40]));
  check('startTracking', tracker.startTracking({ video: scene(100, 80), rect: { x0: 100, y0: 80, w: 40, h: 30 } }));
  const seen = [];
  for (let i = 1; i <= 4; i++) {
    const { trackResult: r } = check('track', tracker.track({ video: scene(100 + 6 * i, 80 + 3 * i) }));
    seen.push(`(${r.x0},${r.y0}) ${r.ok ? 'ok' : 'lost'} ${r.score.toFixed(2)}`);
  }
  const { trackResult: gone } = check('track', tracker.track({ video: scene(-100, -100) }));
  console.log(`tracker: ${seen.join(', ')}; square removed: ${gone.ok ? 'ok' : 'lost'}, score ${gone.score.toFixed(2)}`);

  // Text: two lines read, then followed after the picture moved.
  const ocr = check('createOcrPipeline', ai.createOcrPipeline(0, model('ocr'))).pipeline;
  const page = (dx, dy) => {
    const ink = new Set();
    renderText('PELLIX CAMERA', 20 + dx, 40 + dy, 2, (x, y) => ink.add(y * W + x));
    renderText('ON AIR 2', 60 + dx, 120 + dy, 3, (x, y) => ink.add(y * W + x));
    return frame((x, y) => (ink.has(y * W + x) ? [20, 20, 30] : [235, 230, 220]));
  };
  const { ocrResult } = check('runOcr', ocr.runOcr({ video: page(0, 0) }));
  const describe = (e) => `"${e.utf8Text}" at (${e.x},${e.y}) ${e.xDirX}x${e.yDirY} p=${e.probability.toFixed(2)}`;
  console.log(`text read: ${ocrResult.map(describe).join(', ')}`);
  check('setTextTargets', ocr.setTextTargets({ textTargets: ocrResult }));
  const { ocrResult: followed } = check('runTrack', ocr.runTrack({ video: page(12, -7) }));
  console.log(`text followed after moving by (12,-7): ${followed.map(describe).join(', ')}`);
  ai.uninitialize();
}

async function main() {
  frameDemo();
  audioDemo();
  const cameraService = startCameraService(step);
  try {
    cameraDemo();
    effectsDemo();
    bridgeDemo();
  } finally {
    cameraService.stop();
  }
  pipelinesDemo();
  visionDemo();
  await peripheryDemo(step);
  microphoneDemo();
  step('speech: TtsPipelineJs speaks a sentence on ggml, the microphone carries it, speech-to-text hears it');
  await speechDemo(scratch);
  console.log('\ndemo finished');
}

main().catch((error) => {
  console.error(`demo failed: ${error.message}`);
  process.exitCode = 1;
});
