'use strict';
// NeuvexJs as JavaScript sees it: the class, argument checks with their exact
// messages, the lifecycle, models, colours, pictures before initialisation,
// layer timing, and loading without a library beside the addon.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { addonPath } = require('../lib/build');
const { NeuvexJs, resources, ready, bgrx } = require('./effects');

const METHODS = ['getVersion', 'initialize', 'uninitialize', 'isUsable', 'getAvailableDevices', 'getDefaultDevice',
  'loadModel', 'openDevice', 'openedDeviceName', 'setOutputMode', 'processFrame', 'setOutputSize', 'setProperty',
  'getAllProperties', 'setChequerColour', 'setBackgroundImage', 'setOverlayImage', 'debugNextFrame', 'probeDevices',
  'getProbeDevicesResult', 'terminateDeviceProbes'];

test('the module exports NeuvexJs with its methods', () => {
  assert.deepEqual(Object.getOwnPropertyNames(NeuvexJs.prototype).filter((n) => n !== 'constructor'), METHODS);
  const engine = new NeuvexJs('arguments', 'are', 'ignored');
  assert.equal(engine.getVersion(), -1);
  assert.equal(engine.isUsable(), false);
  assert.equal(engine.debugNextFrame(), undefined);
});

test('arguments are checked in order with fixed messages', () => {
  const { dir } = resources();
  const engine = new NeuvexJs();
  const fail = (description) => ({ result: false, description });
  const cases = [
    ['initialize', [], fail('Invalid number of arguments')],
    ['initialize', ['blur'], fail('Invalid number of arguments')],
    ['initialize', ['blur', 7], fail('Wrong argument (string expected)')],
    ['initialize', [2, dir], fail('Wrong argument (string expected)')],
    ['initialize', ['Blur', dir], fail('Unknown Neuvex output mode')],
    ['initialize', ['faceAll', dir], fail('Unsupported output format')],
    ['initialize', ['faceProcessed', dir], fail('Unsupported output format')],
    ['loadModel', [], fail('Invalid number of arguments')],
    ['loadModel', [{}], fail('Wrong argument (path expected)')],
    ['setOutputMode', [], fail('Invalid number of arguments')],
    ['setOutputMode', [1], fail('Wrong argument (output mode expected)')],
    ['setOutputMode', ['BLUR'], fail('Unknown Neuvex output mode')],
    ['setOutputMode', ['blur'], fail('Not initialized')],
    ['setOutputSize', [640], fail('Invalid number of arguments')],
    ['setOutputSize', [640, '480'], fail('Wrong argument (number expected)')],
    ['setOutputSize', [640, 480], fail('Not initialized')],
    ['setProperty', ['x'], fail('Invalid number of arguments')],
    ['setProperty', [1, 2], fail('Wrong argument (string expected)')],
    ['setProperty', ['x', 2], fail('Not initialized')],
    ['getAllProperties', [], fail('Not initialized')],
    ['getAvailableDevices', ['3'], fail('Wrong argument 3 (number expected)')],
    ['setChequerColour', ['red'], fail('Wrong argument 0 (number expected)')],
    ['setChequerColour', [1, null], fail('Wrong argument 1 (number expected)')],
    ['setChequerColour', [1, 2], fail('Not initialized')],
    ['setBackgroundImage', [5], fail('Wrong argument (object expected)')],
    ['setBackgroundImage', [], fail('Not initialized')],
    ['setOverlayImage', ['x'], fail('Wrong argument (object expected)')],
    ['setOverlayImage', [], fail('Not initialized')],
    ['probeDevices', [], fail('Invalid number of arguments')],
    ['probeDevices', [true], fail('Wrong argument (object expected)')],
    ['probeDevices', [{}], fail('Not initialized')],
    ['processFrame', [], fail('Invalid number of arguments')],
    ['processFrame', ['frame'], fail('Wrong argument (object expected)')],
    ['openDevice', [], fail('Not initialized')],
    ['uninitialize', [], { result: true, description: '' }],
    ['terminateDeviceProbes', [], fail('Probe is not running')],
    ['getProbeDevicesResult', [], fail('Probe is not running')],
  ];
  for (const [method, args, expected] of cases)
    assert.deepEqual(engine[method](...args), expected, `${method}(${args.map(String).join(', ')})`);
  // Still uninitialised after the refused initialisations, and a function counts as an object.
  assert.equal(engine.getVersion(), -1);
  assert.deepEqual(engine.probeDevices(() => {}), fail('Not initialized'));
  assert.deepEqual(engine.getAvailableDevices(), []);
  assert.deepEqual(engine.getDefaultDevice(),
    { hash: '0x0000000000000000', description: '', acceleration: 0, isHelper: false, isPreferred: false });
  assert.equal(engine.openedDeviceName(), '');
});

