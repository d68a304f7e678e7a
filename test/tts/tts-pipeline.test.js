'use strict';
// ggmlJs on the real ggml laid out beside the addon, and the life of a
// TtsPipelineJs: creation from a model directory, versions, closing.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { loadAddon } = require('../lib/build.js');
const { modelDir, tempDir } = require('./helpers.js');

delete process.env.NEUVEX_GGML_DIR;
const addon = loadAddon('corvia');
const { ggmlJs, TtsPipelineJs } = addon;

test('ggmlJs and TtsPipelineJs with their methods in order', () => {
  const methods = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
  assert.deepStrictEqual(methods(ggmlJs), ['getDeviceList', 'createTtsPipeline']);
  assert.deepStrictEqual(methods(TtsPipelineJs), ['encodeReference', 'synthesize', 'cancel', 'getProgress', 'getVersion', 'close']);
});

test('the device list is what this ggml reports: one processor', () => {
  const answer = new ggmlJs().getDeviceList();
  assert.deepStrictEqual(Object.keys(answer), ['result', 'description', 'DeviceList']);
  assert.strictEqual(answer.result, true);
  assert.strictEqual(answer.DeviceList.length, 1);
  const [device] = answer.DeviceList;
  // No "deviceId": ggml gives the processor none.
  assert.deepStrictEqual(Object.keys(device), ['deviceNumber', 'name', 'description', 'type', 'memoryTotal', 'memoryFree', 'caps']);
  assert.strictEqual(device.deviceNumber, 0);
  assert.strictEqual(device.name, 'CPU');
  assert.strictEqual(device.type, 'cpu');
  assert.ok(device.memoryTotal > 0 && device.memoryFree <= device.memoryTotal);
  assert.deepStrictEqual(Object.keys(device.caps), ['async', 'hostBuffer', 'bufferFromHostPtr', 'events']);
  for (const value of Object.values(device.caps)) assert.strictEqual(typeof value, 'boolean');
});

test('createTtsPipeline refuses what it cannot use, in the order it checks', (t) => {
  const ggml = new ggmlJs();
  const qwen = modelDir(t, 'qwen');
  const broken = modelDir(t, 'qwen', { config: { engine: 'Qwen' } });
  const noFiles = tempDir(t);
  require('node:fs').writeFileSync(path.join(noFiles, 'config.json'), '{"engine":"omnivoice","model":"m.bin","codec":"c.bin"}');
  const cases = [
    [[], 'Invalid number of arguments'],
    [[0], 'Invalid number of arguments'],
    [['0', qwen], 'Wrong argument 0 (number expected)'],
    [[0, 5], 'Wrong argument 1 (string expected)'],
    // Cut at the NUL, the path would name the good model folder.
    [[0, `${qwen}\0.other`, { useFa: 1 }], 'Model folder holds a NUL character'],
    [[0, qwen, { useFa: 1 }], 'Wrong options.useFa (boolean expected)'],
    [[0, '/nonexistent/model'], 'Model config - Cannot read model config: /nonexistent/model/config.json'],
    [[-1, '/nonexistent/model'], 'Model config - Cannot read model config: /nonexistent/model/config.json'],
    [[0, broken], "Model config - config.json has unknown engine 'Qwen' (expected qwen | omnivoice)"],
    [[-1, qwen], 'Wrong device index'],
    [[1, qwen], 'Wrong device index'],
    [[1.9, qwen], 'Wrong device index'],
    [[0, noFiles], `Create engine - ov_init failed: cannot open ${path.join(noFiles, 'm.bin')}: No such file or directory`],
  ];
  for (const [args, description] of cases) {
    const answer = ggml.createTtsPipeline(...args);
    assert.deepStrictEqual(answer, { result: false, description }, JSON.stringify(args));
  }
});

test('pipelines of either engine, with options the engine may ignore', (t) => {
  const ggml = new ggmlJs();
  for (const [engine, version] of [['qwen', 3], ['omnivoice', 5]]) {
    const dir = modelDir(t, engine);
    for (const args of [[0, dir], [0.9, dir], [0, dir, { useFa: undefined }], [0, dir, { useFa: false }], [0, dir, 'fast']]) {
      const answer = ggml.createTtsPipeline(...args);
      assert.deepStrictEqual(Object.keys(answer), ['pipeline', 'result', 'description']);
      assert.strictEqual(answer.result, true, answer.description);
      assert.ok(answer.pipeline instanceof TtsPipelineJs);
      assert.strictEqual(answer.pipeline.getVersion(), version);
      assert.strictEqual(answer.pipeline.getProgress(), 0);
      assert.deepStrictEqual(answer.pipeline.close(), { result: true, description: '' });
    }
  }
});

test('a pipeline made from JavaScript, or from an External this addon did not make, is closed', async () => {
  const tags = loadAddon('neuvex_tags_test');
  for (const args of [[], [{}], [tags.makeExternal('untagged')], [tags.makeExternal('vad')]]) {
    const pipeline = new TtsPipelineJs(...args);
    assert.strictEqual(pipeline.getVersion(), -1);
    assert.strictEqual(pipeline.getProgress(), 0);
    assert.deepStrictEqual(pipeline.cancel(), { result: true });
    assert.deepStrictEqual(pipeline.encodeReference({}), { result: false, description: 'Closed' });
    assert.deepStrictEqual(await pipeline.synthesize({ text: 'x' }), { result: false, description: 'Closed' });
    assert.deepStrictEqual(pipeline.close(), { result: true, description: '' });
  }
});

test('a closed pipeline answers Closed from then on', async (t) => {
  const { pipeline } = new ggmlJs().createTtsPipeline(0, modelDir(t, 'omnivoice'));
  assert.deepStrictEqual(pipeline.close(), { result: true, description: '' });
  assert.deepStrictEqual(pipeline.close(), { result: true, description: '' });
  assert.strictEqual(pipeline.getVersion(), -1);
  assert.deepStrictEqual(pipeline.cancel(), { result: true });
  assert.deepStrictEqual(await pipeline.synthesize({ text: 'x', refAudio: {} }), { result: false, description: 'Closed' });
});
