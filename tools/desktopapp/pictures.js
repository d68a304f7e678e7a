'use strict';
// Pictures for the desktop application program and the camera tests: a minimal PNG
// writer (8-bit RGBA, no filtering), data URLs, and NV12 frames turned into RGBA.
const zlib = require('node:zlib');

const CRC_TABLE = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function crc32(bytes) {
  let c = -1;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// rgba(x, y) -> [r, g, b, a], y counted from the top.
function encodePNG(width, height, rgba) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const p = rgba(x, y);
      for (let c = 0; c < 4; c++) raw[y * (width * 4 + 1) + 1 + x * 4 + c] = p[c];
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const dataURL = (png) => `data:image/png;base64,${png.toString('base64')}`;

// The pixel (x, y) of an NV12 frame object as [r, g, b, 255] (BT.601, video range).
function nv12Pixel(frame) {
  const bytes = new Uint8Array(frame.data);
  const [luma, chroma] = frame.layout;
  const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
  return (x, y) => {
    const Y = 1.164 * (bytes[luma.offset + y * luma.stride + x] - 16);
    const c = chroma.offset + (y >> 1) * chroma.stride + (x & ~1);
    const U = bytes[c] - 128;
    const V = bytes[c + 1] - 128;
    return [clamp(Y + 1.596 * V), clamp(Y - 0.392 * U - 0.813 * V), clamp(Y + 2.017 * U), 255];
  };
}

module.exports = { encodePNG, dataURL, nv12Pixel };
