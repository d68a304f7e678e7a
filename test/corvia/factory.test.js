'use strict';
// corviaJs: the module's exports, initialise and uninitialise, the device list
// and its device objects, and the create family with its argument checks.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  corvia, corviaJs, VadPipelineJs, SpeechToTextPipelineJs, StreamingSpeechToTextPipelineJs, VoiceGenPipelineJs,
  cacheDir, model, ready, pipeline, collect, fail, ok, tempDir,
} = require('./corvia');

const PIPELINE_BASE = ['getVersion', 'getDevice', 'getAllProperties', 'setProperty', 'getProperty', 'close'];

test('the module exports corviaJs and the audio pipeline classes with their methods in order', () => {
  assert.deepEqual(Object.keys(corvia), ['corviaJs', 'LipSyncPipelineJs', 'VoiceGenPipelineJs', 'FaceEncodingContextJs',
    'VadPipelineJs', 'SpeechToTextPipelineJs', 'TrackerPipelineJs', 'OcrPipelineJs', 'StreamingSpeechToTextPipelineJs',
    'ggmlJs', 'TtsPipelineJs']);
  const methods = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(methods(corviaJs), ['getVersion', 'initialize', 'uninitialize', 'getDeviceList',
    'createLipSyncPipeline', 'createVoiceGenPipeline', 'createVadPipeline', 'createSpeechToTextPipeline',
    'createTrackerPipeline', 'createOcrPipeline', 'createStreamingSpeechToTextPipeline',
    'createWhisperStreamingPipeline']);
  assert.deepEqual(methods(VoiceGenPipelineJs), [...PIPELINE_BASE, 'setReferenceVoice', 'generateVoice']);
  assert.deepEqual(methods(VadPipelineJs), [...PIPELINE_BASE, 'getVad16ms', 'getVadProb16ms']);
  assert.deepEqual(methods(SpeechToTextPipelineJs), [...PIPELINE_BASE, 'setVad', 'run']);
  assert.deepEqual(methods(StreamingSpeechToTextPipelineJs), [...PIPELINE_BASE, 'start', 'addSamples', 'finish']);
});

test('initialize, uninitialize and getVersion follow the factory lifecycle', () => {
  const failing = cacheDir({ failures: { setCacheDirectory: 'Cache volume is read-only' } });
  const factory = new corviaJs('arguments', 'are', 'ignored');
  const cases = [
    [[], fail('Invalid number of arguments')],
    [[7], fail('Wrong argument 0 (string expected)')],
    [[cacheDir(), '1'], fail('Wrong argument 1 (number expected)')],
    [[cacheDir(), undefined], fail('Wrong argument 1 (number expected)')],
    [[''], fail('setCacheDirectory - No cache directory given')],
  ];
  for (const [args, expected] of cases) {
    factory.uninitialize();
    assert.deepEqual(factory.initialize(...args), expected, JSON.stringify(args));
  }
  // A refused cache directory keeps the factory: it answers, and a retry is refused.
  assert.deepEqual(factory.uninitialize(), ok);
  assert.deepEqual(factory.initialize(failing), fail('setCacheDirectory - Cache volume is read-only'));
  assert.equal(factory.getVersion(), 1120);
  assert.equal(factory.getDeviceList().result, true);
  assert.deepEqual(factory.initialize(cacheDir()), fail('Already initialized'));
  assert.deepEqual(factory.uninitialize(), ok);
  assert.equal(factory.getVersion(), -1);
  assert.deepEqual(factory.getDeviceList(), fail('Not initialized'));
  // -1 becomes the option 4294967295; the stand-in takes any option.
  assert.deepEqual(factory.initialize(cacheDir({ version: 1119 }), -1), ok);
  assert.equal(factory.getVersion(), 1119);
  assert.deepEqual(factory.initialize(cacheDir()), fail('Already initialized'));
  assert.deepEqual(new corviaJs().uninitialize(), ok);
});

