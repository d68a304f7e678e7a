'use strict';
// desktopapp: plays the desktop application in front of the virtual camera. Connects
// to "Pellix Camera" with OculetJs, sets an offline image, then pushes a moving test
// picture passed through NeuvexJs blur into the camera at 30 frames a second while a
// video application watches, and writes what the video application saw, and the
// effects modes' outputs, as PNG files.
//
//   node tools/desktopapp/desktopapp.js [--out DIR] [--seconds S]
//   node tools/desktopapp/desktopapp.js --serve [--idle S]
//
// With --serve it plays the desktop application as the launch agent starts it (the
// program of the Pellix.app bundle runs the bundle's copy so, with the bundle's
// Contents/Resources as PELLIX_BUILD_DIR): it connects to the camera and feeds
// it the moving picture, 30 frames a second, while video applications stream from it,
// and ends when none has streamed for S seconds (default 5) or when it is terminated.
//
// The camera extension must be running (the demo activates it through
// OculetJs.startCameraService()). PELLIX_BUILD_DIR names the build (default build/).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { encodePNG, dataURL, nv12Pixel } = require('./pictures.js');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.PELLIX_BUILD_DIR || path.join(root, 'build');
const addon = (name) => require(path.join(buildDir, 'addons', `${name}.node`));
const videoappPath = path.join(buildDir, 'bin', 'videoapp');

function options() {
  const o = { out: path.join(buildDir, 'demo'), seconds: 2, serve: false, idle: 5 };
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--out') o.out = path.resolve(args[++i]);
    else if (args[i] === '--seconds') o.seconds = Number(args[++i]);
    else if (args[i] === '--serve') o.serve = true;
    else if (args[i] === '--idle') o.idle = Number(args[++i]);
    else throw new Error(`unknown argument ${args[i]}`);
  }
  if (!(o.seconds > 0 && o.seconds <= 60)) throw new Error('--seconds must be in 0..60');
  if (!(o.idle > 0 && o.idle <= 3600)) throw new Error('--idle must be in 0..3600');
  return o;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function check(what, answer) {
  if (answer && answer.result === false) throw new Error(`${what}: ${answer.description}`);
  return answer;
}

// The video application, as another process; resolves with its JSON report.
function videoApp(args) {
  const child = spawn(videoappPath, ['--json', '--wait', '10', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`videoapp exited ${code}`))));
  });
}

// The offline image: a 320x180 card with a border and a diagonal band.
function offlineImage() {
  return encodePNG(320, 180, (x, y) => {
    if (x < 6 || y < 6 || x >= 314 || y >= 174) return [255, 255, 255, 255];
    if (Math.abs(x - 1.7 * y - 10) < 14) return [255, 196, 0, 255];
    return [30, 60 + (y >> 1), 160, 255];
  });
}

// A moving test picture: a bright "person" over a striped dark room, NV12.
function testPicture(width, height, t) {
  const data = new ArrayBuffer((width * height * 3) / 2);
  const bytes = new Uint8Array(data);
  const left = Math.round((width - 160) * (0.5 + 0.45 * Math.sin(t / 15)));
  for (let y = 0; y < height; y++) {
    const row = y * width;
    for (let x = 0; x < width; x++) {
      const person = x >= left && x < left + 160 && y >= height / 4;
      bytes[row + x] = person ? 200 + ((x + y) & 31) : ((x >> 4) + (y >> 4)) & 1 ? 90 : 30;
    }
  }
  bytes.fill(128, width * height);
  return {
    pixelFormat: 'NV12', width, height, timestamp: t, data,
    layout: [{ offset: 0, stride: width }, { offset: width * height, stride: width }],
  };
}

function writeFramePNG(file, frame) {
  const pixel = nv12Pixel(frame);
  fs.writeFileSync(file, encodePNG(frame.width, frame.height, pixel));
  return file;
}

// The effects engine over a resource folder of our own: one device and a model that
// finds the person by brightness.
function effects(dir) {
  const { NeuvexJs } = addon('neuvex');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'devices.json'), JSON.stringify({ devices: [{ name: 'CPU', acceleration: 0 }] }));
  const model = path.join(dir, 'person.json');
  fs.writeFileSync(model, JSON.stringify({ segmentation: { rule: 'luma', threshold: 128 } }));
  const fx = new NeuvexJs();
  check('initialize', fx.initialize('blur', dir));
  check('loadModel', fx.loadModel(model));
  check('openDevice', fx.openDevice(fx.getAvailableDevices()[0].hash));
  return fx;
}

async function connect(camera) {
  let connected;
  for (const deadline = Date.now() + 10000; !(connected = camera.connectToCamera('Pellix Camera')).result;) {
    if (Date.now() > deadline) throw new Error(`connectToCamera: ${connected.description}`);
    await sleep(50);
  }
  return connected;
}

