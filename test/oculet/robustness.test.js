'use strict';
// Frames and callers that try to crash the host: each row runs in a node process of its
// own that must end normally, with the running extension on the other side.
const test = require('node:test');
const assert = require('node:assert/strict');
const { binPath } = require('../lib/build.js');
const { useOwnRuntime, startExtension, runScript, CHILD_CONNECTED_INPUT, CHILD_LAST_WORKER } = require('./helpers.js');

useOwnRuntime(test);
const extension = startExtension();
test.after(() => extension.stop());

// Connects, starts the input at 64x48 and answers each frame's newFrame description.
const PRELUDE = `${CHILD_CONNECTED_INPUT}const answer = (frame) => { const a = camera.newFrame(frame); return a.result ? 'ok' : a.description; };
`;

test('malformed frames are refused, each in a process that ends normally', async () => {
  const rows = [
    ['height 0', "({ pixelFormat: 'BGRA', width: 64, height: 0, data: new ArrayBuffer(64 * 4 * 48), layout: [{ offset: 0, stride: 256 }] })", 'Invalid frame size 64x0'],
    ['width 0', "({ pixelFormat: 'I420', width: 0, height: 48, data: new ArrayBuffer(9999), layout: [{ offset: 0, stride: 64 }, { offset: 3072, stride: 32 }, { offset: 3840, stride: 32 }] })", 'Invalid frame size 0x48'],
    ['negative height', "({ pixelFormat: 'NV12', width: 64, height: -48, data: new ArrayBuffer(4608), layout: [{ offset: 0, stride: 64 }, { offset: 3072, stride: 64 }] })", 'Invalid frame size 64x-48'],
    ['height past int32', "({ pixelFormat: 'NV12', width: 64, height: 2 ** 31, data: new ArrayBuffer(4608), layout: [{ offset: 0, stride: 64 }, { offset: 3072, stride: 64 }] })", "Frame object 'height' field is not an integer from -2147483648 to 2147483647"],
    ['width that would wrap to 64', "({ pixelFormat: 'BGRA', width: 2 ** 32 + 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 256 }] })", "Frame object 'width' field is not an integer from -2147483648 to 2147483647"],
    ['width of a half pixel more', "({ pixelFormat: 'BGRA', width: 64.5, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 256 }] })", "Frame object 'width' field is not an integer from -2147483648 to 2147483647"],
    ['width as a text', "({ pixelFormat: 'BGRA', width: '64', height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 256 }] })", 'ok'],
    ['offset 2^53, which would wrap to 0', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 2 ** 53, stride: 256 }] })", "Layout plane object 'offset' field is not an integer from 0 to 4294967295"],
    ['negative offset', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: -1, stride: 256 }] })", "Layout plane object 'offset' field is not an integer from 0 to 4294967295"],
    ['stride that would wrap to 256', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 2 ** 32 + 256 }] })", "Layout plane object 'stride' field is not an integer from -2147483648 to 2147483647"],
    ['stride that is no number', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 'wide' }] })", "Layout plane object 'stride' field is not an integer from -2147483648 to 2147483647"],
    ['stride 0', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 0 }] })", 'Layout plane 0 stride is shorter than a row'],
    ['negative stride', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: -256 }] })", 'Negatove stride is not supported, plane 0'],
    ['missing planes', "({ pixelFormat: 'I420A', width: 64, height: 48, data: new ArrayBuffer(9216), layout: [{ offset: 0, stride: 64 }] })", 'Layout array has 1 planes, the pixel format has 4'],
    ['no layout entries', "({ pixelFormat: 'NV12', width: 64, height: 48, data: new ArrayBuffer(4608), layout: [] })", 'Layout array has 0 planes, the pixel format has 2'],
    ['data one byte short', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12287), layout: [{ offset: 0, stride: 256 }] })", 'data is too small'],
    ['offset far beyond data', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 4294967295, stride: 256 }] })", 'data is too small'],
    ['chroma not after luma', "({ pixelFormat: 'NV12', width: 64, height: 48, data: new ArrayBuffer(9999), layout: [{ offset: 0, stride: 64 }, { offset: 3100, stride: 64 }] })", 'Layout plane 1 offset is incorrect'],
    ['oversized frame', "({ pixelFormat: 'BGRA', width: 1920, height: 1080, data: new ArrayBuffer(1920 * 1080 * 4), layout: [{ offset: 0, stride: 7680 }] })", 'ok'],
    ['huge frame', "({ pixelFormat: 'BGRA', width: 100000, height: 1, data: new ArrayBuffer(400000), layout: [{ offset: 0, stride: 400000 }] })", 'Invalid frame size 100000x1'],
    ['lower-case name', "({ pixelFormat: 'bgra', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 256 }] })", 'Unknown pixel format bgra'],
    ['layout not an array', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: {} })", "Frame object 'layout' field is not an array"],
    ['no data', "({ pixelFormat: 'BGRA', width: 64, height: 48, layout: [{ offset: 0, stride: 256 }] })", "Frame object is missing 'data' field"],
    ['plane not an object', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [5] })", 'Layout array plane is not an object'],
    ['plane without stride', "({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0 }] })", "Layout plane object is missing 'stride' field"],
    ['missing pixel format', "({ width: 64, height: 48, data: new ArrayBuffer(12288), layout: [] })", "Frame object is missing 'pixelFormat' field"],
    ['missing layout first', "({})", "Frame object is missing 'layout' field"],
  ];
  const script = `${PRELUDE}
const rows = [${rows.map((r) => r[1]).join(',\n')}];
console.log(JSON.stringify(rows.map(answer)));`;
  const run = await runScript(script);
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.code, 0, run.stderr);
  const answers = JSON.parse(run.stdout.trim().split('\n').pop());
  rows.forEach(([name, , expected], i) => assert.equal(answers[i], expected, name));
});

