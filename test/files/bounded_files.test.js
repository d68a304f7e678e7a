'use strict';
// Documents and models the addons read are regular files of a bounded size: a FIFO
// nobody writes to, a folder, a device and a 2 GiB sparse file in place of a speech
// model's config.json or model file, of the factory's settings or of a pipeline's
// model are refused at once, with the file's name. The calls run in a child process:
// one that blocked (as a FIFO did) fails the test after a generous timeout instead of
// hanging the run.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { addonPath } = require('../lib/build.js');

const HOSTILE = [
  ['a FIFO nobody writes to', (p) => execFileSync('mkfifo', [p], { timeout: 30000 }), () => 'it is a FIFO, not a regular file'],
  ['a folder', (p) => fs.mkdirSync(p), () => 'it is a directory, not a regular file'],
  ['a link to /dev/zero', (p) => fs.symlinkSync('/dev/zero', p), () => 'it is a character device, not a regular file'],
  [
    'a sparse file of 2 GiB',
    (p) => {
      const fd = fs.openSync(p, 'wx');
      fs.ftruncateSync(fd, 2 ** 31);
      fs.closeSync(fd);
    },
    (limit) => `it is larger than ${limit} (2147483648 bytes)`,
  ],
];

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bounded-files-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The answers of calls(addon, input) made in a child process.
function answersOf(calls, input) {
  const script = `const addon = require(${JSON.stringify(addonPath('corvia'))});
    process.stdout.write(JSON.stringify((${calls.toString()})(addon, ${JSON.stringify(input)})));`;
  const env = { ...process.env };
  delete env.NEUVEX_GGML_DIR;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120_000, env });
  assert.strictEqual(run.status, 0, `the calls did not end: ${run.error ?? run.signal ?? ''} ${run.stderr}`);
  return JSON.parse(run.stdout);
}

const answer = ({ result, description }) => ({ result, description });

test('createTtsPipeline refuses a config.json or a model file that is no regular file within its limit', (t) => {
  const cases = [];
  for (const [what, make, reason] of HOSTILE) {
    const badConfig = tempDir(t);
    make(path.join(badConfig, 'config.json'));
    cases.push([`${what} as config.json`, badConfig, `Model config - Cannot read model config: ${badConfig}/config.json`]);
    const badModel = tempDir(t);
    fs.writeFileSync(path.join(badModel, 'config.json'), '{"engine": "qwen", "model": "model.json", "codec": "codec.json"}');
    fs.writeFileSync(path.join(badModel, 'codec.json'), '{"kind": "speech-codec", "engine": "qwen"}');
    make(path.join(badModel, 'model.json'));
    cases.push([`${what} as the model`, badModel,
      `Create engine - qt_init failed: cannot read ${badModel}/model.json: ${reason('1 MiB')}`]);
  }
  const answers = answersOf((addon, dirs) => {
    const ggml = new addon.ggmlJs();
    return dirs.map((dir) => ggml.createTtsPipeline(0, dir));
  }, cases.map(([, dir]) => dir));
  cases.forEach(([what, , description], i) => {
    assert.deepStrictEqual(answer(answers[i]), { result: false, description }, what);
  });
});

test('corvia initialize and create*Pipeline refuse settings and models that are no regular files within their limit', (t) => {
  const cases = [];
  for (const [what, make, reason] of HOSTILE) {
    const cache = tempDir(t);
    make(path.join(cache, 'neuvex.json'));
    const model = path.join(tempDir(t), 'vad.json');
    make(model);
    cases.push({ what, cache, model, reason: reason('16 MiB') });
  }
  const answers = answersOf((addon, { cases, clean }) => {
    const ready = new addon.corviaJs();
    ready.initialize(clean);
    ready.getDeviceList();
    return cases.map(({ cache, model }) => [new addon.corviaJs().initialize(cache), ready.createVadPipeline(0, model)]);
  }, { cases, clean: tempDir(t) });
  cases.forEach(({ what, cache, model, reason }, i) => {
    const [initialized, created] = answers[i];
    assert.deepStrictEqual(answer(initialized),
      { result: false, description: `setCacheDirectory - Could not open ${cache}/neuvex.json: ${reason}` }, what);
    assert.deepStrictEqual(answer(created),
      { result: false, description: `Error creating VadPipeline - Could not open ${model}: ${reason}` }, what);
  });
});
