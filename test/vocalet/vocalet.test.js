'use strict';
// VocaletJs: its methods' answers, argument and frame validation, formats,
// client count, device format changes, the event callback and the running
// state as the device stops and starts rendering.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadAddon, addonPath } = require('../lib/build.js');
const { useOwnRuntime, ownMicrophones, writeDevices, waitFor, frame } = require('./helpers.js');
const { hostileCases, resizable } = require('../lib/hostile.js');

const runtime = useOwnRuntime(test);
const mic48k = { name: 'NordquillMic', format: 's16', rate: 48000, channels: 2, clients: 2 };
const devices = [{ name: 'Speakers', format: 'flt', rate: 44100, channels: 2 }, mic48k];
writeDevices(runtime, devices);
const newMicrophone = ownMicrophones(test, loadAddon('vocalet').VocaletJs);

const stereoFlt = { sample_fmt: 'flt', sample_rate: 48000, channel_layout: 3, channels: 2 };

function fltFrame(samples = 480, extra = {}) {
  return frame('flt', 48000, undefined, samples, [new Float32Array(samples * 2)], extra);
}

function started(format = { sample_fmt: 'flt', sample_rate: 48000, channel_layout: 3 }) {
  const mic = newMicrophone();
  assert.strictEqual(mic.connectToMicrophone('NordquillMic').result, true);
  assert.deepStrictEqual(mic.initMicrophoneInput(format), { result: true, description: '' });
  return mic;
}

test('argument errors answer without throwing', () => {
  const mic = newMicrophone();
  const cases = [
    ['connectToMicrophone', [], 'Invalid number of arguments'],
    ['connectToMicrophone', [42], 'Wrong argument (string expected)'],
    ['initMicrophoneInput', [], 'Invalid number of arguments'],
    ['initMicrophoneInput', ['s16'], 'Wrong argument (object expected)'],
    ['newFrame', [], 'Invalid number of arguments'],
    ['newFrame', [7], 'Wrong argument (object expected)'],
  ];
  for (const [method, args, description] of cases) {
    assert.deepStrictEqual(mic[method](...args), { result: false, description }, `${method}(${args})`);
  }
});

test('before connecting: not running, no client count, no input', () => {
  const mic = newMicrophone();
  assert.deepStrictEqual(mic.newFrame(fltFrame()),
    { running: false, result: true, description: 'Virtual microphone is not running' });
  assert.deepStrictEqual(mic.getNumOfClients(),
    { result: -1, description: 'The device does not support the input client count property.' });
  assert.deepStrictEqual(mic.initMicrophoneInput(stereoFlt),
    { result: false, description: 'Audio unit not initialized try calling connectToMicrophone first.' });
});

test('connecting finds the device by its exact name', () => {
  const mic = newMicrophone();
  for (const name of ['Nordquill', 'nordquillmic', 'NordquillMic ']) {
    assert.deepStrictEqual(mic.connectToMicrophone(name),
      { result: false, description: `Device with name ${name} not found.` });
  }
  const answer = mic.connectToMicrophone('NordquillMic');
  assert.deepStrictEqual(answer, { format: stereoFlt, result: true, description: '' });
  assert.deepStrictEqual(Object.keys(answer), ['format', 'result', 'description']);
  // Connected but not started: frames are not taken yet.
  assert.strictEqual(mic.newFrame(fltFrame()).running, false);
  assert.deepStrictEqual(mic.getNumOfClients(), { result: 2, description: '' });
});

test('initMicrophoneInput reads and checks the format', () => {
  const mic = newMicrophone();
  mic.connectToMicrophone('NordquillMic');
  const cases = [
    [{ sample_rate: 48000 }, "Format object is missing 'sample_fmt' field"],
    [{ sample_fmt: 's16' }, "Format object is missing 'sample_rate' field"],
    [{ sample_fmt: 's16', sample_rate: 48000, channel_layout: 0 },
      "Format object is missing valid 'channel_layout' or 'channels' field"],
    [{ sample_fmt: 'u8', sample_rate: 48000 }, 'Unable to map the format to core audio format: u8'],
    [{ sample_fmt: 's64p', sample_rate: 48000 }, 'Unable to map the format to core audio format: s64p'],
    [{ sample_fmt: 'f32', sample_rate: 48000 },
      'Unsupported format provided format: Unsupported or invalid sample format'],
    // Cut at the NUL, the name would be a format the device takes.
    [{ sample_fmt: 's16\0p', sample_rate: 48000 },
      'Unsupported format provided format: Unsupported or invalid sample format'],
  ];
  for (const [format, description] of cases) {
    assert.deepStrictEqual(mic.initMicrophoneInput(format), { result: false, description }, JSON.stringify(format));
  }
  // Values are coerced; channel_layout 0 with channels 1 is mono.
  assert.deepStrictEqual(mic.initMicrophoneInput({ sample_fmt: 's16', sample_rate: '44100', channel_layout: 0, channels: 1 }),
    { result: true, description: '' });
  const answer = mic.newFrame(frame('s16', 44100, undefined, 100, [new Int16Array(100)], { channel_layout: 4 }));
  assert.deepStrictEqual(answer.format, { sample_fmt: 's16', sample_rate: 44100, channel_layout: 4, channels: 1 });
});

