'use strict';
// The product's periphery with real processes: Lensward installs the launch agent, our
// launchd stand-in runs it, a video application opens the camera, the agent starts the
// desktop application (Pellix.app), whose frames the video application receives; then
// Pellix Uninstall removes the product.
//
// The user's shell and the programs it starts get the platform's home folder as HOME
// (never the real one) and find the stand-in launchctl first on their PATH.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { buildDir, binPath } = require('../test/lib/build');

const LABEL = 'com.nordquill.backgroundagent';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, what, timeoutMs = 20000) {
  for (const deadline = Date.now() + timeoutMs; !check();) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function privateFolder(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
  return folder;
}

// The user's name as the platform's stand-ins have it: the user database's, else (a user
// the database does not know) "user<uid>"; the platform's home folder of the user is
// "<root>/Users/<name>".
function platformUserName() {
  try {
    return os.userInfo().username;
  } catch {
    return `user${process.getuid()}`;
  }
}

async function peripheryDemo(step) {
  const runtime = process.env.PELLIX_PLATFORM_RUNTIME;
  const platformRoot = process.env.PELLIX_PLATFORM_ROOT;
  const home = path.join(platformRoot, 'Users', platformUserName());
  const apps = path.join(platformRoot, 'Applications', 'Pellix');
  const env = {
    ...process.env,
    HOME: home,
    ZDOTDIR: privateFolder(path.join(platformRoot, 'zdotdir')),
    PATH: `${path.join(buildDir, 'platform-bin')}:${process.env.PATH}`,
  };
  const run = (program, args = []) => {
    const ran = spawnSync(program, args, { encoding: 'utf8', env, timeout: 120000 });
    process.stdout.write(ran.stdout);
    process.stderr.write(ran.stderr);
    return ran;
  };
  const lensward = (sw) => run(path.join(apps, 'Lensward.app', 'Contents', 'MacOS', 'Lensward'), [sw]);
  const agentLog = path.join(runtime, 'launchd', `gui-${process.getuid()}`, `${LABEL}.log`);
  const readLog = () => (fs.existsSync(agentLog) ? fs.readFileSync(agentLog, 'utf8') : '');
  const userData = path.join(home, 'Library', 'Application Support', 'Pellix');
  fs.mkdirSync(userData, { recursive: true, mode: 0o755 });
  fs.writeFileSync(path.join(userData, 'settings.json'), '{}', { mode: 0o644 });
  fs.mkdirSync(path.join(home, 'Library', 'Application Support', 'Other'), { recursive: true, mode: 0o755 });

  let uninstalled = false;
  try {
    await walk();
  } finally {
    // Should the demo end early, neither the agent nor the camera stays behind.
    if (!uninstalled) {
      spawnSync('launchctl', ['bootout', `gui/${process.getuid()}/${LABEL}`], { env, timeout: 120000 });
      spawnSync(path.join(apps, 'Lensward.app', 'Contents', 'MacOS', 'Lensward'), ['-disableCamera'], { env, timeout: 120000 });
    }
  }

  async function walk() {
    step('periphery: Lensward activates the camera and installs the launch agent; launchd runs oculet-backgroundagent');
    if (lensward('-enableCamera').status !== 0) throw new Error('the camera was not activated');
    lensward('-enableBackgroundAgent');
    console.log(`property list: ${path.join(home, 'Library', 'LaunchAgents', `${LABEL}.plist`)}`);
    await waitFor(() => readLog().includes('Listening to the client count'), 'the agent to find the camera');
    run('launchctl', ['list']);

    step('periphery: a video application opens the camera; the agent starts the desktop application, which feeds it');
    const png = path.join(buildDir, 'demo', 'periphery-live.png');
    fs.mkdirSync(path.dirname(png), { recursive: true });
    let report;
    for (let attempt = 0; attempt < 3 && !(report && report.sizes.includes('640x360')); attempt++) {
      const viewer = spawnSync(binPath('videoapp'), ['--json', '--wait', '10', '--seconds', '4', '--png', png],
        { encoding: 'utf8', env, timeout: 120000 });
      if (viewer.status !== 0) throw new Error(`videoapp failed: ${viewer.stderr}`);
      report = JSON.parse(viewer.stdout);
    }
    console.log(`the video application received ${report.frames} frames (${report.sizes.join(', ')}; ` +
      `640x360 are the desktop application's), clients while streaming: ${report.clientsWhileStreaming}; picture in ${png}`);
    console.log(`the agent's log (${agentLog}):\n  ${readLog().trim().split('\n').join('\n  ')}`);
    if (!report.sizes.includes('640x360')) throw new Error('no frame of the desktop application arrived');

    step('periphery: Lensward run as an application shows its window; the debug view finds the camera, which asks for no frames');
    const app = spawn(path.join(apps, 'Lensward.app', 'Contents', 'MacOS', 'Lensward'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let shown = '';
    app.stdout.on('data', (d) => { shown += d; });
    app.stderr.on('data', (d) => { shown += d; });
    const ended = new Promise((resolve) => app.on('exit', resolve));
    try {
      await waitFor(() => shown.includes('need to stream = false'), 'the debug view\'s first property tick');
    } finally {
      app.kill('SIGTERM');
      await ended;
    }
    process.stdout.write(shown);

    step('periphery: Pellix Uninstall removes the product (the administrator prompt approved, the command recorded)');
    const scripting = privateFolder(path.join(runtime, 'applescript'));
    fs.writeFileSync(path.join(scripting, 'settings.json'), JSON.stringify({ administratorPrompt: 'approved' }), { mode: 0o600 });
    const uninstall = run(path.join(apps, 'Pellix Uninstall.app', 'Contents', 'MacOS', 'Pellix Uninstall'));
    uninstalled = true;
    console.log(`Pellix Uninstall exited ${uninstall.status}`);
    await waitFor(() => !fs.existsSync(userData), 'the user data to go');
    const recorded = fs.readFileSync(path.join(scripting, 'administrator-commands.log'), 'utf8').trim();
    console.log(`administrator command (recorded, not run): ${recorded}`);
    console.log(`~/Library/Application Support now holds: ${fs.readdirSync(path.dirname(userData)).join(', ')}`);
    run('launchctl', ['list']);
    console.log(`the agent's last lines:\n  ${readLog().trim().split('\n').slice(-3).join('\n  ')}`);
  }
}

module.exports = { peripheryDemo, platformUserName };
