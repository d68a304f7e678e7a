'use strict';
// Externals that carry library objects are accepted only with the tag of the
// interface the receiver expects.
const test = require('node:test');
const assert = require('node:assert');
const { loadAddon } = require('../lib/build.js');

const addon = loadAddon('neuvex_tags_test');

test('an External is taken only as the interface it was tagged for', () => {
  const vad = addon.makeExternal('vad');
  const tracker = addon.makeExternal('tracker');
  assert.strictEqual(addon.takeAs('vad', vad), true);
  assert.strictEqual(addon.takeAs('tracker', tracker), true);
  assert.strictEqual(addon.takeAs('tracker', vad), false);
  assert.strictEqual(addon.takeAs('vad', tracker), false);
});

test('untagged Externals and other values are refused', () => {
  const others = [addon.makeExternal('untagged'), {}, [], 42, 'vad', null, undefined, () => {}];
  for (const [index, value] of others.entries()) {
    assert.strictEqual(addon.takeAs('vad', value), false, `value ${index}`);
  }
});
