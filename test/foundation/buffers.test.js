'use strict';
// Output ArrayBuffer reuse and the location of the running addon file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { loadAddon, addonPath, addonDir } = require('../lib/build');

const addon = loadAddon('foundation_test');

test('ReallocArrayBuffer keeps only an ArrayBuffer of exactly the size', () => {
  const exact = new ArrayBuffer(16);
  const r = addon.reallocArrayBuffer(exact, 16);
  assert.equal(r.result, true);
  assert.equal(r.buffer, exact, 'the very same ArrayBuffer');
  for (const value of [undefined, null, 16, new ArrayBuffer(15), new ArrayBuffer(17), new Uint8Array(16)]) {
    const n = addon.reallocArrayBuffer(value, 16);
    assert.equal(n.result, true);
    assert.ok(n.buffer instanceof ArrayBuffer);
    assert.notEqual(n.buffer, value);
    assert.equal(n.buffer.byteLength, 16);
  }
});

test('ExtendArrayBuffer keeps any ArrayBuffer that is large enough', () => {
  const larger = new ArrayBuffer(32);
  assert.equal(addon.extendArrayBuffer(larger, 16).buffer, larger);
  const smaller = new ArrayBuffer(8);
  const r = addon.extendArrayBuffer(smaller, 16);
  assert.notEqual(r.buffer, smaller);
  assert.equal(r.buffer.byteLength, 16);
});

test('a size no ArrayBuffer can have answers false instead of ending the process', () => {
  const r = addon.reallocArrayBuffer(null, 2 ** 53);
  assert.equal(r.result, false);
});

test('GetCurrModulePath answers the real directory of the addon, even through a link', () => {
  const direct = addon.modulePath();
  assert.equal(direct.result, true, direct.description);
  assert.equal(direct.directory, fs.realpathSync(addonDir) + '/');

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellix-modpath-'));
  try {
    const link = path.join(dir, 'linked.node');
    fs.symlinkSync(addonPath('foundation_test'), link);
    // A fresh process, so that the addon is first opened through the link.
    const out = execFileSync(process.execPath, ['-e',
      'const m = { exports: {} }; process.dlopen(m, process.argv[1]); console.log(JSON.stringify(m.exports.modulePath()));',
      link], { timeout: 120000 }).toString();
    const r = JSON.parse(out);
    assert.equal(r.result, true, r.description);
    assert.equal(r.directory, fs.realpathSync(addonDir) + '/');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
