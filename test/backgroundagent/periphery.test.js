'use strict';
// The periphery as the product runs it, every part a real process: the install script
// puts Lensward.app, Pellix.app and Pellix Uninstall.app into /Applications/Pellix under
// this file's own platform root; Lensward activates the camera and installs the launch
// agent through zsh and the launchctl stand-in; a video application opens the camera,
// the agent starts the desktop application and its frames reach the video application;
// the uninstaller then removes the product.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { buildDir, root } = require('../lib/build.js');
const { useOwnRuntime, videoApp, waitFor } = require('../oculet/helpers.js');

// Registered before the scratch folder's removal, so that they run while Lensward is still there.
const stops = [];
test.after(() => stops.forEach((stop) => stop()));
useOwnRuntime(test);
const LABEL = 'com.nordquill.backgroundagent';
const runtime = process.env.PELLIX_PLATFORM_RUNTIME;
const home = path.join(process.env.PELLIX_PLATFORM_ROOT, 'Users', os.userInfo().username);
const apps = path.join(process.env.PELLIX_PLATFORM_ROOT, 'Applications', 'Pellix');
const lenswardPath = path.join(apps, 'Lensward.app', 'Contents', 'MacOS', 'Lensward');
const agentLog = path.join(runtime, 'launchd', `gui-${process.getuid()}`, `${LABEL}.log`);
const readLog = () => (fs.existsSync(agentLog) ? fs.readFileSync(agentLog, 'utf8') : '');

function privateFolder(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
  return folder;
}

const env = {
  ...process.env,
  HOME: home,
  ZDOTDIR: privateFolder(path.join(process.env.PELLIX_PLATFORM_ROOT, 'zdotdir')),
  PATH: `${path.join(buildDir, 'platform-bin')}:${process.env.PATH}`,
};
const run = (program, args = []) => spawnSync(program, args, { encoding: 'utf8', env, timeout: 300000 });

function alive(pid) {
  try {
    return !/\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// Nothing outlives the file, whatever happened.
stops.push(() => {
  run('launchctl', ['bootout', `gui/${process.getuid()}/${LABEL}`]);
  if (fs.existsSync(lenswardPath)) run(lenswardPath, ['-disableCamera']);
});

test('the agent starts the desktop application for the first video application; the uninstaller removes the product', async () => {
  const install = spawnSync('bash', [path.join(root, 'scripts', 'install-bundles.sh')], {
    encoding: 'utf8', env: { ...process.env, BUILD_DIR: buildDir }, timeout: 300000,
  });
  assert.equal(install.status, 0, install.stderr);
  const userData = path.join(home, 'Library', 'Application Support', 'Pellix');
  fs.mkdirSync(path.join(userData, 'cache'), { recursive: true, mode: 0o755 });
  fs.mkdirSync(path.join(home, 'Library', 'Application Support', 'Other'), { recursive: true, mode: 0o755 });

  assert.equal(run(lenswardPath, ['-enableCamera']).status, 0);
  const enabled = run(lenswardPath, ['-enableBackgroundAgent']);
  assert.equal(enabled.status, 0);
  assert.equal(enabled.stdout, `["${lenswardPath}", "-enableBackgroundAgent"]\nOutput: \nExit Status: 0\n`);
  const plist = fs.readFileSync(path.join(home, 'Library', 'LaunchAgents', `${LABEL}.plist`), 'utf8');
  assert.ok(plist.includes(`<string>${path.join(apps, 'Lensward.app', 'Contents', 'MacOS', 'oculet-backgroundagent')}</string>`));
  await waitFor(() => readLog().includes('Listening to the client count'), 'the agent to listen to the camera');

  // The first video application: the desktop application starts and feeds the camera.
  const report = await videoApp(['--seconds', '5']);
  assert.equal(report.clientsWhileStreaming, '1');
  assert.ok(report.sizes.includes('640x360'), `the desktop application's frames arrived: ${report.sizes}`);
  assert.match(readLog(), new RegExp(`App path: ${path.join(apps, 'Pellix.app', 'Contents', 'MacOS', 'Pellix')}\n`));
  assert.match(readLog(), /desktop application: connected/);
  const agentPid = Number(/^(\d+)\t/m.exec(run('launchctl', ['list']).stdout)[1]);
  assert.ok(alive(agentPid));

  // The uninstaller: the administrator prompt is cancelled, the rest still happens.
  const scripting = privateFolder(path.join(runtime, 'applescript'));
  fs.writeFileSync(path.join(scripting, 'settings.json'), JSON.stringify({ administratorPrompt: 'cancelled' }), { mode: 0o600 });
  const uninstall = run(path.join(apps, 'Pellix Uninstall.app', 'Contents', 'MacOS', 'Pellix Uninstall'));
  assert.equal(uninstall.status, 0);
  assert.match(uninstall.stdout, /showMessage The camera is deactivated\n/);
  await waitFor(() => !fs.existsSync(userData), 'the user data to go');
  assert.deepEqual(fs.readdirSync(path.dirname(userData)), ['Other']);
  assert.equal(fs.existsSync(path.join(home, 'Library', 'LaunchAgents', `${LABEL}.plist`)), false);
  assert.equal(run('launchctl', ['list']).stdout, 'PID\tStatus\tLabel\n');
  assert.equal(alive(agentPid), false);
  // The desktop application ends with its agent, or by itself once no video application
  // has streamed for 5 s: on a busy machine the uninstaller may come later than that.
  await waitFor(() => /desktop application: (terminated|no video application for \d+ s);/.test(readLog()),
    'the desktop application to end').catch((e) => { throw new Error(`${e.message}; the agent's log:\n${readLog()}`); });
  const record = JSON.parse(fs.readFileSync(path.join(scripting, 'administrator-commands.log'), 'utf8'));
  assert.equal(record.prompt, 'cancelled');
  assert.ok(fs.existsSync(lenswardPath), 'nothing under /Applications is removed without the administrator');
});
