'use strict';
// OculetJs without a running camera: the class, argument and validation tables with their
// exact texts in check order, answers before a connect, and the camera service through
// stand-in Lensward bundles.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('../lib/build.js');
const { useOwnRuntime, makeLensward } = require('./helpers.js');

const scratch = useOwnRuntime(test);
const { OculetJs } = loadAddon('oculet');

test('the module exports only OculetJs with its eleven methods', () => {
  assert.deepEqual(Object.keys(loadAddon('oculet')), ['OculetJs']);
  assert.deepEqual(Object.getOwnPropertyNames(OculetJs.prototype).filter((n) => n !== 'constructor'), [
    'startCameraService', 'stopCameraService', 'cameraServiceNeedsUpdate', 'setOfflineImage', 'connectToCamera',
    'initCameraInput', 'getConnectedClients', 'getNativeFormat', 'getOutputConfiguration', 'setOutputConfiguration',
    'newFrame',
  ]);
  // Callbacks that are not functions are treated as absent.
  const camera = new OculetJs('not a function', 42);
  assert.equal(camera.getNativeFormat().result, true);
});

test('answers before a connect', () => {
  const camera = new OculetJs();
  assert.deepEqual(camera.getNativeFormat(), {
    nativePixelFormat: 'bgra', nativePixelFormatEx: '', running: false, result: true, description: 'Camera is not running.',
  });
  assert.deepEqual(camera.newFrame({ anything: 1 }), {
    nativePixelFormat: 'bgra', nativePixelFormatEx: '', running: false, result: true, description: 'Camera is not running.',
  });
  assert.deepEqual(camera.initCameraInput({ width: 1280, height: 720 }), { result: false, description: 'You need to connect to camera first' });
  assert.deepEqual(camera.getConnectedClients(), { count: 0, paths: [], result: false, description: "Property '1668050548' not found" });
  assert.deepEqual(camera.getOutputConfiguration(), { result: false, description: 'Oculet version does not support this api.' });
  assert.deepEqual(camera.setOfflineImage(null), { result: false, description: "Property '1868982637' not found" });
  assert.deepEqual(camera.connectToCamera('Pellix Camera'), { result: false, description: "Can't find camera with name 'Pellix Camera'" });
  // A name of many megabytes comes back cut: its first 256 bytes.
  assert.deepEqual(camera.connectToCamera('n'.repeat(20 * 2 ** 20)),
    { result: false, description: `Can't find camera with name '${'n'.repeat(256)}...'` });
});

test('argument errors of every method', () => {
  const camera = new OculetJs();
  const none = 'Invalid number of arguments';
  const cases = [
    ['setOfflineImage', [], none],
    ['setOfflineImage', [5], 'Wrong argument (string or null expected)'],
    ['setOfflineImage', [undefined], 'Wrong argument (string or null expected)'],
    ['connectToCamera', [], none],
    ['connectToCamera', [{}], 'Wrong argument (string expected)'],
    ['initCameraInput', [], none],
    ['initCameraInput', ['1280x720'], 'Wrong argument (object expected)'],
    ['initCameraInput', [{ height: 720 }], "Params object is missing 'width' field"],
    ['initCameraInput', [{ width: 1280 }], "Params object is missing 'height' field"],
    ['initCameraInput', [Object.create({ width: 1280, height: 720 })], 'You need to connect to camera first'],
    ['initCameraInput', [Object.assign(() => {}, { width: '1280', height: 720 })], 'You need to connect to camera first'],
    ['initCameraInput', [Object.assign(() => {}, { width: '1280', height: undefined })],
      "Params object 'height' field is not an integer from -2147483648 to 2147483647"],
    ['setOutputConfiguration', [], none],
    ['setOutputConfiguration', ['x'], 'Wrong argument (object expected)'],
    ['newFrame', [], none],
    ['newFrame', [7], 'Wrong argument (object expected)'],
  ];
  for (const [method, args, description] of cases) {
    assert.deepEqual(camera[method](...args), { result: false, description }, `${method}(${args.map(String)})`);
  }
});