test('initialize loads the library beside the real addon file once, and says where it looked', () => {
  const { execFileSync } = require('node:child_process');
  const { addonPath, addonDir } = require('../lib/build');
  const lonely = tempDir();
  fs.copyFileSync(addonPath('corvia'), path.join(lonely, 'corvia.node'));
  // Reached through a link in another folder: the library is looked for beside the real file.
  const linked = tempDir();
  fs.symlinkSync(addonPath('corvia'), path.join(linked, 'corvia.node'));
  const script = (addon) => `
    const { corviaJs } = require(${JSON.stringify(addon)});
    const a = new corviaJs();
    const b = new corviaJs();
    process.stdout.write(JSON.stringify([a.initialize(${JSON.stringify(cacheDir())}),
      b.initialize(${JSON.stringify(cacheDir())}), a.getVersion()]));`;
  const run = (addon) => JSON.parse(execFileSync(process.execPath, ['-e', script(addon)], { encoding: 'utf8', timeout: 120000 }));
  assert.deepEqual(run(path.join(lonely, 'corvia.node')), [
    fail(`Create instance - Could not find Neuvex dylib at ${fs.realpathSync(lonely)}/libneuvex.so`),
    fail('Create instance - No Neuvex factory function available'),
    -1,
  ]);
  assert.deepEqual(run(path.join(linked, 'corvia.node')), [ok, ok, 1120]);
  assert.ok(fs.existsSync(path.join(addonDir, 'libneuvex.so')));
});

test('device objects: code texts, the properties gate at version 1120, repeated keys and empty values', () => {
  const devices = [
    { runtime: 9, vendor: 7, hardware: 5, deviceNumber: 3, description: 'Accelerator X',
      properties: [['memory', '8 GB'], ['driver', ''], ['memory', '16 GB']] },
    { runtime: -1, vendor: 4, hardware: 2, deviceNumber: 1, description: 'Neural engine' },
    { runtime: 6, vendor: -1, hardware: -1, description: '' },
  ];
  const list = ready({ devices }).getDeviceList();
  assert.equal(list.result, true);
  assert.deepEqual(list.DeviceList, [
    { runtime: 'Unknown runtime 9', vendor: 'Unknown vendor 7', hardware: 'Unknown hardware 5', deviceNumber: 3,
      description: 'Accelerator X', properties: { memory: '16 GB', driver: '' } },
    { runtime: 'Invalid', vendor: 'Apple', hardware: 'Npu', deviceNumber: 1, description: 'Neural engine',
      properties: {} },
    { runtime: 'CoreMl', vendor: 'Invalid', hardware: 'Invalid', deviceNumber: 0, description: '', properties: {} },
  ]);
  assert.deepEqual(Object.keys(list.DeviceList[0]),
    ['runtime', 'vendor', 'hardware', 'deviceNumber', 'description', 'properties']);
  assert.deepEqual(Object.keys(list), ['result', 'description', 'DeviceList']);
  const old = ready({ version: 1119, devices }).getDeviceList().DeviceList;
  assert.equal('properties' in old[0], false);
  const texts = ['Internal', 'Openvino', 'OnnxCpu', 'OnnxDirectMl', 'OnnxTrtRtx', 'TrtRtx', 'CoreMl'];
  const all = ready({ devices: texts.map((_, i) => ({ runtime: i, vendor: i % 5, hardware: i % 3 })) })
    .getDeviceList().DeviceList;
  assert.deepEqual(all.map((d) => d.runtime), texts);
  assert.deepEqual(all.map((d) => d.vendor), ['Internal', 'Intel', 'NVidia', 'AMD', 'Apple', 'Internal', 'Intel']);
  assert.deepEqual(all.map((d) => d.hardware), ['Cpu', 'Gpu', 'Npu', 'Cpu', 'Gpu', 'Npu', 'Cpu']);
});

test('device property keys that name parts of every object are own keys of the properties', () => {
  const properties = [['__proto__', 'a'], ['constructor', 'b'], ['toString', 'c'], ['__proto__', 'd']];
  const [device] = ready({ devices: [{ description: 'X', properties }] }).getDeviceList().DeviceList;
  assert.equal(Object.getPrototypeOf(device.properties), Object.prototype);
  assert.deepEqual(Object.entries(device.properties), [['__proto__', 'd'], ['constructor', 'b'], ['toString', 'c']]);
  assert.deepEqual(JSON.parse(JSON.stringify(device.properties)), JSON.parse('{"__proto__":"d","constructor":"b","toString":"c"}'));
});

