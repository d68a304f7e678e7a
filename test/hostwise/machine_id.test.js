'use strict';
// hostwiseJs registration and the machine identifier.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { addonPath } = require('../lib/build.js');
const { usePrivatePlatform, loadHostwise } = require('./host_env.js');

usePrivatePlatform();
const { hostwiseJs } = loadHostwise();

const UUID = 'PELLIX_IOKIT_PLATFORM_UUID';
const SERIAL = 'PELLIX_IOKIT_PLATFORM_SERIAL_NUMBER';
const sha1 = (text) => crypto.createHash('sha1').update(text, 'utf8').digest('hex');

function withRegistry(uuid, serial, fn) {
  const saved = [process.env[UUID], process.env[SERIAL]];
  const set = (name, value) => (value === undefined ? delete process.env[name] : (process.env[name] = value));
  set(UUID, uuid);
  set(SERIAL, serial);
  try {
    return fn();
  } finally {
    set(UUID, saved[0]);
    set(SERIAL, saved[1]);
  }
}

test('the module exports the class hostwiseJs with its four methods in order', () => {
  assert.equal(typeof hostwiseJs, 'function');
  assert.deepEqual(Object.getOwnPropertyNames(hostwiseJs.prototype).filter((name) => name !== 'constructor'), [
    'Orvane_System_MachineUniqueId',
    'getVideoCaptureDevices',
    'getVideoCaptureDeviceProperties',
    'setVideoCaptureDeviceProperties',
  ]);
  assert.ok(new hostwiseJs('ignored', 42) instanceof hostwiseJs);
});

test('the identifier is the SHA-1 of the platform UUID, else of the serial number', () => {
  const uuid = '9F0B6C1E-3A2D-4C5B-8E7F-102938475601';
  const serial = 'C02XL0GEJGH5';
  const cases = [
    { name: 'uuid', uuid, serial, expected: { result: true, description: '', machine_id: sha1(uuid) } },
    { name: 'serial when the uuid is empty', uuid: '', serial, expected: { result: true, description: '', machine_id: sha1(serial) } },
    { name: 'exact bytes, no change of case', uuid: 'abc-ÄÖÜ', serial, expected: { result: true, description: '', machine_id: sha1('abc-ÄÖÜ') } },
    { name: 'uuid over 255 bytes is not readable', uuid: 'u'.repeat(256), serial, expected: { result: true, description: '', machine_id: sha1(serial) } },
    { name: 'neither', uuid: '', serial: '', expected: { result: false, description: 'error: not found', machine_id: '' } },
  ];
  const host = new hostwiseJs();
  for (const c of cases) {
    const answer = withRegistry(c.uuid, c.serial, () => host.Orvane_System_MachineUniqueId('extra', {}, 3));
    assert.deepEqual(Object.keys(answer), ['result', 'description', 'machine_id'], c.name);
    assert.deepEqual({ ...answer }, c.expected, c.name);
  }
});

test("the machine's own identifier is 40 hex digits and the same in every run", () => {
  const script = `const { hostwiseJs } = require(${JSON.stringify(addonPath('hostwise'))});
    process.stdout.write(JSON.stringify(new hostwiseJs().Orvane_System_MachineUniqueId()));`;
  const env = { ...process.env };
  delete env[UUID];
  delete env[SERIAL];
  const run = () => JSON.parse(execFileSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 120000 }));
  const first = run();
  assert.deepEqual(run(), first);
  if (first.result) {
    assert.match(first.machine_id, /^[0-9a-f]{40}$/);
  } else {
    // A machine without a UUID or serial number anywhere.
    assert.deepEqual(first, { result: false, description: 'error: not found', machine_id: '' });
  }
});