test('setOutputConfiguration checks its object key by key, the first failure wins', () => {
  const camera = new OculetJs();
  const inherited = Object.create({ Splash: 5 });
  const cases = [
    [{}, 'Invalid configuration.'],
    [{ Formats: 'NV12' }, "Configuration object 'Formats' field is not an array"],
    [{ Formats: ['NV12', 1] }, 'Formats array element is not a string'],
    [{ Formats: [], Resolutions: {} }, "Configuration object 'Resolutions' field is not an array"],
    [{ Resolutions: [1920] }, 'Resolutions array element is not an array'],
    [{ Resolutions: [[1920]] }, 'Resolution array is not 2 elements length'],
    [{ Resolutions: [['1920', 1080]] }, 'Resolution array element 0 is not a number'],
    [{ Resolutions: [[1920, '1080']] }, 'Resolution array element 1 is not a number'],
    // Sizes are whole signed 32-bit numbers: none wraps (2**32+640 is no 640) or is cut.
    [{ Resolutions: [[2 ** 32 + 640, 2 ** 32 + 480]] }, 'Resolution array element 0 is not an integer from -2147483648 to 2147483647'],
    [{ Resolutions: [[640, 479.5]] }, 'Resolution array element 1 is not an integer from -2147483648 to 2147483647'],
    [{ Resolutions: [[NaN, 480]] }, 'Resolution array element 0 is not an integer from -2147483648 to 2147483647'],
    [{ Formats: [], Resolutions: [[-(2 ** 31), 2 ** 31 - 1]] }, 'Invalid configuration.'],
    [{ ResolutionDefault: [1, 2 ** 31] }, 'ResolutionDefault array element 1 is not an integer from -2147483648 to 2147483647'],
    [{ Splash: undefined }, "Configuration object 'Splash' field is not a string"],
    [inherited, "Configuration object 'Splash' field is not a string"],
    [{ ResolutionDefault: 5 }, "Configuration object 'ResolutionDefault' field is not an array"],
    [{ ResolutionDefault: [1, 2, 3] }, 'ResolutionDefault array is not 2 elements length'],
    [{ ResolutionDefault: [null, 2] }, 'ResolutionDefault array element 0 is not a number'],
    [{ ResolutionDefault: [1, '2'] }, 'ResolutionDefault array element 1 is not a number'],
    [{ Rate: '30' }, "Configuration object 'Rate' field is not an array"],
    [{ Rate: [30] }, 'Rate array is not 2 elements length'],
    [{ Rate: ['30', 1] }, 'Rate array element 0 is not a number'],
    [{ Rate: [30, {}] }, 'Rate array element 1 is not a number'],
    [{ Rate: [30, -1] }, 'Invalid configuration.'],
    [{ Processes: {} }, "Configuration object 'Processes' field is not an array"],
    [{ Processes: [1] }, 'Processes array element is not an object'],
    [{ Processes: [{ Formats: ['NV12'], Resolutions: [[1, 2]] }] }, "Process object is missing 'Name' field"],
    [{ Processes: [{ Name: 1 }] }, "Process object 'Name' field is not a string"],
    [{ Processes: [{ Name: 'a', Formats: 'x' }] }, "Process object 'Formats' field is not an array"],
    [{ Processes: [{ Name: 'a', Formats: [2] }] }, 'Formats array element is not a string'],
    [{ Processes: [{ Name: 'a', FormatDefault: 2 }] }, "Process object 'FormatDefault' field is not a string"],
    [{ Processes: [{ Name: 'a', Resolutions: 2 }] }, "Process object 'Resolutions' field is not an array"],
    [{ Processes: [{ Name: 'a', Resolutions: [[1]] }] }, 'Resolution array is not 2 elements length'],
    [{ Processes: [{ Name: 'a', Resolutions: [[2 ** 53, 1]] }] }, 'Resolution array element 0 is not an integer from -2147483648 to 2147483647'],
    [{ Processes: [{ Name: 'a', ResolutionDefault: 2 }] }, "Process object 'ResolutionDefault' field is not an array"],
    [{ Processes: [{ Name: 'a', ResolutionDefault: [1, 'b'] }] }, 'ResolutionDefault array element 1 is not a number'],
    [{ Processes: [() => {}] }, "Process object is missing 'Name' field"],
    // First failure wins: Formats is checked before Rate.
    [{ Rate: 'x', Formats: 'x' }, "Configuration object 'Formats' field is not an array"],
    [{ Formats: ['NV12'], Resolutions: [] }, 'Invalid configuration.'],
    // Valid: the camera (not connected) is asked.
    [{ Formats: ['NV12'], Resolutions: [[1920, 1080]], Splash: '', Rate: [30, 1], Processes: [{ Name: 'zoom' }] },
      "Property '1718775156' not found"],
  ];
  for (const [configuration, description] of cases) {
    assert.deepEqual(camera.setOutputConfiguration(configuration), { result: false, description },
      JSON.stringify(configuration));
  }
});

test('a getter that throws becomes a JavaScript exception', () => {
  const camera = new OculetJs();
  const hostile = { get Formats() { throw new Error('boom'); } };
  assert.throws(() => camera.setOutputConfiguration(hostile), /boom/);
});

test('the camera service through a stand-in Lensward', () => {
  const camera = new OculetJs();
  const argsFile = path.join(scratch, 'lensward-arguments');
  const bundle = path.join(process.env.PELLIX_PLATFORM_ROOT, 'Applications', 'Lensward.app');
  assert.deepEqual(camera.startCameraService(), { result: 'error' }, 'no Lensward anywhere');
  assert.deepEqual(camera.cameraServiceNeedsUpdate(), { result: false });
  const rows = [['exit 0', 'success'], ['exit 1', 'failed'], ['exit 2', 'needs_restart'], ['exit 7', 'error'],
    ['kill -INT $$', 'error'], ['kill -HUP $$', 'error']];
  for (const [ending, word] of rows) {
    makeLensward(bundle, '1.0.1.0', ending, argsFile);
    assert.deepEqual(camera.startCameraService(), { result: word }, ending);
    assert.equal(fs.readFileSync(argsFile, 'utf8'), '-enableCamera\n');
    assert.deepEqual(camera.stopCameraService(), { result: word }, ending);
    assert.equal(fs.readFileSync(argsFile, 'utf8'), '-disableCamera\n');
  }
  makeLensward(bundle, '1.0.10.0', 'exit 1', argsFile);
  assert.deepEqual(camera.cameraServiceNeedsUpdate(), { result: true });
  assert.equal(fs.readFileSync(argsFile, 'utf8'), '-versionCheck\n');
  fs.rmSync(argsFile);
  makeLensward(bundle, '1.0.0.9', 'exit 1', argsFile);
  assert.deepEqual(camera.cameraServiceNeedsUpdate(), { result: false });
  assert.equal(fs.existsSync(argsFile), false, 'an older Lensward is not asked');
});
