'use strict';
// A camera whose process is stopped while many processes connect to it: its listen
// backlog fills, and a connect then waits for room. connectToCamera gives the camera up
// at the platform's bound ("Can't find camera with name ...", as for any camera that does
// not welcome it in time), and finds it once its process runs again.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { binPath, addonPath } = require('../lib/build.js');
const { useOwnRuntime, startExtension, waitFor, connect, endProcess } = require('./helpers.js');

useOwnRuntime(test);
const { OculetJs } = require(addonPath('oculet'));

// The camera service's socket in the runtime folder.
function serviceSocket() {
  const found = [];
  const look = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) look(full);
      else if (entry.isSocket() && entry.name.endsWith('.sock')) found.push(full);
    }
  };
  if (fs.existsSync(process.env.PELLIX_PLATFORM_RUNTIME)) look(process.env.PELLIX_PLATFORM_RUNTIME);
  return found.length === 1 ? found[0] : null;
}

// Sockets of the kernel bound to path: the listening one, and one for each connection
// made to it (taken or waiting in the backlog).
function socketsAt(socketPath) {
  return fs.readFileSync('/proc/net/unix', 'utf8').split('\n').filter((line) => line.endsWith(' ' + socketPath)).length;
}

// Waits until every thread of the process is stopped.
async function stopped(pid) {
  const task = `/proc/${pid}/task`;
  const stands = (t) => {
    try {
      const stat = fs.readFileSync(`${task}/${t}/stat`, 'utf8');
      return stat[stat.lastIndexOf(')') + 2] === 'T';
    } catch (e) {
      if (e.code === 'ENOENT' || e.code === 'ESRCH') return true;
      throw e;
    }
  };
  await waitFor(() => fs.readdirSync(task).every(stands), 'every thread of the stopped camera to stand');
}

test('a stopped camera whose backlog is full is given up on at the bound, and found once it runs', async (t) => {
  const extension = startExtension();
  t.after(() => extension.stop());
  const socket = await waitFor(serviceSocket, 'the camera service');
  const before = socketsAt(socket);  // the listening socket

  extension.child.kill('SIGSTOP');
  await stopped(extension.child.pid);
  // Video applications that look for the camera fill its backlog (16 waiting connections).
  const viewers = Array.from({ length: 20 }, () => {
    const child = spawn(binPath('videoapp'), ['--wait', '120'], { stdio: 'ignore' });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    t.after(() => endProcess(child, exited));
    return child;
  });
  assert.equal(viewers.length, 20);
  await waitFor(() => socketsAt(socket) - before > 16, 'the camera\'s backlog to fill', 60000);

  const camera = new OculetJs();
  for (let i = 0; i < 2; i++) {
    const answer = camera.connectToCamera('Pellix Camera');
    assert.equal(answer.result, false);
    assert.equal(answer.description, "Can't find camera with name 'Pellix Camera'", `connect ${i}`);
  }

  extension.child.kill('SIGCONT');
  const connected = await connect(camera);
  assert.equal(connected.result, true);
});
