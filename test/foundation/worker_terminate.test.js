'use strict';
// A worker thread terminated while it loads an addon, or while it calls one, ends
// that worker only: no C++ exception may leave the module entry or a method and
// take the whole process down. Each case runs in a child process of its own,
// racing worker.terminate() against the load (or the calls) many times.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../lib/build');

const child = path.join(__dirname, 'terminate_race.js');
// The addons' stand-ins get folders of this test's own.
const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'terminate-race-'));
test.after(() => fs.rmSync(runtime, { recursive: true, force: true }));
const env = { ...process.env, PELLIX_PLATFORM_RUNTIME: runtime, PELLIX_PLATFORM_ROOT: path.join(runtime, 'root') };
const cases = [
  ['vocalet', 'load'],
  ['neuvex', 'load'],
  ['hostwise', 'load'],
  ['oculet', 'load'],
  ['corvia', 'load'],
  ['neuvex', 'call'],
];

for (const [addon, mode] of cases) {
  test(`terminating workers that ${mode === 'load' ? 'load' : 'call'} ${addon}.node leaves the process running`, () => {
    const run = spawnSync(process.execPath, [child, addonPath(addon), mode, '80'], { encoding: 'utf8', env, timeout: 600000 });
    assert.equal(run.signal, null, `ended by ${run.signal}: ${run.stderr}`);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.trim(), 'ok');
  });
}
