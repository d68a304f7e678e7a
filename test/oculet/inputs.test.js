'use strict';
// What initCameraInput and newFrame take from their caller, against the running
// extension: input sizes (whole numbers, and only those the camera can take), a frame
// read while a getter of it sends another frame, and the echo of an unknown pixel format.
// Each case runs in a node process of its own that must end normally.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useOwnRuntime, startExtension, runScript, CHILD_CONNECTED_INPUT } = require('./helpers.js');

useOwnRuntime(test);
const extension = startExtension();
test.after(() => extension.stop());

// Connects and starts the input at 64x48. answer(frame) is newFrame's description, or
// 'ok' for a frame taken (a full queue drops a frame only once it was read and checked).
const PRELUDE = `${CHILD_CONNECTED_INPUT}const dropped = 'Max queue capacity reached. Dropping frame';
const answer = (frame) => { const a = camera.newFrame(frame); return a.result || a.description === dropped ? 'ok' : a.description; };
const bgra = (w, h) => ({ pixelFormat: 'BGRA', width: w, height: h, data: new ArrayBuffer(w * h * 4), layout: [{ offset: 0, stride: w * 4 }] });
const print = (value) => console.log(JSON.stringify(value));
`;

const lastLine = (run) => JSON.parse(run.stdout.trim().split('\n').pop());

// A width or height is taken only as a whole number from -2147483648 to 2147483647 (a
// text as the number it reads as), as a frame's: nothing wraps or is cut; and only a
// size the camera can take (1 to 8192 pixels a side) starts the input. A refused size
// leaves the input as it was: frames of its size are still taken.
test('initCameraInput takes whole sizes the camera can make, and refuses others with the reason', async () => {
  const notInteger = (field) => `Params object '${field}' field is not an integer from -2147483648 to 2147483647`;
  const cannot = (size) => `Invalid input size ${size}: the camera takes 1 to 8192 pixels a side`;
  const rows = [
    ['2**32 + 640 wide', '{ width: 2 ** 32 + 640, height: 480 }', notInteger('width')],
    ['640.7 wide', '{ width: 640.7, height: 480 }', notInteger('width')],
    ['2**31 high', '{ width: 640, height: 2 ** 31 }', notInteger('height')],
    ['a height that is no number', "{ width: 640, height: 'tall' }", notInteger('height')],
    ['a height undefined', '{ width: 640, height: undefined }', notInteger('height')],
    ['1e9 by 1e9', '{ width: 1e9, height: 1e9 }', cannot('1000000000x1000000000')],
    ['8193 wide', '{ width: 8193, height: 1 }', cannot('8193x1')],
    ['0 wide', '{ width: 0, height: 480 }', cannot('0x480')],
    ['-640 wide', '{ width: -640, height: 480 }', cannot('-640x480')],
    ['-2**31 high', '{ width: 640, height: -(2 ** 31) }', cannot('640x-2147483648')],
    ['texts that read as numbers', "{ width: '320', height: ' 240 ' }", ''],
    ['8192 by 1', '{ width: 8192, height: 1 }', ''],
  ];
  const script = `${PRELUDE}
const out = [];
for (const params of [${rows.map((r) => r[1]).join(', ')}]) {
  const a = camera.initCameraInput(params);
  out.push([a.result, a.description]);
  // Whatever was answered, the input is 64x48 again for the next row.
  if (a.result && !camera.initCameraInput({ width: 64, height: 48 }).result) throw new Error('no input');
  out.push(answer(bgra(64, 48)));
}
print(out);`;
  const run = await runScript(script);
  assert.equal(run.code, 0, run.stderr);
  const out = lastLine(run);
  rows.forEach(([name, , description], i) => {
    assert.deepEqual(out[2 * i], [description === '', description], name);
    assert.equal(out[2 * i + 1], 'ok', `${name}: frames of the input's size are taken after it`);
  });
});

// A getter of a frame that sends another frame: each frame is read whole and taken as
// itself. The outer frame is 64x48 with rows of 256 bytes; taken with the other frame's
// size (1280x720) its rows would be too short, and the answer would say so.
test('newFrame called from a getter of another frame takes each frame as itself', async () => {
  const getters = [
    ['layout', "(f, inner) => { const layout = f.layout; Object.defineProperty(f, 'layout', { get() { inner(); return layout; } }); }"],
    ['pixelFormat', "(f, inner) => Object.defineProperty(f, 'pixelFormat', { get() { inner(); return 'BGRA'; } })"],
    ['width', "(f, inner) => Object.defineProperty(f, 'width', { get() { inner(); return 64; } })"],
    ['height', "(f, inner) => { f.height = { valueOf() { inner(); return 48; } }; }"],
    ['data', "(f, inner) => { const data = f.data; Object.defineProperty(f, 'data', { get() { inner(); return data; } }); }"],
    ['a plane offset', "(f, inner) => { f.layout = [{ get offset() { inner(); return 0; }, stride: 256 }]; }"],
    ['a plane stride', "(f, inner) => { f.layout = [{ offset: 0, get stride() { inner(); return 256; } }]; }"],
    ['premultiplied', "(f, inner) => Object.defineProperty(f, 'premultiplied', { get() { inner(); return false; } })"],
  ];
  const script = `${PRELUDE}
// The other frame: 1280x720 NV12 (another format, size and layout), or one refused.
const others = [
  () => ({ pixelFormat: 'NV12', width: 1280, height: 720, data: new ArrayBuffer(1280 * 720 * 3 / 2),
           layout: [{ offset: 0, stride: 1280 }, { offset: 1280 * 720, stride: 1280 }] }),
  () => ({ ...bgra(1280, 720), width: 0 }),
];
const out = [];
for (const other of others) {
  for (const install of [${getters.map((g) => g[1]).join(', ')}]) {
    let innerAnswer = 'not called';
    const inner = () => { innerAnswer = answer(other()); };
    const f = bgra(64, 48);
    install(f, inner);
    out.push([answer(f), innerAnswer]);
  }
}
print(out);`;
  const run = await runScript(script);
  assert.equal(run.code, 0, run.stderr);
  const out = lastLine(run);
  getters.forEach(([name], i) => {
    assert.deepEqual(out[i], ['ok', 'ok'], `from the ${name} getter, another frame`);
    assert.deepEqual(out[getters.length + i], ['ok', 'Invalid frame size 0x720'], `from the ${name} getter, a refused frame`);
  });
});

// An unknown pixel format's name is echoed as names are: its first 256 bytes (never half
// a character), then "...".
test('an unknown pixel format is echoed cut', async () => {
  const script = `${PRELUDE}
const named = (pixelFormat) => answer({ ...bgra(64, 48), pixelFormat });
print([
  named('x'.repeat(200 * 2 ** 20)),
  named('y'.repeat(256)),
  named('z'.repeat(255) + '\\u00fc' + 'z'.repeat(10)),
  named('\\u{1F600}'.repeat(2 ** 20)),
  named({ toString() { return 'w'.repeat(300); } }),
]);`;
  const run = await runScript(script);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(lastLine(run), [
    `Unknown pixel format ${'x'.repeat(256)}...`,
    `Unknown pixel format ${'y'.repeat(256)}`,
    `Unknown pixel format ${'z'.repeat(255)}...`,
    `Unknown pixel format ${'\u{1F600}'.repeat(64)}...`,
    `Unknown pixel format ${'w'.repeat(256)}...`,
  ]);
});
