'use strict';
// Child process of addon_workers.test.js: runs a worker body again and again; in
// each round one worker ends by itself and one is terminated once the body has
// posted that its work is under way. The main thread loads no addon. Prints "ok"
// when every round is over and the process is still alive; a body that throws
// fails the run.
//   node worker_rounds.js <worker body> <rounds>
const { Worker } = require('node:worker_threads');

const [body, rounds] = [process.argv[2], Number(process.argv[3])];

async function run(terminate) {
  const worker = new Worker(`const { parentPort } = require('node:worker_threads');\n${body}`, { eval: true });
  let failure = null;
  worker.on('error', (error) => { failure = error; });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  await Promise.race([new Promise((resolve) => worker.once('message', resolve)), exited]);
  if (terminate) await worker.terminate();
  await exited;
  if (failure) throw failure;
}

(async () => {
  for (let round = 0; round < rounds; round++) {
    await run(false);
    await run(true);
  }
  console.log('ok');
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
