'use strict';
// The camera service from JavaScript: Lensward.app installed by the install script under
// a platform root of this file's own, OculetJs running it, the system extension manager
// stand-in installing, replacing and removing the real camera extension, and the video
// application watching.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadAddon, buildDir, root } = require('../lib/build.js');
const { useOwnRuntime, videoApp, connect, runScript } = require('../oculet/helpers.js');

useOwnRuntime(test);
const { OculetJs } = loadAddon('oculet');

const EXTENSION_ID = 'com.nordquill.oculet.extension';
const installed = () => path.join(process.env.PELLIX_PLATFORM_ROOT, 'Applications', 'Pellix', 'Lensward.app');
const carriedInfo = () => path.join(installed(), 'Contents', 'Library', 'SystemExtensions', `${EXTENSION_ID}.systemextension`,
  'Contents', 'Info.plist');

// The extension's process as the manager recorded it, or 0.
function extensionPid() {
  try {
    const text = fs.readFileSync(path.join(process.env.PELLIX_PLATFORM_RUNTIME, 'systemextensions', `${EXTENSION_ID}.pid`), 'utf8');
    return Number(text.split(' ')[0]) || 0;
  } catch {
    return 0;
  }
}

function alive(pid) {
  if (!pid) return false;
  try {
    return !/\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// No extension process outlives the file.
test.after(() => {
  const pid = extensionPid();
  if (alive(pid)) process.kill(pid, 'SIGKILL');
});

function install() {
  const run = spawnSync('bash', [path.join(root, 'scripts', 'install-bundles.sh')], {
    encoding: 'utf8', env: { ...process.env, BUILD_DIR: buildDir }, timeout: 300000,
  });
  assert.equal(run.status, 0, run.stderr);
  return run;
}

test('the install script puts Lensward.app, with the camera extension inside, into /Applications/Pellix', () => {
  const run = install();
  assert.match(run.stdout, /installed .*\/Applications\/Pellix\/Lensward\.app/);
  assert.ok(fs.statSync(path.join(installed(), 'Contents', 'MacOS', 'Lensward')).mode & 0o111);
  assert.deepEqual(fs.readdirSync(path.join(installed(), 'Contents', 'Library', 'SystemExtensions')),
    [`${EXTENSION_ID}.systemextension`]);
  // A second install replaces the first.
  fs.writeFileSync(path.join(installed(), 'left-over'), '');
  install();
  assert.equal(fs.existsSync(path.join(installed(), 'left-over')), false);
});

test('startCameraService, cameraServiceNeedsUpdate and stopCameraService through Lensward', async () => {
  install();
  const camera = new OculetJs();
  assert.deepEqual(camera.startCameraService(), { result: 'success' });
  const first = extensionPid();
  assert.ok(alive(first), 'the extension runs');
  assert.deepEqual(camera.cameraServiceNeedsUpdate(), { result: false });
  await videoApp(['--frames', '1', '--seconds', '30']);
  assert.equal((await connect(camera)).result, true);

  // An installed Lensward that carries a newer extension: an update is needed, and
  // starting the service again replaces the running extension.
  const info = fs.readFileSync(carriedInfo(), 'utf8');
  const raised = info.replace(/(<key>CFBundleVersion<\/key>\s*<string>)[^<]*/, '$19.0.0.1');
  assert.notEqual(raised, info);
  fs.writeFileSync(carriedInfo(), raised);
  assert.deepEqual(camera.cameraServiceNeedsUpdate(), { result: true });
  assert.deepEqual(camera.startCameraService(), { result: 'success' });
  assert.equal(alive(first), false);
  assert.ok(alive(extensionPid()));
  assert.deepEqual(camera.cameraServiceNeedsUpdate(), { result: false });

  // Stopping removes the camera; stopping again fails.
  const last = extensionPid();
  assert.deepEqual(camera.stopCameraService(), { result: 'success' });
  assert.equal(alive(last), false);
  await assert.rejects(videoApp(['--wait', '1', '--frames', '1']), /videoapp exited 2/);
  assert.deepEqual(camera.stopCameraService(), { result: 'failed' });
});

test("Lensward's lines reach the standard output of the host that runs it", async () => {
  install();
  // node marks its standard output close-on-exec; Lensward writes to it all the same.
  const run = await runScript(`const { OculetJs } = require(process.env.OCULET_ADDON);
    console.log(JSON.stringify(new OculetJs().cameraServiceNeedsUpdate()));`);
  assert.equal(run.code, 0, run.stderr);
  const lines = run.stdout.split('\n');
  assert.equal(lines[0], `["${path.join(installed(), 'Contents', 'MacOS', 'Lensward')}", "-versionCheck"]`);
  assert.equal(lines[1], 'Installed version: %@ ');
  assert.match(lines[2], /^Bundled version: %@ \d+\.\d+\.\d+\.\d+$/);
  assert.deepEqual(lines.slice(3), ['Extension update NOT needed', '{"result":false}', '']);
});
