'use strict';
// Camera events in JavaScript: "connected_clients_changed" after a connect, "running"
// while a video application streams and when it leaves, and callbacks that throw. The
// event callbacks keep the event loop alive (as thread-safe functions do), so each case
// runs in a node process of its own that ends itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { binPath } = require('../lib/build.js');
const { useOwnRuntime, startExtension, runScript, CHILD_PRELUDE, finished } = require('./helpers.js');

useOwnRuntime(test);
const extension = startExtension();
test.after(() => extension.stop());

const PRELUDE = `${CHILD_PRELUDE}
const events = [];
const errors = [];
`;

test('connected clients and running follow a video application', async () => {
  const run = await runScript(`${PRELUDE}
(async () => {
  const camera = new OculetJs(function (...args) { events.push([this === undefined, ...args]); }, (...a) => errors.push(a));
  await connect(camera);
  await waitFor(() => events.length >= 1, 'the first count change');
  const viewer = spawn(process.env.VIDEOAPP, ['--seconds', '120'], { stdio: 'ignore' });
  const ended = new Promise((r) => viewer.on('exit', r));
  await waitFor(() => events.some((e) => e[1] === 'running' && e[2] === true), 'running true');
  const whileStreaming = camera.getConnectedClients();
  viewer.kill('SIGTERM');  // it leaves when the test has seen what it needs
  await ended;
  await waitFor(() => events.some((e) => e[1] === 'running' && e[2] === false), 'running false');
  // Everything the polls so far raised has been delivered.
  camera.getConnectedClients();
  await delivered();
  finish({ events, errors, whileStreaming });
})();`, { VIDEOAPP: binPath('videoapp') });
  assert.equal(run.code, 0, run.stderr);
  const { events, errors, whileStreaming } = finished(run);
  assert.ok(events.every((e) => e[0] === true), 'called with undefined as this');
  assert.deepEqual(events[0], [true, 'connected_clients_changed'], 'once right after the connect, with no client');
  const running = events.filter((e) => e[1] === 'running').map((e) => e[2]);
  assert.deepEqual(running, [true, false]);
  assert.equal(events.filter((e) => e[1] === 'connected_clients_changed').length, 3);
  assert.deepEqual(whileStreaming, { count: 1, paths: [], result: true, description: '' });
  assert.deepEqual(errors, []);
});

test('a callback that throws reaches the error callback, never the host', async () => {
  const run = await runScript(`${PRELUDE}
(async () => {
  const camera = new OculetJs(() => { throw new Error('from the event callback'); },
    (...a) => { errors.push(a); throw new Error('from the error callback'); });
  await connect(camera);
  await waitFor(() => errors.length >= 1, 'the error');
  camera.getConnectedClients();
  await delivered();
  finish({ errors });
})();`);
  assert.equal(run.code, 0, run.stderr);
  const { errors } = finished(run);
  assert.deepEqual(errors, [['oculet', 'oculet - connected_clients_changed event - exception in call back']]);
  assert.match(run.stdout, /^oculet - error event - exception in call back$/m);
  assert.doesNotMatch(run.stderr, /from the/);
});

// The first poll of a new link runs on a thread of its own, so that a call made right after
// the connect may come before it. A poll raises the events of the objects watching the
// camera in the order they connected: once an object that connected later has had its
// first event, every object that connected before it has had its own raised.
const FIRST_POLL = `
const { Worker } = require('node:worker_threads');
// Resolves once an object that connects now, in a worker of its own, has had its first
// event delivered; the worker has ended by then.
async function laterObjectHadItsFirstEvent() {
  const later = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const { OculetJs } = require(process.env.OCULET_ADDON);
    const camera = new OculetJs(() => parentPort.postMessage('event'), () => {});
    const loop = () => { if (!camera.connectToCamera('Pellix Camera').result) setTimeout(loop, 20); };
    loop();\`, { eval: true });
  await new Promise((resolve, reject) => { later.once('message', resolve); later.once('error', reject); });
  await later.terminate();
}
`;

test('without callbacks events are kept but not delivered, and the process can end', async () => {
  const run = await runScript(`${PRELUDE}${FIRST_POLL}
(async () => {
  const camera = new OculetJs();
  await connect(camera);
  await laterObjectHadItsFirstEvent();  // the first poll has raised this object's events
  camera.getConnectedClients();
  console.log(JSON.stringify(camera.getNativeFormat()));
})();`);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(JSON.parse(run.stdout.trim()).result, true);
});

// Workers whose objects have callbacks are terminated with an event still to be delivered:
// each worker's thread stands (Atomics.wait) from its connect on, so that the event its
// first poll raises cannot be delivered, and it is terminated once an object connected
// after it has had its first event. The environment runs no more JavaScript, which is no
// exception of a callback, and nothing is reported.
test('a terminated worker reports no exception of a callback that never ran', async () => {
  const run = await runScript(`${PRELUDE}
const { Worker } = require('node:worker_threads');
const source = \`
  const { parentPort } = require('node:worker_threads');
  const { OculetJs } = require(process.env.OCULET_ADDON);
  const camera = new OculetJs(() => {}, () => {});
  const loop = () => {
    if (!camera.connectToCamera('Pellix Camera').result) return setTimeout(loop, 20);
    parentPort.postMessage('connected');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);  // until terminated
  };
  loop();
\`;
(async () => {
  const later = [];  // kept: each stays connected
  for (let i = 0; i < 5; i++) {
    const worker = new Worker(source, { eval: true });
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    const got = [];
    const camera = new OculetJs((...e) => got.push(e), (...a) => errors.push(a));
    later.push(camera);
    await connect(camera);
    await waitFor(() => got.length > 0, 'the first event of the object connected after the worker');
    await worker.terminate();
  }
  console.log('done');
  process.exit(0);
})();`);
  assert.equal(run.code, 0, run.stderr);
  assert.match(run.stdout, /done/);
  assert.doesNotMatch(run.stdout, /exception in call back/);
});
