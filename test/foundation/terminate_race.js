'use strict';
// Child process of worker_terminate.test.js: starts workers that load an addon
// (and, with "call", then call it in a loop) and terminates each of them at a
// moment spread over the load, several at a time. Prints "ok" when every worker
// was terminated and the process is still alive.
//   node terminate_race.js <addon file> <"load" | "call"> <workers>
const { Worker } = require('node:worker_threads');

const [file, mode, total] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const parallel = 4;

const body = {
  // The moment of termination lands before, during or after the module entry.
  load: `require(${JSON.stringify(file)});`,
  // Calls that read a frame object (its getters run JavaScript) until terminated.
  call: `
    const { NeuvexJs } = require(${JSON.stringify(file)});
    const engine = new NeuvexJs();
    const frame = {
      pixelFormat: 'NV12', width: 16, height: 16, data: new ArrayBuffer(384),
      layout: [{ get offset() { return 0; }, stride: 16 }, { offset: 256, stride: 16 }], timestamp: 1,
    };
    for (;;) engine.processFrame(frame);`,
}[mode];

async function race(index) {
  const worker = new Worker(`
    require('node:worker_threads').parentPort.postMessage('go');
    ${body}`, { eval: true });
  worker.on('error', () => {});
  await new Promise((resolve) => worker.once('message', resolve));
  // 0 to 3 ms after the worker said it starts, in steps of 30 us.
  const until = process.hrtime.bigint() + BigInt((index * 30) % 3000) * 1000n;
  while (process.hrtime.bigint() < until);
  await worker.terminate();
}

(async () => {
  let next = 0;
  const lanes = Array.from({ length: parallel }, async () => {
    while (next < total) await race(next++);
  });
  await Promise.all(lanes);
  console.log('ok');
})();