test('a device list the library breaks is read as far as it is sound', () => {
  const devices = [{ description: 'one', properties: [['a', 'b']] }, { description: 'two' }];
  // A negative count: no devices, and every index is out of range.
  const negative = ready({ devices, contractFaults: { deviceCount: -3 } });
  assert.deepEqual(negative.getDeviceList().DeviceList, []);
  assert.deepEqual(negative.createVadPipeline(0, model('vad')), fail('Wrong device index'));
  // Records without a description: empty texts and no pairs.
  assert.deepEqual(ready({ devices, contractFaults: { nullDescriptions: true } }).getDeviceList().DeviceList
    .map((d) => [d.description, d.properties]), [['', {}], ['', {}]]);
  // Null records: empty objects.
  assert.deepEqual(ready({ devices, contractFaults: { nullRecords: true } }).getDeviceList().DeviceList, [{}, {}]);
  assert.deepEqual(ready({ devices: [] }).getDeviceList().DeviceList, []);
});

test('the device index: the kept list, ToInt32 and its bounds', () => {
  const devices = [{ description: 'zero' }, { description: 'one', deviceNumber: 1 }];
  const factory = new corviaJs();
  assert.deepEqual(factory.initialize(cacheDir({ devices })), ok);
  const vad = model('vad');
  assert.deepEqual(factory.createVadPipeline(0, vad), fail('Wrong device index'), 'before getDeviceList');
  factory.getDeviceList();
  const cases = [[-1, false], [2, false], [2 ** 32, true], [0, true], [1.9, true], [NaN, true], [-0.5, true]];
  for (const [index, usable] of cases) {
    const answer = factory.createVadPipeline(index, vad);
    assert.equal(answer.result, usable, String(index));
    if (!usable) assert.deepEqual(answer, fail('Wrong device index'));
  }
  // 1.9 selects device 1, NaN device 0.
  assert.equal(factory.createVadPipeline(1.9, vad).pipeline.getDevice().Device.description, 'one');
  assert.equal(factory.createVadPipeline(NaN, vad).pipeline.getDevice().Device.description, 'zero');
  factory.uninitialize();
  assert.deepEqual(factory.createVadPipeline(0, vad), fail('Not initialized'));
});

test('the create family checks its arguments in order and answers the factory failure with its prefix', () => {
  const factory = ready({ failures: { createOcrPipeline: 'Out of device memory' } });
  const vad = model('vad');
  const members = [
    ['createLipSyncPipeline', 'Error creating pipeline - '],
    ['createVoiceGenPipeline', 'Error creating VoiceGenPipeline - '],
    ['createVadPipeline', 'Error creating VadPipeline - '],
    ['createSpeechToTextPipeline', 'Error creating SpeechToTextPipeline - '],
    ['createTrackerPipeline', 'Error creating TrackerPipeline - '],
    ['createOcrPipeline', 'Error creating OcrPipeline - '],
    ['createStreamingSpeechToTextPipeline', 'Error creating StreamingSpeechToTextPipeline - '],
  ];
  const missing = path.join(tempDir(), 'missing.json');
  for (const [method, prefix] of members) {
    const call = (...args) => factory[method](...args);
    assert.deepEqual(call(0), fail('Invalid number of arguments'), method);
    assert.deepEqual(call('0', vad), fail('Wrong argument 0 (number expected)'), method);
    assert.deepEqual(call(5, 7), fail('Wrong device index'), method);
    assert.deepEqual(call(0, new ArrayBuffer(8)), fail('Providing model data as array buffer is not implemented yet'));
    assert.deepEqual(call(0, { path: vad }), fail('Wrong argument 1 (string or array buffer expected)'));
    assert.deepEqual(call(0, missing), fail(`${prefix}Could not open ${missing}: No such file or directory`), method);
  }
  assert.deepEqual(factory.createOcrPipeline(0, 7, 'x'), fail('Wrong argument 2 (number expected)'));
  assert.deepEqual(factory.createOcrPipeline(0, model('ocr'), 5), fail('Error creating OcrPipeline - Out of device memory'));
  assert.ok(factory.createTrackerPipeline(0, model('tracker')).pipeline instanceof corvia.TrackerPipelineJs);
  const created = factory.createVadPipeline(0, vad);
  assert.deepEqual(Object.keys(created), ['pipeline', 'result', 'description']);
  assert.ok(created.pipeline instanceof VadPipelineJs);
  const tracker = model('tracker');
  assert.deepEqual(factory.createVadPipeline(0, tracker),
    fail(`Error creating VadPipeline - Model ${tracker} is not a vad model but a tracker model`));
});

