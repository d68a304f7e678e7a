'use strict';
// Devices through NeuvexJs: descriptors with their hash texts and flags, the
// default device, when the library is asked, opening by hash text, and the
// probe on its own thread, also when its object is collected or the process ends.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { NeuvexJs, resources } = require('./effects');

function engineWith(devices, mode = 'blur') {
  const res = resources({ devices });
  const engine = new NeuvexJs();
  assert.equal(engine.initialize(mode, res.dir).result, true);
  return { engine, ...res };
}

test('descriptors, flags and the default device, by device list', () => {
  const CPU = '0x05666bcdba0390ba';  // "CPU implementation", acceleration 0
  const GPU = '0xb30835d460b39c2c';  // "GPU", acceleration 2
  const cases = [
    { name: 'no device file: the processor', devices: null,
      expect: [['CPU implementation', 0, CPU, true, true]], default: 0 },
    { name: 'an empty list: the processor', devices: [],
      expect: [['CPU implementation', 0, CPU, true, true]], default: 0 },
    { name: 'preferred accelerator 13 over the processor',
      devices: [['CPU implementation', 0], ['NPU', 13]],
      expect: [['CPU implementation', 0, CPU, true, false], ['NPU', 13, null, false, true]], default: 1 },
    { name: 'nothing scores: the first',
      devices: [['GPU', 2], ['Other', 4]],
      expect: [['GPU', 2, GPU, false, true], ['Other', 4, null, false, true]], default: 0 },
    { name: 'the processor though not preferred',
      devices: [['GPU 8', 8], ['CPU implementation', 0]],
      expect: [['GPU 8', 8, null, false, true], ['CPU implementation', 0, CPU, true, false]], default: 1 },
    { name: 'helpers and acceleration 14 beside 5',
      devices: [['A', 1], ['B', 5], ['C', 14], ['D', 6], ['E', 16]],
      expect: [['A', 1, null, true, false], ['B', 5, null, true, false], ['C', 14, null, false, false],
        ['D', 6, null, false, false], ['E', 16, null, false, true]], default: 0 },
  ];
  for (const c of cases) {
    const file = c.devices && { devices: c.devices.map(([name, acceleration]) => ({ name, acceleration })) };
    const { engine } = engineWith(file);
    const list = engine.getAvailableDevices();
    assert.equal(list.length, c.expect.length, c.name);
    c.expect.forEach(([description, acceleration, hash, isHelper, isPreferred], i) => {
      assert.deepEqual(Object.keys(list[i]), ['hash', 'description', 'acceleration', 'isHelper', 'isPreferred']);
      assert.match(list[i].hash, /^0x[0-9a-f]{16}$/);
      if (hash) assert.equal(list[i].hash, hash, `${c.name}: ${description}`);
      assert.deepEqual([list[i].description, list[i].acceleration, list[i].isHelper, list[i].isPreferred],
        [description, acceleration, isHelper, isPreferred], `${c.name}: ${description}`);
    });
    assert.deepEqual(engine.getDefaultDevice(), list[c.default], c.name);
  }
});

test('equal devices get different hashes, and the same hashes in every process', () => {
  const devices = { devices: [{ name: 'GPU', acceleration: 2 }, { name: 'GPU', acceleration: 2 }, { name: 'CPU' }] };
  const { engine, dir } = engineWith(devices);
  const hashes = engine.getAvailableDevices().map((d) => d.hash);
  assert.equal(hashes[0], '0xb30835d460b39c2c');
  assert.equal(new Set(hashes).size, 3);
  const script = `
    const { NeuvexJs } = require(${JSON.stringify(require.resolve('./effects'))});
    const e = new NeuvexJs(); e.initialize('blur', ${JSON.stringify(dir)});
    process.stdout.write(JSON.stringify(e.getAvailableDevices().map((d) => d.hash)));`;
  assert.deepEqual(JSON.parse(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 })), hashes);
});

test('the list is built once without flags, and on every call with them', () => {
  const { engine, file } = engineWith({ devices: [{ name: 'GPU', acceleration: 2 },
    { name: 'Hidden', acceleration: 4, requiresFlags: 0x40000000 }] });
  assert.deepEqual(engine.getAvailableDevices().map((d) => d.description), ['GPU']);
  fs.writeFileSync(file('devices.json'), JSON.stringify({ devices: [{ name: 'New', acceleration: 2 }] }));
  assert.deepEqual(engine.getAvailableDevices().map((d) => d.description), ['GPU']);  // not asked again
  assert.deepEqual(engine.getAvailableDevices(0).map((d) => d.description), ['New']);
  fs.writeFileSync(file('devices.json'), JSON.stringify({ devices: [{ name: 'GPU', acceleration: 2 },
    { name: 'Hidden', acceleration: 4, requiresFlags: 0x40000000 }] }));
  assert.deepEqual(engine.getAvailableDevices(-1).map((d) => d.description), ['GPU', 'Hidden']);  // 0xFFFFFFFF
  assert.deepEqual(engine.getAvailableDevices(0xBFFFFFFF).map((d) => d.description), ['GPU']);
});

