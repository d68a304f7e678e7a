'use strict';
// hostwiseJs in a process whose host provides no capture-device functions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { usePrivatePlatform, describeDevices, loadCaptureHost, loadHostwise } = require('./host_env.js');

usePrivatePlatform();
describeDevices({ devices: [{ id: 'cam-0', name: 'Studio Camera', processes: [], properties: [] }] });
const { hostwiseJs } = loadHostwise();
const host = new hostwiseJs();
const missing = (name) => ({ result: false, description: `The host process provides no capture device function ${name}` });

test('without the host functions every method answers a failure naming the missing function', async () => {
  assert.deepEqual({ ...(await host.getVideoCaptureDevices()) }, missing('global_getVideoCaptureDevices'));
  assert.deepEqual({ ...host.getVideoCaptureDeviceProperties('cam-0') }, missing('global_getVideoCaptureDeviceProperties'));
  assert.deepEqual({ ...host.setVideoCaptureDeviceProperties('cam-0', []) }, missing('global_setVideoCaptureDeviceProperties'));
});

test('functions the host loads later are found by the next call', async () => {
  loadCaptureHost();
  const listing = await host.getVideoCaptureDevices();
  assert.equal(listing.result, true);
  assert.deepEqual(listing.devices.map((d) => d.id), ['cam-0']);
  assert.equal(host.getVideoCaptureDeviceProperties('cam-0').result, true);
  assert.equal(host.setVideoCaptureDeviceProperties('cam-0', []).result, true);
});
