'use strict';
// ReadFrame + StoreFrame of a 1080p I420 frame object beside a plain copy of its bytes.
// Run after a build: node bench/foundation/read_store.js
const { loadAddon } = require('../../test/lib/build');

const addon = loadAddon('foundation_test');
const W = 1920;
const H = 1080;
const y = W * H;
const c = y / 4;
const frame = {
  pixelFormat: 'I420', width: W, height: H, timestamp: 1, data: new ArrayBuffer(y + 2 * c),
  layout: [{ offset: 0, stride: W }, { offset: y, stride: W / 2 }, { offset: y + c, stride: W / 2 }],
};
const iterations = 20000;
addon.benchReadStore(frame, 1000);
const nsReadStore = addon.benchReadStore(frame, iterations);

const from = Buffer.from(frame.data);
const to = Buffer.alloc(from.length);
const copies = 500;
const start = process.hrtime.bigint();
for (let i = 0; i < copies; i++) from.copy(to);
const nsCopy = Number(process.hrtime.bigint() - start) / copies;

console.log(`ReadFrame + StoreFrame 1080p I420: ${(nsReadStore / 1000).toFixed(2)} us/frame, ${(1e9 / nsReadStore).toFixed(0)} frames/s`);
console.log(`memcpy of the frame's ${from.length} bytes: ${(nsCopy / 1000).toFixed(2)} us/frame, ${(1e9 / nsCopy).toFixed(0)} frames/s`);