test('opening by hash text', () => {
  const { engine, modelPath } = engineWith({ devices: [{ name: 'CPU', acceleration: 0 }, { name: 'NPU', acceleration: 13 },
    { name: 'Helper', acceleration: 5 }] });
  // Kept as designed: before the list is built there is no default device to open.
  assert.deepEqual(engine.loadModel(modelPath), { result: true, description: '' });
  assert.deepEqual(engine.openDevice(), { result: false, description: 'Device not found' });
  const [cpu, , helper] = engine.getAvailableDevices();
  assert.deepEqual(engine.openDevice(), { result: true, description: 'Opened Neuvex device "NPU"' });
  assert.deepEqual(engine.openDevice(cpu.hash, helper.hash), { result: true, description: 'Opened Neuvex device "CPU"' });
  assert.equal(engine.openedDeviceName(), 'CPU');
  // Kept as designed: a hash text naming no device (or not a string) opens the default device, and succeeds.
  assert.deepEqual(engine.openDevice('0x0000000000000001'), { result: true, description: 'Opened Neuvex device "NPU"' });
  assert.deepEqual(engine.openDevice(cpu.hash.toUpperCase()), { result: true, description: 'Opened Neuvex device "NPU"' });
  assert.deepEqual(engine.openDevice(42), { result: true, description: 'Opened Neuvex device "NPU"' });
  assert.equal(engine.isUsable(), true);

  const { engine: fresh } = engineWith(null);
  fresh.getAvailableDevices();
  assert.deepEqual(fresh.openDevice(), { result: false, description: 'No model loaded' });
});

test('probes: defaults, states and their answers', async () => {
  const { engine, file } = engineWith({ devices: [{ name: 'GPU', acceleration: 2 }, { name: 'Old', probeFails: true },
    { name: 'Hidden', requiresFlags: 0x40000000 }], probeMilliseconds: 600000, probeLogFile: 'probe.log' });
  // justDeviceList true and inFlags 0xBFFFFFFF: every listed device, none hidden.
  assert.deepEqual(engine.probeDevices({}), { result: true, description: '' });
  assert.deepEqual(engine.probeDevices({}), { result: false, description: 'Probe is running already' });
  assert.deepEqual(engine.getProbeDevicesResult(), { result: false, description: 'Probe is not done yet' });
  await probing(file('probe.log'));
  assert.deepEqual(engine.terminateDeviceProbes(), { result: true, description: '' });
  assert.deepEqual(engine.getProbeDevicesResult(), { result: false, description: 'Probe is not running' });

  fs.writeFileSync(file('devices.json'), JSON.stringify({ devices: [{ name: 'GPU', acceleration: 2 },
    { name: 'Old', probeFails: true }, { name: 'Hidden', requiresFlags: 0x40000000 }] }));
  const answers = [];
  for (const options of [{}, { justDeviceList: 0 }, { justDeviceList: 'yes', inFlags: -1 }]) {
    assert.deepEqual(engine.probeDevices(options), { result: true, description: '' });
    answers.push(await result(engine));
  }
  assert.deepEqual(answers, [
    { deviceMask: 3, outLogs: 'GPU: listed\nOld: listed\n', result: true, description: '' },
    { deviceMask: 1, outLogs: 'GPU: usable\nOld: probe failed\n', result: true, description: '' },
    { deviceMask: 7, outLogs: 'GPU: listed\nOld: listed\nHidden: listed\n', result: true, description: '' },
  ]);
  assert.deepEqual(engine.getProbeDevicesResult(), { result: false, description: 'Probe is not running' });
});

test('an object collected, or a process ending, while its probe runs', () => {
  const { dir, file } = resources({ devices: { devices: [{ name: 'GPU' }], probeMilliseconds: 600000,
    probeLogFile: 'probe.log' } });
  const script = `
    const fs = require('node:fs');
    const { NeuvexJs } = require(${JSON.stringify(require.resolve('./effects'))});
    const log = ${JSON.stringify(file('probe.log'))};
    const started = (n) => fs.existsSync(log) && fs.readFileSync(log, 'utf8').split('probe started').length > n;
    const wait = async (n) => { while (!started(n)) await new Promise((r) => setTimeout(r, 5)); };
    (async () => {
      let collected = new NeuvexJs();
      collected.initialize('blur', ${JSON.stringify(dir)});
      collected.probeDevices({});
      await wait(1);
      collected = null;
      for (let i = 0; i < 5; i++) { global.gc(); await new Promise((r) => setTimeout(r, 10)); }
      const kept = new NeuvexJs();
      kept.initialize('blur', ${JSON.stringify(dir)});
      kept.probeDevices({ justDeviceList: false });
      await wait(2);
      globalThis.kept = kept;  // still probing when the process ends
      process.stdout.write('done');
    })();`;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.equal(out, 'done');
  const log = fs.readFileSync(file('probe.log'), 'utf8');
  assert.equal(log.split('probe ended, mask 0x00000000').length - 1, 2, log);  // both ended early
});

// Resolves when the library has begun probing (a terminate ends only a probe that runs).
async function probing(log) {
  const deadline = Date.now() + 60000;
  while (!(fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('probe started'))) {
    if (Date.now() > deadline) throw new Error('the probe never started');
    await new Promise((r) => setTimeout(r, 5));
  }
}

async function result(engine) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const answer = engine.getProbeDevicesResult();
    if (answer.result) return answer;
    assert.deepEqual(answer, { result: false, description: 'Probe is not done yet' });
    if (Date.now() > deadline) throw new Error('the probe never finished');
    await new Promise((r) => setTimeout(r, 2));
  }
}