// The desktop application as the launch agent starts it: feeds the camera while video
// applications stream from it.
async function serve(o) {
  const { OculetJs } = addon('oculet');
  const camera = new OculetJs();
  const connected = await connect(camera);
  const W = 640;
  const H = 360;
  check('initCameraInput', camera.initCameraInput({ width: W, height: H }));
  console.log(`desktop application: connected (${connected.description}), feeding the camera while it has clients`);
  let t = 0;
  let sent = 0;
  let idleSince = Date.now();
  const end = (why) => {
    console.log(`desktop application: ${why}; ${sent} frames sent`);
    process.exit(0);
  };
  process.on('SIGTERM', () => end('terminated'));
  setInterval(() => {
    if (camera.getConnectedClients().count > 0) {
      idleSince = Date.now();
      if (camera.newFrame(testPicture(W, H, t++)).result) sent++;
    } else if (Date.now() - idleSince > o.idle * 1000) {
      end(`no video application for ${o.idle} s`);
    }
  }, 1000 / 30);
}

async function main() {
  const o = options();
  if (o.serve) return serve(o);
  fs.mkdirSync(o.out, { recursive: true });
  const { OculetJs } = addon('oculet');
  const events = [];
  const camera = new OculetJs((name, value) => events.push(value === undefined ? name : `${name}=${value}`),
    (source, text) => console.log(`error from ${source}: ${text}`));

  const connected = await connect(camera);
  console.log(`connected: ${connected.description}; sink ${connected.resolutions.map((r) => r.join('x'))}, ` +
    `native format ${connected.nativePixelFormat}`);
  const configuration = check('getOutputConfiguration', camera.getOutputConfiguration()).configuration;
  console.log(`camera offers ${configuration.Formats.join(', ')} at ${configuration.Resolutions.map((r) => r.join('x')).join(', ')}`);

  // 1. The offline image, shown by the camera while nothing feeds it.
  check('setOfflineImage', camera.setOfflineImage(dataURL(offlineImage())));
  const first = await videoApp(['--frames', '5', '--png', path.join(o.out, 'camera-offline.png')]);
  console.log(`offline frames: ${first.frames} received (${first.sizes}), picture in ${first.png}`);

  // 2. Our own frames: a moving picture through the effects engine's blur, 30 a second.
  // The effects engine's resource folder is ours for this run only: removed as the process ends.
  const effectsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'desktopapp-effects-'));
  process.on('exit', () => fs.rmSync(effectsDir, { recursive: true, force: true }));
  const fx = effects(effectsDir);
  const W = 640;
  const H = 360;
  check('initCameraInput', camera.initCameraInput({ width: W, height: H }));
  let sent = 0;
  let dropped = 0;
  let output;
  const viewer = videoApp(['--seconds', String(o.seconds), '--png', path.join(o.out, 'camera-live.png')]);
  // Frames are pushed while the video application streams from the camera.
  for (const deadline = Date.now() + 10000; camera.getConnectedClients().count === 0 && Date.now() < deadline;) {
    await sleep(10);
  }
  let t = 0;
  const push = () => {
    output = check('processFrame', fx.processFrame({ ...testPicture(W, H, t++), dataOutput: output && output.data }));
    const answer = camera.newFrame(output);
    if (answer.result) sent++;
    else if (answer.description === 'Max queue capacity reached. Dropping frame') dropped++;
    else throw new Error(`newFrame: ${answer.description}`);
  };
  const started = Date.now();
  const timer = setInterval(push, 1000 / 30);
  let second;
  try {
    second = await viewer;
  } finally {
    clearInterval(timer);
  }
  const seconds = (Date.now() - started) / 1000;
  console.log(`frames sent: ${sent} in ${seconds.toFixed(1)} s (${dropped} dropped at a full queue)`);
  console.log(`frames received by the video application: ${second.frames} at ${second.fps} fps, ` +
    `${second.pixelFormats} ${second.sizes}, mean latency ${second.meanLatencyMs} ms; picture in ${second.png}`);
  console.log(`camera events: ${events.join(', ')}`);

  // 3. The effects modes' outputs on one picture.
  const picture = testPicture(W, H, 10);
  for (const mode of ['blur', 'chequerBoard', 'alpha']) {
    check('setOutputMode', fx.setOutputMode(mode));
    const out = check('processFrame', fx.processFrame({ ...picture }));
    console.log(`effects ${mode}: ${writeFramePNG(path.join(o.out, `effects-${mode}.png`), out)}`);
  }
  fx.uninitialize();
  // The event callbacks keep the process alive: end it.
  process.exit(0);
}

main().catch((error) => {
  console.error(`desktopapp: ${error.message}`);
  process.exit(1);
});
