'use strict';
// Child process of addon_workers.test.js: runs a worker body again and again; in
// each round one worker ends by itself and one is terminated once the body has
// posted that its work is under way. The main thread loads no addon. Prints "ok"
// when every round is over, the process is still alive and the addon's library
// is still mapped (a thread it started may run its code at any time); a body
// that throws, or a library gone from the process, fails the run.
//   node worker_rounds.js <worker body> <rounds> <addon file>
const fs = require('node:fs');
const { Worker } = require('node:worker_threads');

const [body, rounds, addon] = [process.argv[2], Number(process.argv[3]), fs.realpathSync(process.argv[4])];

// Whether the library at file is mapped into this process: a mapping's path is
// the last field of its line in /proc/self/maps.
function mapped(file) {
  return fs.readFileSync('/proc/self/maps', 'utf8').split('\n').some((line) => line.endsWith(` ${file}`));
}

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
  if (!mapped(addon)) throw new Error(`${addon} is no longer mapped once the last worker has ended`);
  console.log('ok');
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