test('initialize, uninitialize and initialize again', () => {
  const { dir, modelPath } = resources({ settings: { version: 1234 } });
  const engine = new NeuvexJs();
  assert.deepEqual(engine.initialize('chequerBoard', dir), { result: true, description: '' });
  assert.equal(engine.getVersion(), 1234);
  assert.deepEqual(engine.initialize('blur', dir), { result: false, description: 'Already initialized' });
  assert.deepEqual(engine.loadModel(modelPath), { result: true, description: '' });
  engine.getAvailableDevices();
  assert.deepEqual(engine.openDevice(), { result: true, description: 'Opened Neuvex device "CPU implementation"' });
  assert.equal(engine.isUsable(), true);
  assert.equal(engine.openedDeviceName(), 'CPU implementation');

  assert.deepEqual(engine.uninitialize(), { result: true, description: '' });
  assert.equal(engine.getVersion(), -1);
  assert.equal(engine.isUsable(), false);
  assert.equal(engine.openedDeviceName(), '');
  assert.deepEqual(engine.getAvailableDevices(), []);
  assert.deepEqual(engine.initialize('blur', dir), { result: true, description: '' });
  assert.equal(engine.isUsable(), false);  // a new engine: no model, no device

  assert.deepEqual(engine.initialize.call(new NeuvexJs(), 'blur', path.join(dir, 'missing')),
    { result: false, description: `Resource directory ${path.join(dir, 'missing')} does not exist` });
});

test('models: the loaded path is not loaded again, failures forget the model', () => {
  const res = resources({ devices: { devices: [{ name: 'CPU' }, { name: 'NPU', acceleration: 19 }] } });
  const engine = new NeuvexJs();
  assert.deepEqual(engine.loadModel(''), { result: true, description: '' });  // equals "no model", before initialize
  assert.deepEqual(engine.loadModel(res.modelPath), { result: false, description: 'Not initialized' });
  engine.initialize('blur', res.dir);
  assert.deepEqual(engine.loadModel(''), { result: true, description: '' });
  assert.deepEqual(engine.loadModel(res.modelPath), { result: true, description: '' });
  engine.getAvailableDevices();
  assert.equal(engine.openDevice().result, true);
  assert.equal(engine.openedDeviceName(), 'CPU');
  // The same path, written another way: no load. The file is gone, so a load would fail.
  fs.renameSync(res.modelPath, res.file('moved.json'));
  assert.deepEqual(engine.loadModel(res.dir + '//model.json'), { result: true, description: '' });

  // A model that runs on another device moves the engine, and says so.
  fs.writeFileSync(res.file('npu.json'), JSON.stringify({ segmentation: { rule: 'luma' }, device: 'NPU' }));
  assert.deepEqual(engine.loadModel(res.file('npu.json')),
    { result: true, description: 'Changed Neuvex device from CPU to NPU' });
  assert.equal(engine.openedDeviceName(), 'NPU');

  const failed = engine.loadModel(res.file('missing.json'));
  assert.equal(failed.result, false);
  assert.match(failed.description, /^Could not open .*missing\.json/);
  assert.equal(engine.isUsable(), false);  // the model is forgotten
  assert.deepEqual(engine.loadModel(''), { result: true, description: '' });
});

