'use strict';
// scripts/setup.sh on a checkout of its own (a small CMake project beside the real
// script, with nothing to install): a copy of a built checkout is configured again for
// its own folders, while the original, and whatever else the copy's build folder holds,
// stay as they were.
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
  encoding: 'utf8', env: { ...process.env, BUILD_DIR: '', CMAKE_ARGS: '' },
});
const configuredFor = (dir) => fs.readFileSync(path.join(dir, 'build', 'configured-for.txt'), 'utf8');

test('a copy of a built checkout is configured again for its own folders; nothing else goes', () => {
  const original = checkout(path.join(scratch, 'original'));
  let ran = setup(original);
  assert.equal(ran.status, 0, ran.stderr);
  assert.equal(configuredFor(original), `${original} ${original}/build`);
  write(path.join(original, 'build', 'demo', 'picture.png'), 'a picture');

  const copy = path.join(scratch, 'copy');
  assert.equal(spawnSync('cp', ['-a', original, copy]).status, 0);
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
