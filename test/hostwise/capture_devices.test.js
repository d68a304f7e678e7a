'use strict';
// The capture-device methods of hostwiseJs over the capture host library.
const test = require('node:test');
const assert = require('node:assert/strict');
const { usePrivatePlatform, describeDevices, loadCaptureHost, loadHostwise } = require('./host_env.js');

usePrivatePlatform();
loadCaptureHost();
const { hostwiseJs } = loadHostwise();
const host = new hostwiseJs();

const processes = [
  { processId: 4100, active: true, path: '/usr/bin/meet' },
  { processId: 4294967295, active: false, path: '/opt/recorder/bin/rec' },
];
const properties = [
  { property: 'Brightness', value: 0, flags: 2, min: -64, max: 64, steppingDelta: 1, default: 0, capsFlags: 3 },
  { property: 'Zoom', value: 100, flags: 2, min: 100, max: 400, steppingDelta: 10, default: 100, capsFlags: 1 },
];
const devices = [
  { id: 'cam-0', name: 'Studio Camera', type: 1, processes, properties },
  { id: 'cam-1', name: 'Desk Camera', type: 1, processes: [] },
  { id: 'screen-0', name: 'Screen', type: 2, processes: [{ processId: 9, active: true, path: '/usr/bin/cast' }] },
];
const describe = (behaviour = {}, list = devices) =>
  describeDevices({ devices: structuredClone(list), behaviour });
const listed = (device) => ({ id: device.id, name: device.name, processes: device.processes });
// JSON text keeps key order: equal texts mean equal keys, values and order.
const assertSame = (actual, expected, message) =>
  assert.equal(JSON.stringify(actual), JSON.stringify(expected), message);

test('getVideoCaptureDevices passes the device type: none is 1, numbers are truncated', async () => {
  describe();
  const cases = [
    { args: [], ids: ['cam-0', 'cam-1'] },
    { args: [2.9], ids: ['screen-0'] },
    { args: [1.99], ids: ['cam-0', 'cam-1'] },
    { args: [7], ids: [] },
  ];
  for (const c of cases) {
    const promise = host.getVideoCaptureDevices(...c.args);
    assert.ok(promise instanceof Promise, `${c.args}`);
    const answer = await promise;
    assert.equal(answer.result, true);
    assert.deepEqual(answer.devices.map((d) => d.id), c.ids, `${c.args}`);
  }
});

test('getVideoCaptureDevices answers a wrong argument at once with a plain object', () => {
  for (const arg of ['1', null, undefined, {}, true]) {
    const answer = host.getVideoCaptureDevices(arg);
    assert.ok(!(answer instanceof Promise), String(arg));
    assert.deepEqual({ ...answer }, { result: false, description: 'Wrong argument (number expected)' });
  }
});

test('getVideoCaptureDevices settles with what the backend answered', async () => {
  const cases = [
    {
      name: 'devices with their processes, in order',
      behaviour: {},
      expected: { result: true, description: '', devices: [listed(devices[0]), listed(devices[1])] },
    },
    { name: 'no devices', behaviour: {}, list: [], expected: { result: true, description: '', devices: [] } },
    {
      name: 'failure with a text',
      behaviour: { getVideoCaptureDevices: { fail: 'camera access denied' } },
      expected: { result: false, description: 'camera access denied' },
    },
    { name: 'standard exception', behaviour: { getVideoCaptureDevices: { throw: 'device lost' } }, rejects: 'device lost' },
    {
      name: 'standard exception without a text',
      behaviour: { getVideoCaptureDevices: { throw: '' } },
      rejects: 'The capture device backend threw an exception without a message',
    },
    {
      name: 'exception of another kind',
      behaviour: { getVideoCaptureDevices: { throwUnknown: true } },
      rejects: 'The capture device backend threw an unknown exception',
    },
  ];
  for (const c of cases) {
    describe(c.behaviour, c.list);
    if (c.rejects !== undefined) {
      await assert.rejects(host.getVideoCaptureDevices(), (error) => {
        assert.ok(error instanceof Error, c.name);
        assert.equal(error.message, c.rejects, c.name);
        return true;
      });
    } else {
      assertSame(await host.getVideoCaptureDevices(), c.expected, c.name);
    }
  }
});

test('several slow listings run at the same time and all resolve', async () => {
  describe({ getVideoCaptureDevices: { delayMs: 200 } });
  const answers = await Promise.all([1, 1, 2, 1, 2, 1].map((type) => host.getVideoCaptureDevices(type)));
  for (const [i, answer] of answers.entries()) {
    assert.equal(answer.result, true);
    assert.equal(answer.devices.length, [1, 1, 2, 1, 2, 1][i] === 1 ? 2 : 1);
  }
});

