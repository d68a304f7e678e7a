'use strict';
// What the corvia addon's cost benchmarks share: a corviaJs object over the
// stand-in library, initialised on a temporary folder that holds its cache and
// the model files written for it, pipelines made on its first device, and
// timing.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon } = require('../../test/lib/build');

const { corviaJs } = loadAddon('corvia');

// A factory on a fresh folder named after prefix. create(method, kind) makes a
// pipeline from a model file of that kind with the factory method named;
// close() lets the library go and removes the folder.
function standIn(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
  const model = (kind) => {
    const file = path.join(dir, `${kind}.json`);
    fs.writeFileSync(file, JSON.stringify({ pipeline: kind }));
    return file;
  };
  const factory = new corviaJs();
  factory.initialize(path.join(dir, 'cache'));
  factory.getDeviceList();
  const create = (method, kind) => {
    const answer = factory[method](0, model(kind));
    if (!answer.result) throw new Error(answer.description);
    return answer.pipeline;
  };
  const close = () => {
    factory.uninitialize();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { dir, model, factory, create, close };
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// Microseconds fn takes.
const time = (fn) => {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1000;
};

module.exports = { standIn, median, time };
