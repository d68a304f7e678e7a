'use strict';
// A umask of 002, as Debian-family systems give a user with a group of their own: what
// the product creates (the installed bundles, the platform root's folders, the extension
// manager's copies and database, the launch agent's folder and property list, the user
// defaults, the runtime folders and records) still gets the modes the product chose. So
// nothing in the platform root or the runtime folder may be written by the group or
// others; the system would refuse it, unless the group is the user's private one, which
// is why this looks at the modes rather than at what the system accepts.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { buildDir, root } = require('../lib/build.js');
const { useOwnRuntime, waitFor } = require('../oculet/helpers.js');

// Registered before the scratch folder's removal, so that they run while Lensward is still there.
const stops = [];
test.after(() => stops.forEach((stop) => stop()));
useOwnRuntime(test);
const LABEL = 'com.nordquill.backgroundagent';
const runtime = process.env.PELLIX_PLATFORM_RUNTIME;
const platformRoot = process.env.PELLIX_PLATFORM_ROOT;
const home = path.join(platformRoot, 'Users', os.userInfo().username);
const lensward = path.join(platformRoot, 'Applications', 'Pellix', 'Lensward.app', 'Contents', 'MacOS', 'Lensward');
const agentLog = path.join(runtime, 'launchd', `gui-${process.getuid()}`, `${LABEL}.log`);
const readLog = () => (fs.existsSync(agentLog) ? fs.readFileSync(agentLog, 'utf8') : '');
const zdotdir = fs.mkdtempSync(path.join(os.tmpdir(), 'umask-zdotdir-'));
test.after(() => fs.rmSync(zdotdir, { recursive: true, force: true }));
const env = {
  ...process.env,
  HOME: home,
  ZDOTDIR: zdotdir,
  BUILD_DIR: buildDir,
  PATH: `${path.join(buildDir, 'platform-bin')}:${process.env.PATH}`,
};
// Runs a program with a umask of 002, which every process it starts inherits.
const run = (program, args = []) =>
  spawnSync('sh', ['-c', 'umask 002 && exec "$0" "$@"', program, ...args], { encoding: 'utf8', env, timeout: 300000 });

stops.push(() => {
  run('launchctl', ['bootout', `gui/${process.getuid()}/${LABEL}`]);
  if (fs.existsSync(lensward)) run(lensward, ['-disableCamera']);
});

// Every file and folder under dir (links and sockets aside, whose modes mean nothing
// here) that the group or others may write, with its mode.
function openToOthers(dir) {
  const found = [];
  const walk = (folder) => {
    for (const name of fs.readdirSync(folder)) {
      const item = path.join(folder, name);
      const st = fs.lstatSync(item);
      if (st.isSymbolicLink() || st.isSocket()) continue;
      if (st.mode & 0o022) found.push(`${item} (mode ${(st.mode & 0o7777).toString(8)})`);
      if (st.isDirectory()) walk(item);
    }
  };
  walk(dir);
  return found;
}

test('installing, activating the camera and the launch agent with a umask of 002 leave nothing others may write', async () => {
  const install = run('bash', [path.join(root, 'scripts', 'install-bundles.sh')]);
  assert.equal(install.status, 0, install.stderr);
  const camera = run(lensward, ['-enableCamera']);
  assert.equal(camera.status, 0, camera.stderr);
  assert.equal(run(lensward, ['-enableBackgroundAgent']).status, 0);
  // The agent ran and wrote its defaults.
  await waitFor(() => readLog().includes('Listening to the client count'), 'the agent to listen to the camera');
  assert.ok(fs.existsSync(path.join(home, 'Library', 'LaunchAgents', `${LABEL}.plist`)));
  assert.ok(fs.readdirSync(path.join(platformRoot, 'Library', 'SystemExtensions')).length > 0);
  assert.deepEqual(openToOthers(platformRoot), []);
  assert.deepEqual(openToOthers(runtime), []);
});