test('newFrame refuses malformed frames with one message each', () => {
  const mic = started();
  const ok = fltFrame();
  const fmt = ok.format;
  const cases = [
    [{}, "Frame object is missing 'format' field"],
    [{ ...ok, format: 5 }, "Frame object 'format' field is not an object"],
    [{ ...ok, format: { sample_rate: 48000 } }, "Format object is missing 'sample_fmt' field"],
    [{ ...ok, format: { ...fmt, channel_layout: 0 } },
      "Format object is missing valid 'channel_layout' or 'channels' field"],
    [{ format: fmt }, "Frame object is missing 'layout' field"],
    [{ ...ok, layout: {} }, "Frame object 'layout' field is not an array"],
    [{ ...ok, format: { ...fmt, sample_fmt: 'f32' } }, 'Unsupported input sample_fmt'],
    [{ ...ok, format: { ...fmt, sample_fmt: 'flt\u0000junk' } }, 'Unsupported input sample_fmt'],
    [{ ...ok, format: { ...fmt, sample_rate: 0 } }, 'Unsupported input sample_rate'],
    [{ ...ok, format: { ...fmt, sample_rate: undefined } }, 'Unsupported input sample_rate'],
    [{ format: fmt, layout: ok.layout, data: ok.data }, "Frame object is missing 'nb_samples' field"],
    [{ format: fmt, layout: ok.layout, nb_samples: 480 }, "Frame object is missing 'data' field"],
    [{ ...ok, layout: [5] }, 'Layout array plane is not an object'],
    [{ ...ok, layout: [{ stride: 0 }] }, "Layout plane object is missing 'offset' field"],
    [{ ...ok, layout: [{ offset: 0 }] }, "Layout plane object is missing 'stride' field"],
    [{ ...ok, nb_samples: -1 }, "Frame object 'nb_samples' field is negative"],
    [{ ...ok, nb_samples: 481 },
      "Layout plane 0 does not fit in 'data' (481 samples need 3848 bytes from offset 0, 'data' has 3840)"],
    [{ ...ok, layout: [{ offset: 8, stride: 0 }] },
      "Layout plane 0 does not fit in 'data' (480 samples need 3840 bytes from offset 8, 'data' has 3840)"],
    [{ ...ok, format: { ...fmt, sample_fmt: 'fltp' } }, "Frame object 'layout' field has 1 planes, its format needs 2"],
    [{ ...ok, format: { ...fmt, sample_fmt: 'fltp', channel_layout: 0x1FF } },
      'Planar input formats carry at most 8 channels'],
  ];
  for (const [f, description] of cases) {
    assert.deepStrictEqual(mic.newFrame(f), { running: true, result: false, description }, description);
  }
  assert.throws(() => mic.newFrame({ ...ok, data: new Float32Array(960) }));

  // A frame larger than the ring fails as a whole; a good one is taken.
  assert.deepStrictEqual(mic.newFrame(fltFrame(5000)),
    { running: true, result: false, description: 'Failed to store the frame.', format: stereoFlt });
  const answer = mic.newFrame(ok);
  assert.deepStrictEqual(answer, { running: true, result: true, description: '', format: stereoFlt });
  assert.deepStrictEqual(Object.keys(answer), ['running', 'result', 'description', 'format']);
});

test('frames whose data goes away while newFrame reads them are refused', () => {
  const mic = started();
  const make = () => {
    const object = fltFrame(48);
    object.data = resizable(object.data);
    return { object, buffer: object.data };
  };
  assert.strictEqual(mic.newFrame(make().object).result, true, 'the untouched frame is taken');
  const cases = hostileCases({
    'a layout entry': (f) => [f.layout, 0],
    offset: (f) => [f.layout[0], 'offset'],
    stride: (f) => [f.layout[0], 'stride'],
  }, make);
  for (const c of cases) {
    const object = c.armed();
    for (const call of ['while it is read', 'the same object again']) {
      const answer = mic.newFrame(object);
      assert.strictEqual(answer.running, true);
      assert.strictEqual(answer.result, false, `${c.name}, ${call}`);
      assert.match(answer.description, c.refusal, `${c.name}, ${call}`);
    }
  }
  assert.deepStrictEqual(mic.newFrame(cases[0].armed()),
    { running: true, result: false, description: "Frame object 'data' field was detached or resized" });
});