test('a path holding a NUL character is refused, never cut short to the file before it', () => {
  const res = resources();
  const engine = new NeuvexJs();
  const refused = (description) => ({ result: false, description });
  // Each path up to its NUL names a usable folder or model.
  const cases = [
    ['initialize', ['blur', `${res.dir}\0.other`], refused('Resource folder holds a NUL character')],
    ['initialize', ['blur', `${res.dir}/\0`], refused('Resource folder holds a NUL character')],
    ['initialize', ['blur', res.dir], { result: true, description: '' }],
    ['loadModel', [`${res.modelPath}\0.other`], refused('Model path holds a NUL character')],
    ['loadModel', [`\0${res.modelPath}`], refused('Model path holds a NUL character')],
    ['setProperty', ['modelPath', `${res.modelPath}\0`], refused('Model path holds a NUL character')],
  ];
  for (const [method, args, expected] of cases)
    assert.deepEqual(engine[method](...args), expected, `${method}(${JSON.stringify(args)})`);
  engine.getAvailableDevices();
  assert.deepEqual(engine.openDevice(), refused('No model loaded'));  // none of the refused paths loaded one
  assert.deepEqual(engine.loadModel(res.modelPath), { result: true, description: '' });
});

test('output mode and size', () => {
  const { engine } = ready('blur');
  for (const mode of ['alpha', 'chequerBoard', 'blur', 'overlay', 'bgra', 'passthrough'])
    assert.deepEqual(engine.setOutputMode(mode), { result: true, description: '' });
  assert.deepEqual(engine.setOutputMode('faceAll'), { result: false, description: 'Unsupported output format' });
  assert.deepEqual(engine.setOutputSize(4, 2), { result: true, description: '' });
  const frame = bgrx(8, 4, () => [1, 2, 3, 0]);
  let answer = engine.processFrame(frame);
  assert.deepEqual([answer.width, answer.height], [4, 2]);
  assert.deepEqual(engine.setOutputSize(0, 480), { result: true, description: '' });  // removes the fixed size
  answer = engine.processFrame(frame);
  assert.deepEqual([answer.width, answer.height], [8, 4]);
});

test('chequerboard colours, background and overlay need only the engine', () => {
  const { dir } = resources();
  const engine = new NeuvexJs();
  engine.initialize('chequerBoard', dir);
  assert.deepEqual(engine.setChequerColour(), { result: true });
  assert.deepEqual(engine.setChequerColour(0x123456), { result: true });
  assert.deepEqual(engine.setBackgroundImage(), { result: true, description: '' });
  assert.deepEqual(engine.setOverlayImage(), { result: true, description: '' });
  engine.uninitialize();
  assert.deepEqual(engine.setChequerColour(1, 2), { result: false, description: 'Not initialized' });
  assert.deepEqual(engine.setOverlayImage(), { result: false, description: 'Not initialized' });
});

test('debugNextFrame makes the next run, and only that one, report layer timing', () => {
  const { engine, file } = ready('blur', { settings: { layerTimingLog: 'timing.log' } });
  const frame = bgrx(8, 4, (x) => (x < 4 ? [200, 200, 200, 0] : [9, 9, 9, 0]));
  const lines = () => (fs.existsSync(file('timing.log')) ? fs.readFileSync(file('timing.log'), 'utf8').split('\n').filter(Boolean) : []);
  engine.processFrame(frame);
  assert.equal(lines().length, 0);
  assert.equal(engine.debugNextFrame(), undefined);
  assert.equal(engine.processFrame(frame).result, true);
  engine.processFrame(frame);
  assert.equal(lines().length, 1);
  assert.match(lines()[0], /^layer timing \(level 3\): decode /);
});

test('without the library beside the addon, the first load says where it looked and later ones fail at once', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'neuvex-alone-'));
  try {
    const copy = path.join(dir, 'neuvex.node');
    fs.copyFileSync(addonPath('neuvex'), copy);
    const script = `
      const { NeuvexJs } = require(${JSON.stringify(copy)});
      const out = [new NeuvexJs().initialize('blur', '/'), new NeuvexJs().initialize('blur', '/'),
                   new NeuvexJs().getVersion()];
      process.stdout.write(JSON.stringify(out));`;
    const out = JSON.parse(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 }));
    assert.deepEqual(out, [
      { result: false, description: `Could not find Neuvex dylib at ${fs.realpathSync(dir)}/libneuvex.so` },
      { result: false, description: 'No Neuvex factory function available' },
      -1,
    ]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
