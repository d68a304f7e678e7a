'use strict';
// OculetJs.setOfflineImage from JavaScript into the camera extension running as its own
// process (started here from the build folder's bundle, in a scratch runtime folder):
//   1. a 3840x2160 photo-like PNG (about 4.9 MB), each write timed in alternation with
//      FFmpeg's decoder decoding the same file (the ffmpeg program's own "rtime" of the
//      decode, from -benchmark), in the same run; the ratio of the medians is the figure;
//   2. with 8 busy processes beside it (one per core of an 8-core machine): a 1920x1080
//      noise PNG (about 7.9 MB), which the camera takes, and a 51 MB text, which it
//      refuses; the answers and their times.
// Every answer is printed as it came: a write the camera applies must answer true.
//   PELLIX_BUILD_DIR=build node bench/oculet/offline_image.js [rounds]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

// The camera stand-in reads its folders when the addon first connects.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-offline-image-'));
process.env.PELLIX_PLATFORM_RUNTIME = path.join(scratch, 'run');
process.env.PELLIX_PLATFORM_ROOT = path.join(scratch, 'root');

const { buildDir, loadAddon } = require('../../test/lib/build');
const { encodePNG, dataURL } = require('../../tools/desktopapp/pictures.js');

const { OculetJs } = loadAddon('oculet');
const EXTENSION = path.join(buildDir, 'bundles', 'com.nordquill.oculet.extension.systemextension', 'Contents', 'MacOS',
  'com.nordquill.oculet.extension');
const rounds = Number(process.argv[2] || 7);

// Deterministic noise.
let seed = 1;
const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) >> 16) & 255;

// Smooth shading with a little grain: compresses about as well as a photograph.
function photoLike(width, height) {
  return encodePNG(width, height, (x, y) => {
    const grain = (random() & 31) === 0 ? 1 + (random() & 1) : 0;
    return [
      (128 + 90 * Math.sin(x / 300 + y / 700) + grain) & 255,
      (110 + 70 * Math.cos(y / 250 - x / 900) + grain) & 255,
      (100 + 60 * Math.sin((x + y) / 500) + (grain >> 1)) & 255,
      255,
    ];
  });
}
const noise = (width, height) => encodePNG(width, height, () => [random(), random(), random(), 255]);

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;

// FFmpeg's decoder on the file: the decode's real time as ffmpeg -benchmark reports it.
function ffmpegDecode(file) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-benchmark', '-i', file, '-f', 'null', '-'],
    { encoding: 'utf8' });
  const match = /bench: utime=[\d.]+s stime=[\d.]+s rtime=([\d.]+)s/.exec(run.stderr || '');
  if (run.status !== 0 || !match) throw new Error(`ffmpeg failed: ${run.error || run.stderr}`);
  return Number(match[1]) * 1000;
}

function timed(camera, text) {
  const begun = process.hrtime.bigint();
  const answer = camera.setOfflineImage(text);
  return { ms: ms(begun), answer };
}
const shown = (answer) => (answer.result ? 'true' : `false "${answer.description}"`);

async function main() {
  const extension = spawn(EXTENSION, [], { stdio: 'ignore' });  // its log shows the refusals
  const exited = new Promise((resolve) => extension.on('exit', resolve));
  const busy = [];
  const camera = new OculetJs();
  try {
    for (const deadline = Date.now() + 20000; !camera.connectToCamera('Pellix Camera').result;) {
      if (Date.now() > deadline) throw new Error('the camera did not appear');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    console.log(`setOfflineImage into the camera extension's process (${buildDir})`);

    // 1. 3840x2160 photo-like PNG beside FFmpeg's decoder.
    const photo = photoLike(3840, 2160);
    const photoFile = path.join(scratch, 'photo.png');
    fs.writeFileSync(photoFile, photo);
    const photoText = dataURL(photo);
    const writes = [];
    const decodes = [];
    const answers = new Map();
    for (let round = 0; round < rounds; round++) {
      const first = round & 1;
      if (first) decodes.push(ffmpegDecode(photoFile));
      const w = timed(camera, photoText);
      writes.push(w.ms);
      answers.set(shown(w.answer), (answers.get(shown(w.answer)) || 0) + 1);
      if (!first) decodes.push(ffmpegDecode(photoFile));
    }
    const answered = [...answers].map(([a, n]) => `${n} x ${a}`).join(', ');
    console.log(`3840x2160 photo-like PNG (${(photo.length / 1e6).toFixed(1)} MB, text ${(photoText.length / 1e6).toFixed(1)} MB), ` +
      `${rounds} rounds, medians:`);
    console.log(`  setOfflineImage  ${median(writes).toFixed(0).padStart(6)} ms   answers: ${answered}`);
    console.log(`  ffmpeg decode    ${median(decodes).toFixed(0).padStart(6)} ms`);
    console.log(`  ratio            ${(median(writes) / median(decodes)).toFixed(2).padStart(6)}x   (target: at most 1.5x)`);

    // 2. With 8 busy processes.
    const noisy = dataURL(noise(1920, 1080));
    const huge = 'A'.repeat(51656459);
    for (let i = 0; i < 8; i++) busy.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
    await new Promise((resolve) => setTimeout(resolve, 500));  // let them take the cores
    console.log('with 8 busy processes:');
    for (const [name, text, wanted] of [['1920x1080 noise PNG', noisy, 'true'],
      ['51 MB text', huge, 'false "Can\'t set Property \'1868982637\'. Error: 1852797029"']]) {
      const results = [];
      for (let i = 0; i < 3; i++) results.push(timed(camera, text));
      const times = results.map((r) => `${r.ms.toFixed(0)} ms`).join(', ');
      const got = results.map((r) => shown(r.answer));
      const ok = got.every((a) => a === wanted);
      console.log(`  ${name.padEnd(20)} (text ${(text.length / 1e6).toFixed(1)} MB): ${times}; ` +
        `answers: ${[...new Set(got)].join(' / ')}${ok ? '' : `   (wanted ${wanted})`}`);
    }
  } finally {
    for (const b of busy) b.kill('SIGKILL');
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
