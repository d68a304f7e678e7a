'use strict';
// NEUVEX_GGML_DIR: a directory without ggml, then one with ggml but without the
// qwen library. The runtime is made ready once per process, so this file has its
// own process.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { loadAddon } = require('../lib/build.js');
const { tempDir, ggmlDir, modelDir, speaker } = require('./helpers.js');

const addon = loadAddon('corvia');
const ggml = new addon.ggmlJs();

test('ggml is looked for until it is found, engines get one attempt each', async (t) => {
  const empty = tempDir(t);
  process.env.NEUVEX_GGML_DIR = empty;
  const qwenModel = modelDir(t, 'qwen');
  for (let attempt = 0; attempt < 2; ++attempt) {
    const list = ggml.getDeviceList();
    assert.strictEqual(list.result, false);
    assert.ok(list.description.startsWith(`ggml init - dlopen failed for ${path.join(empty, 'libggml.so')}: `), list.description);
    const created = ggml.createTtsPipeline(0, qwenModel);
    assert.ok(created.description.startsWith('ggml init - dlopen failed for '), created.description);
  }

  // Written with a trailing slash: the libraries are found all the same.
  process.env.NEUVEX_GGML_DIR = `${ggmlDir(t, { engines: ['omnivoice'] })}/`;
  const list = ggml.getDeviceList();
  assert.strictEqual(list.result, true, list.description);
  assert.strictEqual(list.DeviceList.length, 1);

  const first = ggml.createTtsPipeline(0, qwenModel);
  const library = path.join(process.env.NEUVEX_GGML_DIR, 'libqwen.so');
  assert.strictEqual(first.result, false);
  assert.ok(first.description.startsWith(`Create engine - dlopen failed for ${library}: `), first.description);
  for (let again = 0; again < 2; ++again) {
    assert.deepStrictEqual(ggml.createTtsPipeline(0, qwenModel),
      { result: false, description: 'Create engine - qwen engine previously failed to load' });
  }

  // The other engine is not affected.
  const omni = ggml.createTtsPipeline(0, modelDir(t, 'omnivoice'));
  assert.strictEqual(omni.result, true, omni.description);
  const spoken = await omni.pipeline.synthesize({ text: 'still here', refAudio: speaker(120) });
  assert.strictEqual(spoken.result, true, spoken.description);
  omni.pipeline.close();

  // Once ready, the setting is not read again.
  process.env.NEUVEX_GGML_DIR = empty;
  assert.strictEqual(ggml.getDeviceList().result, true);
});
