'use strict';
// A runtime folder the microphone cannot use (another user's, or open to other
// users' writes): connectToMicrophone and initMicrophoneInput answer false with
// the reason, and the audio layer's log says which folder was refused and why.
// Each case runs in a child process of its own, whose log is read.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../lib/build');

const otherUser = 65534;
const isRoot = process.getuid() === 0;
const notRunning = 'The audio hardware is not running.';
const format = { sample_fmt: 's16', sample_rate: 48000, channel_layout: 3 };

// Connects, squats (the folder is refused from then on), starts and offers a frame.
const child = `
  const { VocaletJs } = require(${JSON.stringify(addonPath('vocalet'))});
  const fs = require('node:fs');
  const [folder, how] = [process.argv[1], process.argv[2]];
  const squat = () => {
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    if (how === 'owner') fs.chownSync(folder, ${otherUser}, ${otherUser});
    else fs.chmodSync(folder, 0o777);
  };
  if (process.argv[3] === 'before') squat();
  const mic = new VocaletJs();
  const answers = [mic.connectToMicrophone('NordquillMic')];
  if (process.argv[3] === 'after') squat();
  answers.push(mic.initMicrophoneInput(${JSON.stringify(format)}));
  answers.push(mic.newFrame({ format: ${JSON.stringify(format)}, nb_samples: 1, data: new ArrayBuffer(4),
    layout: [{ offset: 0, stride: 4 }] }));
  process.stdout.write(JSON.stringify(answers.map(({ result, running, description }) => ({ result, running, description }))));`;

const refusedBeforeConnecting = [
  { result: false, description: `Failed to get devices size. ${notRunning}` },
  { result: false, description: 'Audio unit not initialized try calling connectToMicrophone first.' },
  { result: true, running: false, description: 'Virtual microphone is not running' },
];
const refusedBeforeStarting = [
  { result: true, description: '' },
  { result: false, description: `Failed to start Audio Unit. ${notRunning}` },
  { result: true, running: false, description: 'Virtual microphone is not running' },
];
const cases = [
  { name: 'the runtime folder belongs to another user', folder: '', how: 'owner', when: 'before',
    answers: refusedBeforeConnecting, reason: `it belongs to another user (uid ${otherUser}` },
  { name: 'other users may write to the runtime folder', folder: '', how: 'mode', when: 'before',
    answers: refusedBeforeConnecting, reason: 'other users may write to it (mode 0777)' },
  { name: 'the microphone folder belongs to another user', folder: 'coreaudio', how: 'owner', when: 'before',
    answers: refusedBeforeConnecting, reason: `it belongs to another user (uid ${otherUser}` },
  { name: 'the capture folder belongs to another user once connected', folder: 'coreaudio/capture', how: 'owner',
    when: 'after', answers: refusedBeforeStarting, reason: `it belongs to another user (uid ${otherUser}` },
  { name: 'other users may write to the capture folder once connected', folder: 'coreaudio/capture', how: 'mode',
    when: 'after', answers: refusedBeforeStarting, reason: 'other users may write to it (mode 0777)' },
];

for (const c of cases) {
  // Changing a folder's owner takes root.
  test(`${c.name}: the microphone answers false with the reason`, { skip: c.how === 'owner' && !isRoot }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vocalet-refused-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const runtime = path.join(dir, 'runtime');
    const folder = path.join(runtime, c.folder);
    const env = { ...process.env, PELLIX_PLATFORM_RUNTIME: runtime, PELLIX_PLATFORM_ROOT: path.join(dir, 'root') };
    const run = spawnSync(process.execPath, ['-e', child, folder, c.how, c.when], { encoding: 'utf8', env, timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), c.answers);
    const refusal = `refusing ${c.folder ? folder : `the runtime folder ${folder}`}: ${c.reason}`;
    assert.ok(run.stderr.includes(refusal), run.stderr);
    assert.ok(!run.stderr.includes('another process renders'), run.stderr);
  });
}
