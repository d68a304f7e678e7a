'use strict';
// A ggml that lists no devices: every device index from 0 up runs on the engine
// library's own default. Its own process: the runtime is ready once per process.
const test = require('node:test');
const assert = require('node:assert');
const { loadAddon } = require('../lib/build.js');
const { ggmlDir, modelDir, speaker } = require('./helpers.js');

test('without devices any index from 0 up is taken', async (t) => {
  process.env.NEUVEX_GGML_DIR = ggmlDir(t, { fakeGgml: 'minimal' });
  const ggml = new (loadAddon('corvia').ggmlJs)();
  assert.deepStrictEqual(ggml.getDeviceList(), { result: true, description: '', DeviceList: [] });
  const dir = modelDir(t, 'qwen');
  assert.deepStrictEqual(ggml.createTtsPipeline(-1, dir), { result: false, description: 'Wrong device index' });
  for (const index of [0, 5]) {
    const created = ggml.createTtsPipeline(index, dir);
    assert.strictEqual(created.result, true, created.description);
    const spoken = await created.pipeline.synthesize({ text: 'default backend', refAudio: speaker(120) });
    assert.strictEqual(spoken.result, true, spoken.description);
    created.pipeline.close();
  }
});
