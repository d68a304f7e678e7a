'use strict';
// A reporter for `node --test` that names the tests a hang stopped. Node 20 applies
// --test-timeout to each test file's process as a whole: when a file runs out of time its
// process is ended and only the file is reported. This reporter follows which tests each
// file has started and not finished, and prints those still running at that moment:
//   node --test --test-timeout=MS --test-reporter=spec --test-reporter-destination=stdout \
//     --test-reporter=./scripts/hung-tests.js --test-reporter-destination=stderr FILES
const path = require('node:path');

// The tests each file has started and not yet finished, as "outer > inner" paths.
class RunningTests {
  constructor() {
    this.byFile = new Map();  // file -> { stack: names by nesting, running: [{ nesting, name, path }] }
  }

  // The path of the test an event is about; what it changes in the file's record.
  handle(type, data) {
    if (!data.file || data.name === data.file) return null;  // the file's own process
    let record = this.byFile.get(data.file);
    if (!record) this.byFile.set(data.file, (record = { stack: [], running: [] }));
    if (type === 'test:dequeue') {
      record.stack.length = data.nesting;
      record.stack.push(data.name);
      const testPath = record.stack.join(' > ');
      record.running.push({ nesting: data.nesting, name: data.name, path: testPath });
      return testPath;
    }
    if (type !== 'test:pass' && type !== 'test:fail') return null;
    const at = record.running.findLastIndex((t) => t.nesting === data.nesting && t.name === data.name);
    if (at < 0) return data.name;
    return record.running.splice(at, 1)[0].path;
  }

  // Those still running in the file, innermost only (a test waits for its subtests).
  hung(file) {
    const running = this.byFile.get(file)?.running ?? [];
    return running.filter((t, i) => !(running[i + 1]?.nesting > t.nesting)).map((t) => t.path);
  }
}

// A file's process that ran out of time (a test that hung in it).
const timedOut = (data) => data.name === data.file && data.details?.error?.failureType === 'testTimeoutFailure';

async function* hungTests(source) {
  const running = new RunningTests();
  for await (const { type, data } of source) {
    running.handle(type, data);
    if (type === 'test:fail' && timedOut(data)) {
      const names = running.hung(data.file);
      const file = path.relative(process.cwd(), data.file);
      yield `${file} ran out of time (--test-timeout) while running: ${names.join('; ') || 'no test (a hook?)'}\n`;
    }
  }
}

module.exports = hungTests;
module.exports.RunningTests = RunningTests;
module.exports.timedOut = timedOut;
