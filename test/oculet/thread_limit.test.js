'use strict';
// The bridge under the user's limit of processes and threads (RLIMIT_NPROC): a process
// whose limit is reached once its first object is connected connects 30 more objects.
// Each connect is refused with the reason and the process goes on; once the limit is
// lifted they connect. The limit binds only an ordinary user: run as root, the child
// script (and its camera) runs as "nobody". The limit is set from outside (prlimit), after
// node has started its own threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath } = require('../lib/build.js');
const { EXTENSION, CHILD_PRELUDE, CHILD_EXTENSION, endProcess } = require('./helpers.js');

const NOBODY = 65534;

const CHILD = `${CHILD_PRELUDE}${CHILD_EXTENSION}
const readline = require('node:readline');
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const say = (value) => console.log(JSON.stringify(value));
const connectAll = (objects) => objects.map((o) => o.connectToCamera('Pellix Camera'));
(async () => {
  const first = new OculetJs();
  await connect(first);
  const others = Array.from({ length: 30 }, () => new OculetJs());
  say({ ready: true });
  await lines.next();  // the limit is reached
  const limited = connectAll(others);
  const firstCount = first.getConnectedClients();
  say({ limited, firstCount });
  await lines.next();  // the limit is lifted
  say({ lifted: connectAll(others) });
  extension.kill('SIGKILL');
  await extension.ended;
  process.exit(0);
})();
`;

// The soft limit of processes of pid: its /proc limits line.
function softProcessLimit(pid) {
  const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max processes'));
  return line.split(/\s{2,}/)[1];
}

// Set by a process of the child's user (root may lack the right to change another user's
// limits in a container).
function setSoftProcessLimit(pid, soft, user) {
  const result = spawnSync('prlimit', ['--pid', String(pid), `--nproc=${soft}:`], { encoding: 'utf8', ...user });
  assert.equal(result.status, 0, `prlimit: ${result.stderr}`);
}

test('a thread that cannot start is a refusal with the reason, and nothing aborts', async (t) => {
  const asRoot = process.getuid() === 0;
  if (spawnSync('prlimit', ['--version']).status !== 0) return t.skip('prlimit is not installed');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'oculet-limit-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const runtime = path.join(scratch, 'run');
  const root = path.join(scratch, 'root');
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.mkdirSync(root, { mode: 0o700 });
  if (asRoot) for (const dir of [scratch, runtime, root]) fs.chownSync(dir, NOBODY, NOBODY);
  const user = asRoot ? { uid: NOBODY, gid: NOBODY } : {};

  const child = spawn(process.execPath, ['-e', CHILD], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: {
      ...process.env, OCULET_ADDON: addonPath('oculet'), EXTENSION, PELLIX_PLATFORM_RUNTIME: runtime,
      PELLIX_PLATFORM_ROOT: root, HOME: root,
    },
    ...user,
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  t.after(() => endProcess(child, exited));
  const answers = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await answers.next();
    if (done) {
      const { code, signal } = await exited;
      assert.fail(`the child ended (${code ?? signal}) before it answered: ${stderr}`);
    }
    return JSON.parse(value);
  };

  assert.deepEqual(await next(), { ready: true });
  const soft = softProcessLimit(child.pid);
  setSoftProcessLimit(child.pid, 1, user);  // the user runs more threads than that already
  child.stdin.write('limited\n');
  const { limited, firstCount } = await next();
  assert.equal(limited.length, 30);
  for (const answer of limited) {
    assert.equal(answer.result, false);
    assert.equal(answer.description, 'Camera is not responding: could not start a thread: Resource temporarily unavailable');
  }
  assert.equal(typeof firstCount.result, 'boolean', 'the connected object answers too');

  setSoftProcessLimit(child.pid, soft === 'unlimited' ? 'unlimited' : Number(soft), user);
  child.stdin.write('lifted\n');
  const { lifted } = await next();
  assert.deepEqual(lifted.map((a) => a.result), Array(30).fill(true), JSON.stringify(lifted.find((a) => !a.result)));
  assert.deepEqual(await exited, { code: 0, signal: null }, stderr);
});
