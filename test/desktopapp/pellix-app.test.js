'use strict';
// The desktop application's bundle Pellix.app as the install script installs it (under
// this file's own platform root): it runs what it carries, and only once nobody but the
// user and root could have changed it. The launch agent starts it as the user, so a file
// it loads that others may write would let them run code as the user.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { buildDir, root } = require('../lib/build.js');
const { useOwnRuntime, waitFor } = require('../oculet/helpers.js');

const scratch = useOwnRuntime(test);
const app = path.join(process.env.PELLIX_PLATFORM_ROOT, 'Applications', 'Pellix', 'Pellix.app');
const program = path.join(app, 'Contents', 'MacOS', 'Pellix');

test.before(() => {
  const install = spawnSync('bash', [path.join(root, 'scripts', 'install-bundles.sh')], {
    encoding: 'utf8', env: { ...process.env, BUILD_DIR: buildDir }, timeout: 300000,
  });
  assert.equal(install.status, 0, install.stderr);
});

// A group of this machine whose entry lists a member other than this user (as "users"
// does on a machine shared by several people), which this process may give files to.
function sharedGroup() {
  const me = spawnSync('id', ['-un'], { encoding: 'utf8', timeout: 30000 }).stdout.trim();
  const mine = process.getgid();
  for (const line of fs.readFileSync('/etc/group', 'utf8').split('\n')) {
    const [, , gid, members = ''] = line.split(':');
    if (Number(gid) === mine || !members.split(',').some((m) => m && m !== me)) continue;
    if (process.getuid() === 0 || process.getgroups().includes(Number(gid))) return Number(gid);
  }
  return null;
}

// Runs the bundle's program with no camera to connect to; resolves with its end.
function start() {
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, out, err })));
  return { child, ended };
}

// Resolves with the memory map of the started program once it has loaded the bridge
// addon (its script ran as far as its require); rejects when the program ended first.
function addonLoaded(child, ended) {
  let gone = null;
  ended.then((ran) => { gone = ran; });
  return waitFor(() => {
    if (gone) throw new Error(`Pellix ended (${gone.code ?? gone.signal}) before loading the addon: ${gone.err}`);
    try {
      const text = fs.readFileSync(`/proc/${child.pid}/maps`, 'utf8');
      return text.includes('oculet.node') && text;
    } catch {
      return null;
    }
  }, 'the bridge addon to be loaded', 20000);
}

test('what it runs lies in its bundle: the script and the addon of the installed copy', async () => {
  const { child, ended } = start();
  try {
    const maps = await addonLoaded(child, ended);
    const addons = [...new Set(maps.split('\n').map((l) => l.split(/\s+/)[5]).filter((f) => f && f.endsWith('.node')))];
    assert.deepEqual(addons, [path.join(app, 'Contents', 'Resources', 'addons', 'oculet.node')]);
    const args = fs.readFileSync(`/proc/${child.pid}/cmdline`, 'utf8').split('\0');
    assert.equal(args[1], path.join(app, 'Contents', 'Resources', 'desktopapp.js'));
  } finally {
    child.kill('SIGKILL');
    await ended;
  }
});

// Node takes how a script loads from the nearest package.json above it: one that says
// "module" in a folder above the platform root (the system's temporary folder, say, which
// everyone may write and the trust rule accepts for its sticky bit) would make the
// bundle's CommonJS scripts fail at their first require. The bundle's own decides.
test('a package.json above the bundle does not decide how its scripts load', async () => {
  const planted = [path.join(scratch, 'package.json'), path.join(path.dirname(app), 'package.json')];
  for (const file of planted) fs.writeFileSync(file, '{"type": "module"}\n');
  const { child, ended } = start();
  try {
    await addonLoaded(child, ended);
  } finally {
    child.kill('SIGKILL');
    await ended;
    for (const file of planted) fs.rmSync(file, { force: true });
  }
});

// Another user than this one ("nobody", unless this is nobody).
const otherUser = process.getuid() === 65534 ? 65533 : 65534;

// Whether this machine can give a file an access control list entry (setfacl from the
// package acl, and a file system that keeps lists); why not, otherwise.
function aclUnavailable() {
  const probe = path.join(scratch, 'acl-probe');
  fs.writeFileSync(probe, '');
  try {
    const set = spawnSync('setfacl', ['-m', `u:${otherUser}:r`, probe], { encoding: 'utf8' });
    if (set.error) return `setfacl cannot be run (${set.error.code}); it comes with the package acl`;
    if (set.status !== 0) return `setfacl failed here: ${set.stderr.trim()}`;
    return null;
  } finally {
    fs.rmSync(probe, { force: true });
  }
}

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

test('anything of the bundle that others may change is refused with the fix, and nothing runs', async (t) => {
  const resources = path.join(app, 'Contents', 'Resources');
  const addon = path.join(resources, 'addons', 'oculet.node');
  const script = path.join(resources, 'desktopapp.js');
  const group = sharedGroup();
  const cases = [
    {
      what: 'the addon, others may write',
      plant: () => fs.chmodSync(addon, 0o757),
      undo: () => fs.chmodSync(addon, 0o755),
      refusal: `refusing ${addon}: other users may write to it (mode 0757); remove the others' write permission: chmod o-w ${addon}`,
    },
    {
      what: 'the script, a group with another member may write',
      skip: group === null && 'no group with another member to give it to',
      plant: () => { fs.chownSync(script, process.getuid(), group); fs.chmodSync(script, 0o664); },
      undo: () => { fs.chownSync(script, process.getuid(), process.getgid()); fs.chmodSync(script, 0o644); },
      refusal: `refusing ${script}: other users may write to it (mode 0664); remove the group's write permission: chmod g-w ${script}`,
    },
    {
      // Its mode shows the list's mask as the group's permission; without a private
      // group that is the group's write too, and the fix names both.
      what: 'the script, its access control list lets another user write',
      skip: aclUnavailable() ?? false,
      plant: () => assert.equal(spawnSync('setfacl', ['-m', `u:${otherUser}:rw`, script]).status, 0),
      undo: () => assert.equal(spawnSync('setfacl', ['-b', script]).status, 0),
      refusal: new RegExp(`^refusing ${escaped(script)}: other users may write to it \\(mode 0664; its access control list ` +
        `lets user:[^ ]+ write\\); remove the access control list(?: and the group's write permission)?: ` +
        `setfacl -b ${escaped(script)}(?: && chmod g-w ${escaped(script)})?$`),
    },
    {
      what: 'the folder of the addons, others may write',
      plant: () => fs.chmodSync(path.dirname(addon), 0o777),
      undo: () => fs.chmodSync(path.dirname(addon), 0o755),
      refusal: `refusing ${path.dirname(addon)}: other users may write to it (mode 0777); remove the others' write permission: chmod o-w ${path.dirname(addon)}`,
    },
  ];
  for (const c of cases) {
    await t.test(c.what, { skip: c.skip }, async () => {
      c.plant();
      try {
        const ran = await start().ended;
        assert.equal(ran.code, 77, ran.err);
        const prefix = 'Pellix: not started, since what it runs could have been changed by others: ';
        if (c.refusal instanceof RegExp) {
          assert.ok(ran.err.startsWith(prefix) && ran.err.endsWith('\n'), ran.err);
          assert.match(ran.err.slice(prefix.length, -1), c.refusal);
        } else {
          assert.equal(ran.err, `${prefix}${c.refusal}\n`);
        }
        assert.equal(ran.out, '');
      } finally {
        c.undo();
      }
    });
  }
});