test('frames in other formats are converted, planar ones included', () => {
  const mic = started({ sample_fmt: 's16p', sample_rate: 48000, channels: 2 });
  const cases = [
    frame('s16p', 48000, undefined, 480, [new Int16Array(480), new Int16Array(480)]),  // as it is
    frame('flt', 44100, undefined, 441, [new Float32Array(882)]),
    frame('dblp', 8000, undefined, 10, [new Float64Array(10), new Float64Array(10)]),  // tiny: room grows to 64
    frame('u8', 22050, undefined, 0, [new Uint8Array(0)], { channel_layout: 4 }),
  ];
  for (const f of cases) {
    const answer = mic.newFrame(f);
    assert.strictEqual(answer.result, true, `${f.format.sample_fmt}: ${answer.description}`);
    assert.deepStrictEqual(answer.format, { sample_fmt: 's16p', sample_rate: 48000, channel_layout: 3, channels: 2 });
  }
});

test('a device format change reaches the sink format', async () => {
  const mic = started();
  writeDevices(runtime, [{ ...mic48k, format: 'flt', rate: 32000 }]);
  const answer = await waitFor(() => {
    const a = mic.newFrame(fltFrame(64));
    return a.format && a.format.sample_rate === 32000 ? a : null;
  }, 'the new device format');
  assert.deepStrictEqual(answer.format, { sample_fmt: 'flt', sample_rate: 32000, channel_layout: 3, channels: 2 });
  // The devices as the file had them, once the microphone has followed them back.
  writeDevices(runtime, devices);
  await waitFor(() => mic.newFrame(fltFrame(64)).format?.sample_rate === 48000, 'the device format set back');
});

test('the event callback does not keep an idle script alive', () => {
  const script = `
    const { VocaletJs } = require(${JSON.stringify(addonPath('vocalet'))});
    const mic = new VocaletJs(() => {});
    mic.connectToMicrophone('NordquillMic');
    const answer = mic.initMicrophoneInput({ sample_fmt: 'flt', sample_rate: 48000, channels: 2 });
    new VocaletJs('not a function');
    console.log(answer.result);`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000, env: process.env });
  assert.strictEqual(run.error, undefined, 'the script did not end on its own');
  assert.strictEqual(run.status, 0, run.stderr);
  assert.strictEqual(run.stdout.trim(), 'true');
});

// The device stops rendering while a microphone publishes, because what it
// renders would no longer reach its readers, and renders again once it can:
// "running" and its event follow it, one event each way.
test('running and its event follow the device while a microphone publishes', async () => {
  const coreaudio = path.join(runtime, 'coreaudio');
  const capture = path.join(coreaudio, 'capture');
  const away = `${capture}.away`;
  // Steps that replace the capture folder run while the folder above it is
  // refused as well, so that the device cannot make the folder again between two steps.
  const meanwhile = (steps) => {
    fs.chmodSync(coreaudio, 0o777);
    try { steps(); } finally { fs.chmodSync(coreaudio, 0o700); }
  };
  const ways = [
    { name: 'others may write to the capture folder',
      stop: () => fs.chmodSync(capture, 0o777), renderAgain: () => fs.chmodSync(capture, 0o700) },
    { name: 'the capture folder is replaced by a link',
      stop: () => meanwhile(() => { fs.renameSync(capture, away); fs.symlinkSync(away, capture); }),
      renderAgain: () => meanwhile(() => { fs.unlinkSync(capture); fs.renameSync(away, capture); }) },
    // Once the file is gone, the device makes the folder again by itself.
    { name: 'the capture folder is removed and a file put in its place',
      stop: () => meanwhile(() => { fs.rmSync(capture, { recursive: true }); fs.writeFileSync(capture, ''); }),
      renderAgain: () => fs.unlinkSync(capture) },
  ];
  const notRunning = { running: false, result: true, description: 'Virtual microphone is not running' };
  for (const way of ways) {
    const events = [];
    const mic = newMicrophone((...event) => events.push(event));
    assert.strictEqual(mic.connectToMicrophone('NordquillMic').result, true);
    assert.deepStrictEqual(mic.initMicrophoneInput(stereoFlt), { result: true, description: '' });
    const publish = () => mic.newFrame(fltFrame());
    assert.strictEqual(publish().running, true, way.name);

    way.stop();
    await waitFor(() => publish() && events.length > 0, `${way.name}: the running event`);
    assert.deepStrictEqual(events, [['running', false]], way.name);
    assert.deepStrictEqual(publish(), notRunning, way.name);

    way.renderAgain();
    await waitFor(() => publish() && events.length > 1, `${way.name}: the running event once it renders again`);
    assert.deepStrictEqual(events, [['running', false], ['running', true]], way.name);
    const answer = publish();
    assert.deepStrictEqual([answer.running, answer.result], [true, true], `${way.name}: ${answer.description}`);
  }
});
