'use strict';
// Where the JavaScript tests find what the CMake build produced.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
// A relative PELLIX_BUILD_DIR is taken from the current folder, as a shell would:
// require() would otherwise look the addons up among packages.
const buildDir = process.env.PELLIX_BUILD_DIR ? path.resolve(process.env.PELLIX_BUILD_DIR) : path.join(root, 'build');

module.exports = {
  root,
  buildDir,
  addonDir: path.join(buildDir, 'addons'),
  binDir: path.join(buildDir, 'bin'),
  addonPath: (name) => path.join(buildDir, 'addons', `${name}.node`),
  binPath: (name) => path.join(buildDir, 'bin', name),
  loadAddon: (name) => require(path.join(buildDir, 'addons', `${name}.node`)),
};
