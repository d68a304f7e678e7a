'use strict';
// The two halves of scripts/test-repeat.sh written in JavaScript:
// - as a `node --test` reporter, one JSON line per test that failed or hung in a run
//   ({ test, error, output }; the output is what the test's file printed in that run);
// - as a program (node scripts/test-repeat.js FOLDER RUNS), the summary of a folder of
//   runs: run-<n>.xml (ctest's JUnit output) or run-<n>.json (this reporter's), and
//   run-<n>.log (the run's console): how often each test failed, with its first failure.
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { RunningTests, timedOut } = require('./hung-tests.js');

const tail = (text, lines) => text.split('\n').slice(-lines).join('\n');

async function* reporter(source) {
  const running = new RunningTests();
  const output = new Map();  // file -> what it printed
  const failures = [];
  for await (const { type, data } of source) {
    if (type === 'test:stdout' || type === 'test:stderr') {
      output.set(data.file, (output.get(data.file) ?? '') + data.message);
      continue;
    }
    const testPath = running.handle(type, data);
    if (type !== 'test:fail') continue;
    const file = path.relative(process.cwd(), data.file ?? '?');
    const error = data.details?.error;
    // A test whose subtests failed, or that was cancelled because its file ended, says nothing of its own.
    if (['subtestsFailed', 'cancelledByParent'].includes(error?.failureType)) continue;
    if (data.name === data.file) {
      if (timedOut(data)) {
        for (const name of running.hung(data.file)) {
          failures.push({ file: data.file, test: `${file} > ${name}`, error: 'still running when its file ran out of time' });
        }
      }
      failures.push({ file: data.file, test: `${file} (the file: its process and hooks)`, error: util.inspect(error) });
    } else {
      failures.push({ file: data.file, test: `${file} > ${testPath}`, error: util.inspect(error) });
    }
  }
  for (const f of failures) {
    yield `${JSON.stringify({ test: f.test, error: f.error, output: tail(output.get(f.file) ?? '', 200) })}\n`;
  }
}

// The failed tests of one run: [{ test, log }].
function failuresOfRun(dir, run) {
  const json = path.join(dir, `run-${run}.json`);
  if (fs.existsSync(json)) {
    return fs.readFileSync(json, 'utf8').split('\n').filter(Boolean).map((line) => {
      const f = JSON.parse(line);
      return { test: f.test, log: `${f.error}\n-- what its file printed:\n${f.output}` };
    });
  }
  const xml = path.join(dir, `run-${run}.xml`);
  if (!fs.existsSync(xml)) return [];
  const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n))).replace(/&amp;/g, '&');
  // ctest's console names how a test ended ("Failed", "***Timeout", "Exception: SegFault", "Not Run").
  const consoleLog = fs.existsSync(path.join(dir, `run-${run}.log`)) ? fs.readFileSync(path.join(dir, `run-${run}.log`), 'utf8') : '';
  const ending = (name) => consoleLog.split('\n').find((line) => line.includes(`: ${name} .`))?.replace(/^.*?\.{2,}\s*/, '') ?? '';
  const failed = [];
  for (const [, attributes, body = ''] of fs.readFileSync(xml, 'utf8').matchAll(/<testcase\b([^>]*?)(?:\/>|>([\s\S]*?)<\/testcase>)/g)) {
    const status = /\bstatus="([^"]*)"/.exec(attributes)?.[1];
    if (status === 'run' || status === 'disabled') continue;
    // A test that skipped itself (gtest's "Skipped", a skip return code) is "notrun" too, and no failure.
    if (/<skipped message="SKIP_/.test(body)) continue;
    const name = unescape(/\bname="([^"]*)"/.exec(attributes)[1]);
    const out = unescape(/<system-out>([\s\S]*?)<\/system-out>/.exec(body)?.[1] ?? '');
    failed.push({ test: name, log: `${ending(name) || status}\n${tail(out, 200)}` });
  }
  return failed;
}

function summarize(dir, runs) {
  const counts = new Map();  // test -> { runs: [n...], log }
  const failedWithoutTest = [];
  for (let run = 1; run <= runs; run++) {
    const failed = failuresOfRun(dir, run);
    const status = fs.readFileSync(path.join(dir, `run-${run}.status`), 'utf8').trim();
    if (status !== '0' && failed.length === 0) failedWithoutTest.push(`run ${run} (exit status ${status})`);
    for (const { test, log } of failed) {
      if (!counts.has(test)) counts.set(test, { runs: [], log, first: run });
      const entry = counts.get(test);
      if (!entry.runs.includes(run)) entry.runs.push(run);
    }
  }
  if (counts.size === 0) console.log(`no test failed in ${runs} runs`);
  const sorted = [...counts].sort((a, b) => b[1].runs.length - a[1].runs.length || a[0].localeCompare(b[0]));
  for (const [test, { runs: failedRuns }] of sorted) console.log(`${String(failedRuns.length).padStart(4)}/${runs}  ${test}`);
  if (failedWithoutTest.length) {
    console.log(`failed with no failed test named (see their run-<n>.log): ${failedWithoutTest.join(', ')}`);
  }
  for (const [test, { log, first }] of sorted) console.log(`\n== first failure of ${test} (run ${first}):\n${log.trimEnd()}`);
  return counts.size === 0 && failedWithoutTest.length === 0;
}

module.exports = reporter;
if (require.main === module) process.exitCode = summarize(process.argv[2], Number(process.argv[3])) ? 0 : 1;