// Getters and proxies run while the frame object is read: one that detaches "data" is
// answered as a frame whose data is too small; none of them crashes.
test('getters that detach or shrink the data', async () => {
  const script = `${PRELUDE}
const frame = (extra) => {
  const data = new ArrayBuffer(64 * 4 * 48);
  const f = { pixelFormat: 'BGRA', width: 64, height: 48, data, layout: [{ offset: 0, stride: 256 }] };
  return extra(f, data);
};
const detach = (b) => structuredClone(b, { transfer: [b] });
const out = [
  answer(frame((f, data) => Object.defineProperty(f, 'premultiplied', { get() { detach(data); return false; } }))),
  answer(frame((f, data) => { f.layout = [{ offset: 0, get stride() { detach(data); return 256; } }]; return f; })),
  answer(frame((f, data) => new Proxy(f, { has(target, key) { if (key === 'premultiplied') detach(data); return key in target; } }))),
  answer(frame((f) => { const d = new ArrayBuffer(12288, { maxByteLength: 12288 }); f.data = d; Object.defineProperty(f, 'premultiplied', { get() { d.resize(16); return 0; } }); return f; })),
  answer(frame((f) => f)),
];
console.log(JSON.stringify(out));`;
  const run = await runScript(script);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()),
    ['data is too small', 'data is too small', 'data is too small', 'data is too small', 'ok']);
});

// The frame object's keys are read in one order, each value coerced right after it is
// read, and nothing after the first refusal: what getters and proxies see is the same
// whichever way the object is read.
test('the frame object is read key by key in a fixed order', async () => {
  const script = `${PRELUDE}
const log = [];
const watch = (o, name) => new Proxy(o, {
  get(t, k, r) { log.push('get ' + name + '.' + String(k)); return Reflect.get(t, k, r); },
  has(t, k) { log.push('has ' + name + '.' + String(k)); return Reflect.has(t, k); },
});
const coerced = (name, v) => ({ valueOf() { log.push('valueOf ' + name); return v; }, toString() { log.push('toString ' + name); return String(v); } });
const good = () => ({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 256 }] });
const frames = [
  watch({ ...good(), pixelFormat: coerced('pf', 'BGRA'), width: coerced('w', 64), height: coerced('h', 48),
    layout: [watch({ offset: coerced('off', 0), stride: coerced('str', 256) }, 'e0')], premultiplied: coerced('p', 1) }, 'f'),
  watch({ ...good(), width: undefined }, 'f'),
  watch({ ...good(), layout: [watch({ offset: 0, stride: undefined }, 'e0'), 5] }, 'f'),
  watch(Object.create(watch(good(), 'proto')), 'f'),
];
console.log(JSON.stringify(frames.map((f) => { log.length = 0; const a = answer(f); return [a, [...log]]; })));`;
  const run = await runScript(script);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()), [
    ['ok', ['get f.layout', 'get f.pixelFormat', 'toString pf', 'get f.width', 'valueOf w', 'get f.height', 'valueOf h',
      'get f.data', 'get e0.offset', 'valueOf off', 'get e0.stride', 'valueOf str', 'has f.premultiplied',
      'get f.premultiplied']],
    ["Frame object 'width' field is not an integer from -2147483648 to 2147483647",
      ['get f.layout', 'get f.pixelFormat', 'get f.width', 'has f.width']],
    ["Layout plane object 'stride' field is not an integer from -2147483648 to 2147483647", ['get f.layout',
      'get f.pixelFormat', 'get f.width', 'get f.height', 'get f.data', 'get e0.offset', 'get e0.stride', 'has e0.stride']],
    ['ok', ['get f.layout', 'get proto.layout', 'get f.pixelFormat', 'get proto.pixelFormat', 'get f.width',
      'get proto.width', 'get f.height', 'get proto.height', 'get f.data', 'get proto.data', 'has f.premultiplied',
      'has proto.premultiplied']],
  ]);
});

