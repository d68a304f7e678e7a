'use strict';
// Helpers of the effects addon's JavaScript tests: resource folders for the
// stand-in engine, ready engines, frames, and the engine's documented image
// rules computed here as references.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon } = require('../lib/build');
const { noise } = require('../lib/noise');

const { NeuvexJs } = loadAddon('neuvex');

const folders = [];
process.on('exit', () => {
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
});

// A resource folder with the engine's settings ("neuvex.json"), its device file
// ("devices.json") and a model file, each written only when given.
function resources({ settings, devices, model = { segmentation: { rule: 'luma', threshold: 128 } } } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'neuvex-js-'));
  folders.push(dir);
  if (settings) fs.writeFileSync(path.join(dir, 'neuvex.json'), JSON.stringify(settings));
  if (devices) fs.writeFileSync(path.join(dir, 'devices.json'), JSON.stringify(devices));
  const modelPath = path.join(dir, 'model.json');
  if (model) fs.writeFileSync(modelPath, JSON.stringify(model));
  return { dir, modelPath, file: (name) => path.join(dir, name) };
}

// An engine initialised in mode, with the model loaded and the default device opened.
function ready(mode = 'passthrough', options = {}) {
  const res = resources(options);
  const engine = new NeuvexJs();
  const steps = [engine.initialize(mode, res.dir), engine.loadModel(res.modelPath)];
  engine.getAvailableDevices();
  steps.push(engine.openDevice());
  for (const step of steps) if (!step.result) throw new Error(`engine not ready: ${step.description}`);
  return { engine, ...res };
}

// A frame of packed 4-byte pixels; pixel(x, y) answers [b, g, r, a].
function bgrx(width, height, pixel, { format = 'BGRX', stride = width * 4, timestamp = 0 } = {}) {
  const data = new ArrayBuffer(stride * height);
  const bytes = new Uint8Array(data);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) bytes.set(pixel(x, y), y * stride + x * 4);
  return { pixelFormat: format, width, height, timestamp, data, layout: [{ offset: 0, stride }] };
}

// NV12 with padded rows, filled with noise.
function nv12(width, height, { stride = width + 6, seed = 1, timestamp = 0 } = {}) {
  const size = stride * height * 3 / 2;
  const data = noise(size, seed).buffer;
  return { pixelFormat: 'NV12', width, height, timestamp, data,
    layout: [{ offset: 0, stride }, { offset: stride * height, stride }] };
}

// I420 with the planes where the layout puts them: planes given as
// [yOffset, yStride, uOffset, uStride, vOffset, vStride]; the buffer is noise.
function i420(width, height, planes, { size, seed = 2, timestamp = 0 } = {}) {
  const [yo, ys, uo, us, vo, vs] = planes;
  const length = size || Math.max(yo + ys * height, uo + us * height / 2, vo + vs * height / 2);
  return { pixelFormat: 'I420', width, height, timestamp, data: noise(length, seed).buffer,
    layout: [{ offset: yo, stride: ys }, { offset: uo, stride: us }, { offset: vo, stride: vs }] };
}

// Rows of a plane of an answer or a frame, without padding.
function planeRows(frame, plane, rowBytes, rows) {
  const { offset, stride } = frame.layout[plane];
  const bytes = new Uint8Array(frame.data);
  const out = [];
  for (let y = 0; y < rows; y++) out.push(Buffer.from(bytes.subarray(offset + y * stride, offset + y * stride + rowBytes)));
  return out;
}

// The engine's documented rules.
const luma = (r, g, b) => (77 * r + 150 * g + 29 * b + 128) >> 8;
const blend = (a, b, m) => Math.floor((a * m + b * (255 - m) + 127) / 255);

// Box blur of radius r over one channel: rows, then columns, window clamped at
// the edges, each pass rounding (sum + r) / (2r + 1).
function boxBlur(channel, w, h, r) {
  const pass = (src, rows) => {
    const out = new Uint8Array(src.length);
    for (let y = 0; y < h; y++)
      for (let x = 0; x < w; x++) {
        let sum = 0;
        for (let k = -r; k <= r; k++) {
          const sx = rows ? Math.min(Math.max(x + k, 0), w - 1) : x;
          const sy = rows ? y : Math.min(Math.max(y + k, 0), h - 1);
          sum += src[sy * w + sx];
        }
        out[y * w + x] = Math.floor((sum + r) / (2 * r + 1));
      }
    return out;
  };
  return pass(pass(channel, true), false);
}

// A bitmap file (bottom-up, uncompressed) of 24 or 32 bits; pixel(x, y) answers [b, g, r, a].
function bitmap(width, height, pixel, bits = 24) {
  const rowBytes = Math.ceil((width * bits) / 32) * 4;
  const size = 54 + rowBytes * height;
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  bytes[0] = 0x42;
  bytes[1] = 0x4d;
  view.setUint32(2, size, true);
  view.setUint32(10, 54, true);
  view.setUint32(14, 40, true);
  view.setInt32(18, width, true);
  view.setInt32(22, height, true);
  view.setUint16(26, 1, true);
  view.setUint16(28, bits, true);
  view.setUint32(34, rowBytes * height, true);
  view.setUint32(38, 2835, true);  // 72 dots per inch, as the engine writes them
  view.setUint32(42, 2835, true);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++)
      bytes.set(pixel(x, y).slice(0, bits / 8), 54 + (height - 1 - y) * rowBytes + x * (bits / 8));
  return bytes;
}

// A frame object over a bitmap file: one layout entry whose stride is the file's length.
function bmpFrame(bytes, width, height, { offset = 0, timestamp = 0 } = {}) {
  const data = new ArrayBuffer(offset + bytes.length);
  new Uint8Array(data).set(bytes, offset);
  return { pixelFormat: 'BMP', width, height, timestamp, data, layout: [{ offset, stride: bytes.length }] };
}

module.exports = {
  NeuvexJs, resources, ready, bgrx, noise, nv12, i420, planeRows, luma, blend, boxBlur, bitmap, bmpFrame,
};
