'use strict';
// Deterministic noise for test pictures and sounds: the same bytes for the same
// seed on every run.
function noise(length, seed = 1) {
  const bytes = new Uint8Array(length);
  let s = seed;
  for (let i = 0; i < length; i++) {
    s = (s * 1103515245 + 12345) & 0x7fffffff;
    bytes[i] = (s >> 16) & 255;
  }
  return bytes;
}

module.exports = { noise };
