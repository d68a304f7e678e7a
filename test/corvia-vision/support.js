'use strict';
// Helpers of the vision pipeline tests: a corviaJs object over the stand-in
// library with a temporary cache folder and model files, pictures turned into
// frame objects of every pixel format and back, and audio objects.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon } = require('../lib/build');

const corvia = loadAddon('corvia');

// A corviaJs object initialised on a fresh cache folder; pipelines are created
// on its first device from model files written on the fly. close() removes the
// folder.
function setup(settings) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvia-vision-'));
  if (settings) fs.writeFileSync(path.join(dir, 'neuvex.json'), JSON.stringify(settings));
  const root = new corvia.corviaJs();
  const init = root.initialize(dir);
  if (!init.result) throw new Error(init.description);
  root.getDeviceList();
  let models = 0;
  const model = (kind, extra = {}) => {
    const file = path.join(dir, `${kind}-${++models}.json`);
    fs.writeFileSync(file, JSON.stringify({ pipeline: kind, ...extra }));
    return file;
  };
  const created = (answer) => {
    if (!answer.result) throw new Error(answer.description);
    return answer.pipeline;
  };
  return {
    root,
    model,
    lipSync: (extra) => created(root.createLipSyncPipeline(0, model('lipSync', extra))),
    tracker: (extra) => created(root.createTrackerPipeline(0, model('tracker', extra))),
    ocr: (extra, option) =>
      created(option === undefined ? root.createOcrPipeline(0, model('ocr', extra)) : root.createOcrPipeline(0, model('ocr', extra), option)),
    close: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// ---------------------------------------------------------------------------
// Pictures: width x height packed RGB.

function picture(width, height, colour = () => [0, 0, 0]) {
  const rgb = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) rgb.set(colour(x, y), (y * width + x) * 3);
  return { width, height, rgb };
}

function at(p, x, y) {
  const i = (y * p.width + x) * 3;
  return [p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]];
}