test('getVideoCaptureDeviceProperties checks its argument and answers properties and processes', () => {
  describe();
  const cases = [
    { args: [], expected: { result: false, description: 'Invalid number of arguments' } },
    { args: [42], expected: { result: false, description: 'Wrong argument (string expected)' } },
    { args: [null], expected: { result: false, description: 'Wrong argument (string expected)' } },
    { args: ['cam-0'], expected: { result: true, description: '', properties, processes } },
    { args: ['cam-1', 'extra'], expected: { result: true, description: '', properties: [], processes: [] } },
    { args: ['nope'], expected: { result: false, description: "no video capture device with id 'nope'" } },
  ];
  for (const c of cases) assertSame(host.getVideoCaptureDeviceProperties(...c.args), c.expected, JSON.stringify(c.args));
});

test('synchronous methods answer a throwing backend as a failure', () => {
  const cases = [
    { behaviour: { throw: 'device lost' }, description: 'device lost' },
    { behaviour: { throwUnknown: true }, description: 'The capture device backend threw an unknown exception' },
  ];
  for (const c of cases) {
    describe({ getVideoCaptureDeviceProperties: c.behaviour, setVideoCaptureDeviceProperties: c.behaviour });
    const expected = { result: false, description: c.description };
    assertSame(host.getVideoCaptureDeviceProperties('cam-0'), expected);
    assertSame(host.setVideoCaptureDeviceProperties('cam-0', [{ property: 'Zoom', value: 200, flags: 0 }]), expected);
  }
});

test('setVideoCaptureDeviceProperties refuses bad arguments and elements without calling the backend', () => {
  // Any call of the backend would answer with this text instead.
  describe({ setVideoCaptureDeviceProperties: { throw: 'backend called' } });
  const ok = { property: 'Brightness', value: 1, flags: 0 };
  const growing = [ok];
  Object.defineProperty(growing, 0, {
    get() {
      growing.push(null);
      return ok;
    },
  });
  const element = (i, suffix) => `Properties array element ${i}${suffix}`;
  const cases = [
    { args: [], description: 'Invalid number of arguments' },
    { args: ['cam-0'], description: 'Invalid number of arguments' },
    { args: [42, []], description: 'Wrong argument 0 (string expected)' },
    { args: ['cam-0', {}], description: 'Wrong argument 1 (array expected)' },
    { args: ['cam-0', 'Zoom'], description: 'Wrong argument 1 (array expected)' },
    { args: ['cam-0', [42]], description: element(0, ' is not an object') },
    { args: ['cam-0', [ok, ok, null]], description: element(2, ' is not an object') },
    { args: ['cam-0', [{}]], description: element(0, " object does not have 'property' field") },
    { args: ['cam-0', [{ property: 5, value: 1, flags: 0 }]], description: element(0, " object 'property' field is not a string") },
    { args: ['cam-0', [{ property: 'Zoom' }]], description: element(0, " object does not have 'value' field") },
    { args: ['cam-0', [{ property: 'Zoom', value: undefined, flags: 0 }]], description: element(0, " object 'value' field is not a number") },
    { args: ['cam-0', [ok, { property: 'Zoom', value: '3', flags: 0 }]], description: element(1, " object 'value' field is not a number") },
    { args: ['cam-0', [{ property: 'Brightness', value: 1 }]], description: element(0, " object does not have 'flags' field") },
    { args: ['cam-0', [{ property: 'Zoom', value: 1, flags: undefined }]], description: element(0, " object 'flags' field is not a number") },
    { args: ['cam-0', [{ property: 'Zoom', value: 1, flags: null }]], description: element(0, " object 'flags' field is not a number") },
    { args: ['cam-0', growing], description: element(1, ' is not an object') },
  ];
  for (const c of cases) {
    assertSame(host.setVideoCaptureDeviceProperties(...c.args), { result: false, description: c.description }, c.description);
  }
});

test('setVideoCaptureDeviceProperties hands the properties to the backend', () => {
  const values = () => Object.fromEntries(
    host.getVideoCaptureDeviceProperties('cam-0').properties.map((p) => [p.property, [p.value, p.flags]]));

  describe({ setVideoCaptureDeviceProperties: { fail: 'set called' } });
  assertSame(host.setVideoCaptureDeviceProperties('cam-0', []), { result: false, description: 'set called' });

  describe();
  // Inherited keys count; numbers are truncated toward zero.
  const inherited = Object.create({ property: 'Brightness', value: -1.5, flags: 1.9 });
  assertSame(host.setVideoCaptureDeviceProperties('cam-0', [inherited]), { result: true, description: '' });
  assert.deepEqual(values(), { Brightness: [-1, 1], Zoom: [100, 2] });

  // The backend's note on success is the description.
  assertSame(host.setVideoCaptureDeviceProperties('cam-0', [{ property: 'Zoom', value: 105, flags: 0 }]),
    { result: true, description: "'Zoom' value 105 rounded to 110" });
  assert.deepEqual(values(), { Brightness: [-1, 1], Zoom: [110, 0] });

  // A refusal of the backend changes nothing.
  assertSame(host.setVideoCaptureDeviceProperties('cam-0', [
    { property: 'Brightness', value: 10, flags: 0 },
    { property: 'Zoom', value: 500, flags: 0 },
  ]), { result: false, description: "'Zoom' value 500 is outside 100..400" });
  assert.deepEqual(values(), { Brightness: [-1, 1], Zoom: [110, 0] });
});
