'use strict';
// What the hostwise JavaScript suites share: a temporary platform of their own,
// the capture host's device description file, and loading the capture host
// library into the process the way a host process provides its functions.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonDir, loadAddon } = require('../lib/build.js');

// Own runtime and root folders for this process; removed at exit.
function usePrivatePlatform() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostwise-js-'));
  process.env.PELLIX_PLATFORM_RUNTIME = path.join(dir, 'runtime');
  process.env.PELLIX_PLATFORM_ROOT = path.join(dir, 'root');
  fs.mkdirSync(path.join(dir, 'runtime', 'capturehost'), { recursive: true, mode: 0o700 });
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return process.env.PELLIX_PLATFORM_RUNTIME;
}

function devicesFile() {
  return path.join(process.env.PELLIX_PLATFORM_RUNTIME, 'capturehost', 'devices.json');
}

// Replaces the capture host's device description.
function describeDevices(description) {
  fs.writeFileSync(devicesFile(), JSON.stringify(description, null, 2), { mode: 0o600 });
}

function readDevices() {
  return JSON.parse(fs.readFileSync(devicesFile(), 'utf8'));
}

// Loads libcapturehost.so with RTLD_NOW | RTLD_GLOBAL, so that the addon's
// lookups by name find its functions.
function loadCaptureHost() {
  const { RTLD_NOW, RTLD_GLOBAL } = os.constants.dlopen;
  process.dlopen({ exports: {} }, path.join(addonDir, 'libcapturehost.so'), RTLD_NOW | RTLD_GLOBAL);
}

function loadHostwise() {
  return loadAddon('hostwise');
}

module.exports = { usePrivatePlatform, describeDevices, readDevices, loadCaptureHost, loadHostwise };