// BT.601 full range, as the stand-in library computes it.
function toYCbCr([r, g, b]) {
  return [
    (77 * r + 150 * g + 29 * b + 128) >> 8,
    ((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128,
    ((128 * r - 107 * g - 21 * b + 128) >> 8) + 128,
  ];
}

const clamp = (v) => Math.max(0, Math.min(255, v));
function toRgb([y, cb, cr]) {
  return [
    clamp(y + ((359 * (cr - 128) + 128) >> 8)),
    clamp(y - ((88 * (cb - 128) + 183 * (cr - 128) + 128) >> 8)),
    clamp(y + ((454 * (cb - 128) + 128) >> 8)),
  ];
}

const PACKED = { RGBA: [0, 1, 2, 3], RGBX: [0, 1, 2, 3], BGRA: [2, 1, 0, 3], BGRX: [2, 1, 0, 3] };
const FORMATS = ['I420', 'I420A', 'I422', 'I444', 'NV12', 'RGBA', 'RGBX', 'BGRA', 'BGRX'];

// A frame object of the picture in format. options: timestamp, fullRange,
// alpha (0-255, default 255), pad (bytes added to each row of the first plane).
function toFrame(p, format, options = {}) {
  const { width: w, height: h } = p;
  const alpha = options.alpha ?? 255;
  const pad = options.pad ?? 0;
  let data;
  let layout;
  if (PACKED[format]) {
    const stride = w * 4 + pad;
    data = new ArrayBuffer(stride * h);
    const bytes = new Uint8Array(data);
    const order = PACKED[format];
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const c = at(p, x, y);
        const o = y * stride + x * 4;
        bytes[o + order[0]] = c[0];
        bytes[o + order[1]] = c[1];
        bytes[o + order[2]] = c[2];
        bytes[o + 3] = alpha;
      }
    }
    layout = [{ offset: 0, stride }];
  } else if (format === 'latentSpaceIo') {
    const stride = w * 8 + pad;
    data = new ArrayBuffer(stride * h);
    const view = new DataView(data);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const c = at(p, x, y);
        for (let k = 0; k < 3; k++) view.setUint16(y * stride + x * 8 + 2 * k, c[k] * 257, true);
        view.setUint16(y * stride + x * 8 + 6, 65535, true);
      }
    }
    layout = [{ offset: 0, stride }];
  } else {
    const sx = format === 'I444' ? 1 : 2;
    const sy = format === 'I420' || format === 'I420A' || format === 'NV12' ? 2 : 1;
    const cw = Math.ceil(w / sx);
    const ch = Math.ceil(h / sy);
    const yStride = w + pad;
    const ySize = yStride * h;
    const planes = [];
    const Y = new Uint8Array(ySize);
    const Cb = new Uint8Array(cw * ch);
    const Cr = new Uint8Array(cw * ch);
    // The scaler takes NV12 as limited range (Y 16-235, chroma 16-240) whatever the frame says.
    const limited = format === 'NV12';
    const luma = (v) => (limited ? 16 + Math.round((v * 219) / 255) : v);
    const chroma = (v) => (limited ? 128 + Math.round(((v - 128) * 224) / 255) : v);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) Y[y * yStride + x] = luma(toYCbCr(at(p, x, y))[0]);
    for (let cy = 0; cy < ch; cy++) {
      for (let cx = 0; cx < cw; cx++) {
        let b = 0;
        let r = 0;
        let n = 0;
        for (let dy = 0; dy < sy; dy++) {
          for (let dx = 0; dx < sx; dx++) {
            const x = cx * sx + dx;
            const y = cy * sy + dy;
            if (x >= w || y >= h) continue;
            const ycc = toYCbCr(at(p, x, y));
            b += ycc[1];
            r += ycc[2];
            n++;
          }
        }
        Cb[cy * cw + cx] = chroma(Math.round(b / n));
        Cr[cy * cw + cx] = chroma(Math.round(r / n));
      }
    }
    planes.push({ bytes: Y, stride: yStride });
    if (format === 'NV12') {
      const UV = new Uint8Array(cw * 2 * ch);
      for (let i = 0; i < cw * ch; i++) {
        UV[2 * i] = Cb[i];
        UV[2 * i + 1] = Cr[i];
      }
      planes.push({ bytes: UV, stride: cw * 2 });
    } else {
      planes.push({ bytes: Cb, stride: cw }, { bytes: Cr, stride: cw });
      if (format === 'I420A') planes.push({ bytes: new Uint8Array(w * h).fill(alpha), stride: w });
    }
    const total = planes.reduce((s, pl) => s + pl.bytes.length, 0);
    data = new ArrayBuffer(total);
    const all = new Uint8Array(data);
    layout = [];
    let offset = 0;
    for (const pl of planes) {
      all.set(pl.bytes, offset);
      layout.push({ offset, stride: pl.stride });
      offset += pl.bytes.length;
    }
  }
  const frame = { pixelFormat: format, width: w, height: h, data, layout };
  if (options.timestamp !== undefined) frame.timestamp = options.timestamp;
  if (options.fullRange !== undefined) frame.fullRange = options.fullRange;
  else if (format === 'NV12') frame.fullRange = false;
  return frame;
}

