'use strict';
// Addons used only by worker threads. When the last environment that loaded an
// addon ends, Node closes the addon's library; threads the addon or a platform
// layer inside it started (the microphone's render and notification threads,
// the effects device probe, work on the Node-API worker pool) must not run its
// code after that. Each addon's workers end by themselves and are terminated
// while that work runs, 20 rounds each, in a child process whose main thread
// never loads the addon: the process lives, and the addon's library is still
// mapped once the last worker has ended.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath } = require('../lib/build');

const rounds = 20;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'addon-workers-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const write = (name, value) => {
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, JSON.stringify(value));
  return file;
};
const env = { ...process.env, PELLIX_PLATFORM_RUNTIME: path.join(dir, 'runtime'), PELLIX_PLATFORM_ROOT: path.join(dir, 'root') };
const load = (addon) => `require(${JSON.stringify(addonPath(addon))})`;
const ready = "parentPort.postMessage('running');";
const check = (what) => `if (!${what}.result) throw new Error(${JSON.stringify(what)} + ': ' + ${what}.description);`;

// The effects engine probes its devices for ten minutes unless stopped.
write('effects/devices.json', { devices: [{ name: 'GPU' }], probeMilliseconds: 600000 });
// A speech model that takes 20 ms per step, and the inference library's lip-sync pipeline.
write('speech/config.json', { engine: 'qwen', model: 'model.json', codec: 'codec.json' });
write('speech/model.json', { kind: 'speech-model', engine: 'qwen', stepMs: 20 });
write('speech/codec.json', { kind: 'speech-codec', engine: 'qwen' });
const lipSyncModel = write('pipelines/lipsync.json', { pipeline: 'lipSync' });

const cases = [
  { addon: 'vocalet', what: 'a microphone rendering', body: `
    const { VocaletJs } = ${load('vocalet')};
    const mic = new VocaletJs(() => {});
    const connected = mic.connectToMicrophone('NordquillMic');
    ${check('connected')}
    const started = mic.initMicrophoneInput({ sample_fmt: 'flt', sample_rate: 48000, channel_layout: 3 });
    ${check('started')}
    ${ready}` },
  { addon: 'neuvex', what: 'a device probe running', body: `
    const { NeuvexJs } = ${load('neuvex')};
    const engine = new NeuvexJs();
    const initialized = engine.initialize('blur', ${JSON.stringify(path.join(dir, 'effects'))});
    ${check('initialized')}
    const probing = engine.probeDevices({});
    ${check('probing')}
    ${ready}` },
  { addon: 'corvia', what: 'speech synthesis on the worker pool and a lip-sync pipeline', body: `
    const corvia = ${load('corvia')};
    const tts = new corvia.ggmlJs().createTtsPipeline(0, ${JSON.stringify(path.join(dir, 'speech'))});
    ${check('tts')}
    const reference = new Float32Array(24000).map((_, n) => 0.1 * Math.sin(n * 0.05));
    const spoken = tts.pipeline.synthesize({ text: 'spoken in a worker', refAudio: {
      format: { format: 'f32', sampleRate: 24000, numberOfChannels: 1 }, numberOfFrames: reference.length,
      data: reference.buffer, layout: [{ offset: 0, stride: reference.byteLength }] } });
    const factory = new corvia.corviaJs();
    const initialized = factory.initialize(${JSON.stringify(dir)});
    ${check('initialized')}
    factory.getDeviceList();
    const lipSync = factory.createLipSyncPipeline(0, ${JSON.stringify(lipSyncModel)});
    ${check('lipSync')}
    ${ready}
    spoken.then((answer) => { ${check('answer')} });` },
  { addon: 'hostwise', what: 'a device listing on the worker pool', body: `
    const { hostwiseJs } = ${load('hostwise')};
    const host = new hostwiseJs();
    const id = host.Orvane_System_MachineUniqueId();
    const listing = host.getVideoCaptureDevices();
    ${ready}
    listing.then((answer) => { if (typeof answer.result !== 'boolean') throw new Error('no answer'); });` },
];

for (const c of cases) {
  test(`workers using ${c.addon}.node with ${c.what} end and are terminated, and the process lives`, () => {
    const args = [path.join(__dirname, 'worker_rounds.js'), c.body, String(rounds), addonPath(c.addon)];
    const run = spawnSync(process.execPath, args, { encoding: 'utf8', env, timeout: 600000 });
    assert.equal(run.signal, null, `ended by ${run.signal}: ${run.stderr}`);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.trim(), 'ok');
  });
}