test('a path holding a NUL character is refused, never cut short to the file before it', () => {
  const factory = ready();
  const refused = (what) => fail(`${what} holds a NUL character`);
  // Each path up to its NUL names a usable folder or model.
  const cases = [
    ['initialize', [`${cacheDir()}\0x`], refused('Cache folder'), new corviaJs()],
    ['createLipSyncPipeline', [0, `${model('lipSync')}\0x`], refused('Model path')],
    ['createVoiceGenPipeline', [0, `${model('voiceGen')}\0x`], refused('Model path')],
    ['createVadPipeline', [0, `${model('vad')}\0.other`], refused('Model path')],
    ['createSpeechToTextPipeline', [0, `${model('speechToText')}\0`], refused('Model path')],
    ['createTrackerPipeline', [0, `${model('tracker')}\0x`], refused('Model path')],
    ['createOcrPipeline', [0, `${model('ocr')}\0x`, 0], refused('Model path')],
    ['createStreamingSpeechToTextPipeline', [0, `${model('streamingSpeechToText')}\0x`], refused('Model path')],
    ['createWhisperStreamingPipeline', [0, `${model('streamingSpeechToText')}\0x`, pipeline('vad', {}, factory)],
      refused('Model path')],
  ];
  for (const [method, args, expected, target = factory] of cases)
    assert.deepEqual(target[method](...args), expected, method);
  // The refused paths changed nothing: the factory still makes pipelines of the files.
  assert.equal(factory.createVoiceGenPipeline(0, model('voiceGen')).result, true);
});

test('createWhisperStreamingPipeline takes over a voice activity object of this addon only', () => {
  const factory = ready({ failures: { createWhisperStreamingPipeline: 'No streaming on this device' } });
  const stream = model('streamingSpeechToText');
  const vad = pipeline('vad', {}, factory);
  const closed = pipeline('vad', {}, factory);
  closed.close();
  const otherClass = pipeline('speechToText', {}, factory);
  const cases = [
    [[0, stream], fail('Invalid number of arguments')],
    [[0, stream, 5], fail('Wrong argument (object expected)')],
    [[0, stream, () => vad], fail('Wrong argument (vad pipeline expected)')],
    [[0, stream, {}], fail('Wrong argument (vad pipeline expected)')],
    [[0, stream, otherClass], fail('Wrong argument (vad pipeline expected)')],
    [[0, stream, Object.create(VadPipelineJs.prototype)], fail('Wrong argument (vad pipeline expected)')],
    [[0, stream, new Proxy(vad, {})], fail('Wrong argument (vad pipeline expected)')],
    [[0, stream, closed], fail('Wrong argument (vad pipeline is closed)')],
    [[0, stream, new VadPipelineJs()], fail('Wrong argument (vad pipeline is closed)')],
    [[0, 7, vad], fail('Wrong argument 1 (string or array buffer expected)')],
    [[0, new ArrayBuffer(4), vad], fail('Providing model data as array buffer is not implemented yet')],
    [[3, stream, vad], fail('Wrong device index')],
  ];
  for (const [args, expected] of cases) assert.deepEqual(factory.createWhisperStreamingPipeline(...args), expected);
  // None of these took the voice activity object over.
  assert.equal(vad.getVersion(), 1120);
  assert.equal(otherClass.getVersion(), 1120);
  // A factory failure still consumes it (the library deletes it).
  assert.deepEqual(factory.createWhisperStreamingPipeline(0, stream, vad),
    fail('Error creating StreamingSpeechToTextPipeline - No streaming on this device'));
  assert.equal(vad.getVersion(), -1);
  assert.deepEqual(vad.getVad16ms({}), fail('Closed'));

  const good = ready();
  const handed = pipeline('vad', {}, good);
  const created = good.createWhisperStreamingPipeline(0, stream, handed);
  assert.equal(created.result, true, created.description);
  assert.ok(created.pipeline instanceof StreamingSpeechToTextPipelineJs);
  assert.deepEqual(handed.getVad16ms({}), fail('Closed'));
  assert.deepEqual(good.createWhisperStreamingPipeline(0, stream, handed), fail('Wrong argument (vad pipeline is closed)'));
});

