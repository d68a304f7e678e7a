'use strict';
// The camera service as the product runs it: the install script copies Lensward.app
// (with the camera extension inside) into /Applications/Pellix under the platform root;
// OculetJs runs Lensward, Lensward asks the system's extension manager, and the manager
// installs the extension and starts it as a process of its own.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadAddon, buildDir, root } = require('../test/lib/build');

const EXTENSION_ID = 'com.nordquill.oculet.extension';

function extensionPid() {
  try {
    const file = path.join(process.env.PELLIX_PLATFORM_RUNTIME, 'systemextensions', `${EXTENSION_ID}.pid`);
    return Number(fs.readFileSync(file, 'utf8').split(' ')[0]) || 0;
  } catch {
    return 0;
  }
}

// Installs the bundles and activates the camera; answers what stops it again.
function startCameraService(step) {
  step('camera service: install the bundles, OculetJs activates the camera through Lensward');
  const install = spawnSync('bash', [path.join(root, 'scripts', 'install-bundles.sh')], {
    encoding: 'utf8', env: { ...process.env, BUILD_DIR: buildDir }, timeout: 300000,
  });
  process.stdout.write(install.stdout);
  if (install.status !== 0) throw new Error(`install-bundles failed: ${install.stderr}`);

  const { OculetJs } = loadAddon('oculet');
  const service = new OculetJs();
  const started = service.startCameraService();
  console.log(`startCameraService() -> ${JSON.stringify(started)}`);
  if (started.result !== 'success') throw new Error('the camera service did not start');
  const pid = extensionPid();
  // Should the demo end early, the extension does not stay behind.
  process.on('exit', () => {
    try {
      if (pid && fs.existsSync(`/proc/${pid}`)) process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  });
  console.log(`cameraServiceNeedsUpdate() -> ${JSON.stringify(service.cameraServiceNeedsUpdate())}`);
  console.log(`the camera extension runs as process ${pid}, installed under ${path.join(process.env.PELLIX_PLATFORM_ROOT, 'Library', 'SystemExtensions')}`);
  return {
    stop() {
      step('camera service: OculetJs deactivates the camera through Lensward');
      console.log(`stopCameraService() -> ${JSON.stringify(service.stopCameraService())}`);
    },
  };
}

module.exports = { startCameraService };
