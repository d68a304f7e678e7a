'use strict';
// The demo's periphery names the user's folders as the platform's stand-ins do: a user
// the user database does not know (node's os.userInfo() throws for one) is
// "user<uid>", as Lensward's shell and every stand-in have it. Taking another user's
// identity takes root.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('../lib/build.js');

test('the user name is the platform\'s, also for a user without an entry in the user database', {
  skip: process.getuid() !== 0 && 'running as another user takes root',
}, () => {
  const periphery = path.join(root, 'scripts', 'demo-periphery.js');
  for (const [uid, expected] of [[65534, 'nobody'], [54321, 'user54321']]) {
    const env = { ...process.env };
    delete env.HOME;
    const ran = spawnSync(process.execPath,
      ['-e', `process.stdout.write(require(${JSON.stringify(periphery)}).platformUserName())`],
      { encoding: 'utf8', uid, gid: uid, env, cwd: '/', timeout: 60000 });
    assert.equal(ran.status, 0, ran.stderr);
    assert.equal(ran.stdout, expected);
  }
});