// The picture a frame object holds (every format of toFrame; "latentSpaceIo"
// as its 16-bit components' high bytes).
function fromFrame(frame) {
  const { width: w, height: h, pixelFormat: format } = frame;
  const bytes = new Uint8Array(frame.data);
  const out = picture(w, h);
  const put = (x, y, c) => out.rgb.set(c, (y * w + x) * 3);
  if (PACKED[format]) {
    const { offset, stride } = frame.layout[0];
    const order = PACKED[format];
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const o = offset + y * stride + x * 4;
        put(x, y, [bytes[o + order[0]], bytes[o + order[1]], bytes[o + order[2]]]);
      }
    }
  } else if (format === 'latentSpaceIo') {
    const { offset, stride } = frame.layout[0];
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const o = offset + y * stride + x * 8;
        put(x, y, [bytes[o + 1], bytes[o + 3], bytes[o + 5]]);
      }
    }
  } else {
    const sx = format === 'I444' ? 1 : 2;
    const sy = format === 'I420' || format === 'I420A' || format === 'NV12' ? 2 : 1;
    const [yl, ul, vl] = frame.layout;
    const limited = format === 'NV12';
    const luma = (v) => (limited ? Math.round(((v - 16) * 255) / 219) : v);
    const chroma = (v) => (limited ? 128 + Math.round(((v - 128) * 255) / 224) : v);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const Y = luma(bytes[yl.offset + y * yl.stride + x]);
        const cx = Math.floor(x / sx);
        const cy = Math.floor(y / sy);
        const cb = format === 'NV12' ? bytes[ul.offset + cy * ul.stride + 2 * cx] : bytes[ul.offset + cy * ul.stride + cx];
        const cr = format === 'NV12' ? bytes[ul.offset + cy * ul.stride + 2 * cx + 1] : bytes[vl.offset + cy * vl.stride + cx];
        put(x, y, toRgb([Y, chroma(cb), chroma(cr)]));
      }
    }
  }
  return out;
}

// The largest difference of any component between two pictures of one size.
function maxDifference(a, b) {
  let most = 0;
  for (let i = 0; i < a.rgb.length; i++) most = Math.max(most, Math.abs(a.rgb[i] - b.rgb[i]));
  return most;
}

// A colourful picture whose pixels differ from their neighbours.
function pattern(width, height, seed = 0) {
  return picture(width, height, (x, y) => [(x * 7 + y * 3 + seed) & 255, ((x * 5) ^ (y * 11)) & 255, (200 - y + seed) & 255]);
}

// A picture whose colours change slowly (subsampled chroma keeps it well) and
// whose red and blue differ everywhere.
function gradient(width, height) {
  return picture(width, height, (x, y) => [(40 + 2 * x) & 255, (30 + 3 * y) & 255, (220 - x - y) & 255]);
}

// ---------------------------------------------------------------------------
// Audio objects.

// samples: numbers in -1..1 per channel ([[left...], [right...]] or one array).
function audio(samples, { format = 'f32', sampleRate = 16000 } = {}) {
  const channels = Array.isArray(samples[0]) ? samples : [samples];
  const n = channels[0].length;
  const c = channels.length;
  const planar = format.endsWith('-planar');
  const base = format.replace('-planar', '');
  const size = { u8: 1, s16: 2, s32: 4, f32: 4, f64: 8 }[base];
  const data = new ArrayBuffer(n * c * size);
  const view = new DataView(data);
  const write = (o, v) => {
    if (base === 'u8') view.setUint8(o, Math.max(0, Math.min(255, Math.round(v * 127) + 128)));
    else if (base === 's16') view.setInt16(o, Math.round(v * 32767), true);
    else if (base === 's32') view.setInt32(o, Math.round(v * 2147483647), true);
    else if (base === 'f32') view.setFloat32(o, v, true);
    else view.setFloat64(o, v, true);
  };
  for (let ch = 0; ch < c; ch++) {
    for (let i = 0; i < n; i++) write(planar ? (ch * n + i) * size : (i * c + ch) * size, channels[ch][i]);
  }
  const layout = planar
    ? channels.map((_, ch) => ({ offset: ch * n * size, stride: n * size }))
    : [{ offset: 0, stride: n * c * size }];
  return { format: { format, sampleRate, numberOfChannels: c }, numberOfFrames: n, data, layout };
}

// Video frames of 1/25 s at 16000 Hz (640 samples each): a sine in the frames
// listed in loud, silence elsewhere.
function frameAudio(frames, loud = [], amplitude = 0.2) {
  const samples = new Array(frames * 640).fill(0);
  for (const f of loud) for (let i = 0; i < 640; i++) samples[f * 640 + i] = amplitude * Math.sin(0.05 * i);
  return samples;
}

module.exports = {
  corvia, setup, picture, at, pattern, gradient, toFrame, fromFrame, maxDifference, audio, frameAudio, FORMATS, toYCbCr,
};