test('a "data" value that is not an ArrayBuffer throws', async () => {
  const script = `${PRELUDE}
const thrown = (data) => {
  try {
    camera.newFrame({ pixelFormat: 'BGRA', width: 64, height: 48, data, layout: [{ offset: 0, stride: 256 }] });
    return 'no exception';
  } catch (e) {
    return e.name + ': ' + e.message;
  }
};
console.log(JSON.stringify([thrown(new Uint8Array(12288)), thrown(new SharedArrayBuffer(12288)), thrown(null)]));`;
  const run = await runScript(script);
  assert.equal(run.code, 0, run.stderr);
  const expected = "TypeError: Frame object 'data' field is not an ArrayBuffer";
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()), [expected, expected, expected]);
});

// Workers that load the addon while the main thread never does: the addon's threads (the
// polling, the camera's calls, the platform's) must not outlive its code when Node lets go
// of the module with a worker's environment. Workers end by themselves (an object without
// callbacks leaves nothing that keeps them alive) or are terminated, while an application
// streams, so that the camera has news for every connection the workers left behind.
test('workers that use the camera end or are terminated, 20 rounds, and the host lives', async () => {
  const script = `
const { Worker } = require('node:worker_threads');
${CHILD_LAST_WORKER}
const { spawn } = require('node:child_process');
const source = \`
  const { parentPort, workerData } = require('node:worker_threads');
  const { OculetJs } = require(process.env.OCULET_ADDON);
  const camera = workerData.ends ? new OculetJs() : new OculetJs(() => {}, () => {});
  const loop = () => {
    if (!camera.connectToCamera('Pellix Camera').result) return setTimeout(loop, 20);
    camera.initCameraInput({ width: 64, height: 48 });
    camera.newFrame({ pixelFormat: 'BGRA', width: 64, height: 48, data: new ArrayBuffer(12288), layout: [{ offset: 0, stride: 256 }] });
    camera.getConnectedClients();
    parentPort.postMessage('connected');
  };
  loop();
\`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const app = spawn(process.env.VIDEOAPP, ['--wait', '20', '--seconds', '60'], { stdio: 'ignore' });
  const appEnded = new Promise((r) => app.on('exit', r));
  for (let i = 0; i < 20; i++) {
    const ends = i % 2 === 0;
    const worker = new Worker(source, { eval: true, workerData: { ends } });
    const exited = new Promise((r) => worker.once('exit', r));
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    if (ends) await exited;
    else { await sleep((i * 37) % 300); await worker.terminate(); }
  }
  // A worker ended while it still loads the module.
  const early = new Worker("require(process.env.OCULET_ADDON)", { eval: true });
  await early.terminate();
  app.kill('SIGTERM');
  await appEnded;
  // A last worker's call is answered once the camera has answered every request sent
  // before it: what the workers left running has been let go.
  await lastWorkerAnswered();
  console.log('done');
})();`;
  const run = await runScript(script, { VIDEOAPP: binPath('videoapp') });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.code, 0, run.stderr);
  assert.match(run.stdout, /done/);
  assert.doesNotMatch(run.stdout, /exception in call back/, 'no callback threw');
});
