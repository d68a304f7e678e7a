'use strict';
// scripts/setup.sh on a checkout of its own (a small CMake project beside the real
// script, with nothing to install): a copy of a built checkout is configured again for
// its own folders, while the original, and whatever else the copy's build folder holds,
// stay as they were. A user who cannot install a missing package is told what to do.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('../lib/build.js');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'setup-test-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// A checkout whose build records the folders it was configured for.
function checkout(dir) {
  write(path.join(dir, 'scripts', 'setup.sh'), fs.readFileSync(path.join(root, 'scripts', 'setup.sh'), 'utf8'));
  write(path.join(dir, 'scripts', 'apt-packages.txt'), '# nothing to install\n');
  write(path.join(dir, 'package-lock.json'), '{}\n');
  write(path.join(dir, 'node_modules', '.pellix-lock'), '{}\n');
  write(path.join(dir, 'CMakeLists.txt'), [
    'cmake_minimum_required(VERSION 3.16)',
    'project(setup_test NONE)',
    'file(WRITE ${CMAKE_BINARY_DIR}/configured-for.txt "${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}")',
    '',
  ].join('\n'));
  return dir;
}

const setup = (dir) => spawnSync('bash', [path.join(dir, 'scripts', 'setup.sh')], {
  encoding: 'utf8', env: { ...process.env, BUILD_DIR: '', CMAKE_ARGS: '' }, timeout: 300000,
});
const configuredFor = (dir) => fs.readFileSync(path.join(dir, 'build', 'configured-for.txt'), 'utf8');

test('a copy of a built checkout is configured again for its own folders; nothing else goes', () => {
  const original = checkout(path.join(scratch, 'original'));
  let ran = setup(original);
  assert.equal(ran.status, 0, ran.stderr);
  assert.equal(configuredFor(original), `${original} ${original}/build`);
  write(path.join(original, 'build', 'demo', 'picture.png'), 'a picture');

  const copy = path.join(scratch, 'copy');
  assert.equal(spawnSync('cp', ['-a', original, copy], { timeout: 60000 }).status, 0);
  ran = setup(copy);
  assert.equal(ran.status, 0, ran.stderr);
  assert.match(ran.stdout, new RegExp(`^setup: build was configured for ${original} \\(build folder ${original}/build\\); ` +
    `configuring it again for ${copy}$`, 'm'));
  assert.equal(configuredFor(copy), `${copy} ${copy}/build`);
  assert.equal(fs.readFileSync(path.join(copy, 'build', 'demo', 'picture.png'), 'utf8'), 'a picture');
  // The original's build is its own still.
  assert.equal(configuredFor(original), `${original} ${original}/build`);
  assert.match(fs.readFileSync(path.join(original, 'build', 'CMakeCache.txt'), 'utf8'),
    new RegExp(`^CMAKE_CACHEFILE_DIR:INTERNAL=${original}/build$`, 'm'));

  // Configured for its folders, it is left as it is, also when reached through a link.
  const link = path.join(scratch, 'link');
  fs.symlinkSync(copy, link);
  for (const dir of [copy, link]) {
    ran = setup(dir);
    assert.equal(ran.status, 0, ran.stderr);
    assert.doesNotMatch(ran.stdout, /configuring it again/, dir);
  }
});

// An ordinary user without sudo, with a package missing: told which and what an
// administrator runs, and nothing else is done (status 3). Root takes the part of such a
// user (nobody), on a checkout of its own that the user may read.
test('a user who cannot install the missing packages is told which and what an administrator runs', () => {
  const dir = checkout(path.join(scratch, 'no-sudo', 'checkout'));
  write(path.join(dir, 'scripts', 'apt-packages.txt'), 'pellix-missing-package-a # a comment\npellix-missing-package-b\n');
  // The commands the script uses before it installs anything; no sudo among them.
  const bin = path.join(scratch, 'no-sudo', 'bin');
  fs.mkdirSync(bin);
  for (const name of ['dirname', 'grep', 'sed', 'awk', 'sort', 'dpkg-query', 'id']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8', timeout: 30000 }).stdout.trim();
    assert.ok(found, name);
    fs.symlinkSync(found, path.join(bin, name));
  }
  const asNobody = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  if (asNobody.uid !== undefined) {
    fs.chmodSync(scratch, 0o755);
    assert.equal(spawnSync('chmod', ['-R', 'a+rX', path.join(scratch, 'no-sudo')], { timeout: 30000 }).status, 0);
  }
  const ran = spawnSync('/bin/bash', [path.join(dir, 'scripts', 'setup.sh')], {
    encoding: 'utf8', env: { PATH: bin, HOME: '/nonexistent' }, cwd: '/', timeout: 300000, ...asNobody,
  });
  assert.equal(ran.status, 3, ran.stderr);
  assert.equal(ran.stdout, '');
  assert.equal(ran.stderr, [
    'setup: these packages are missing: pellix-missing-package-a pellix-missing-package-b',
    'setup: this user is not root and has no sudo to install them. An administrator installs them with:',
    '  apt-get install -y --no-install-recommends pellix-missing-package-a pellix-missing-package-b',
    'setup: then run this command again.',
    '',
  ].join('\n'));
  assert.ok(!fs.existsSync(path.join(dir, 'build')), 'nothing was built');
});