test('pipeline objects are made only from what this addon hands their constructors', () => {
  const tags = require('../lib/build').loadAddon('neuvex_tags_test');
  for (const argument of [undefined, 7, {}, tags.makeExternal('vad'), tags.makeExternal('untagged')]) {
    for (const Class of [VadPipelineJs, SpeechToTextPipelineJs, StreamingSpeechToTextPipelineJs, VoiceGenPipelineJs]) {
      const object = new Class(argument);
      assert.equal(object.getVersion(), -1);
      assert.deepEqual(object.getDevice(), fail('Closed'));
      assert.equal(object.close(), undefined);
    }
  }
  // Methods only run on objects of their own class.
  const vad = pipeline('vad');
  assert.throws(() => VadPipelineJs.prototype.getVad16ms.call(pipeline('speechToText'), {}), /Illegal invocation/);
  assert.throws(() => Object.create(VadPipelineJs.prototype).getVersion(), /Illegal invocation/);
  assert.throws(() => SpeechToTextPipelineJs.prototype.setVad.call({}, vad), /Illegal invocation/);
  // A subclass made from JavaScript is an object of the class, without a pipeline.
  class Mine extends VadPipelineJs {}
  assert.deepEqual(pipeline('speechToText').setVad(new Mine()), fail('Wrong argument (vad pipeline is closed)'));
});

test('pipelines outlive uninitialize and the collection of their factory', async () => {
  let factory = ready();
  const vad = pipeline('vad', {}, factory);
  const voiceGen = pipeline('voiceGen', {}, factory);
  factory.uninitialize();
  factory = null;
  await collect();
  assert.equal(vad.getVersion(), 1120);
  assert.equal(voiceGen.generateVoice({ targetText: 'still here' }).result, true);
  assert.equal(vad.getDevice().Device.hardware, 'Cpu');
});

test('objects left to the collector release their pipelines, also handed-over ones', async () => {
  const factory = ready();
  for (let i = 0; i < 50; i++) {
    const stt = pipeline('speechToText', {}, factory);
    stt.setVad(pipeline('vad', {}, factory));
    factory.createWhisperStreamingPipeline(0, model('streamingSpeechToText'), pipeline('vad', {}, factory));
    pipeline('voiceGen', {}, factory).generateVoice({ targetText: 'x' });
  }
  await collect();
  factory.uninitialize();
  await collect();
});

test('every environment has its own classes and slots: the addon works in workers at once', async () => {
  const { Worker } = require('node:worker_threads');
  const { addonPath } = require('../lib/build');
  const code = `
    const { workerData, parentPort } = require('node:worker_threads');
    const fs = require('node:fs');
    const { corviaJs } = require(workerData.addon);
    const factory = new corviaJs();
    factory.initialize(workerData.cache);
    factory.getDeviceList();
    const voiceGen = factory.createVoiceGenPipeline(0, workerData.voiceGen).pipeline;
    const stt = factory.createSpeechToTextPipeline(0, workerData.stt).pipeline;
    const voice = voiceGen.generateVoice({ targetText: workerData.text }).Voice;
    parentPort.postMessage(stt.run({ audio: voice }).text);`;
  const texts = ['worker one', 'worker two', 'worker three'];
  const heard = await Promise.all(texts.map((text) => new Promise((resolve, reject) => {
    const worker = new Worker(code, { eval: true, workerData: {
      addon: addonPath('corvia'), cache: cacheDir(), voiceGen: model('voiceGen'), stt: model('speechToText'), text } });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  assert.deepEqual(heard, texts);
});

test('workers terminated while they load the addon do not take the process down', () => {
  // Each worker loads the addon again and again until it is terminated, so that
  // termination lands inside registration; the process must live on.
  const { spawnSync } = require('node:child_process');
  const { addonPath } = require('../lib/build');
  const script = `
    const { Worker } = require('node:worker_threads');
    const p = ${JSON.stringify(addonPath('corvia'))};
    const code = 'const p = ' + JSON.stringify(p) + '; for (;;) { delete require.cache[p]; require(p); }';
    let left = 25;
    (function next() {
      if (left-- === 0) return console.log('survived');
      const worker = new Worker(code, { eval: true });
      worker.on('error', () => {});
      worker.once('online', () => setTimeout(() => worker.terminate().then(next), 5 + (left % 7)));
    })();`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.equal(child.status, 0, child.stderr);
  assert.match(child.stdout, /survived/);
});
