'use strict';
// The camera's custom properties as OculetJs sees them with the extension running as its
// own process: values the extension refuses are answered false with its status, and the
// earlier values stay; the pixel format newFrame reports follows changes that another
// process makes, and the camera going away.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('../lib/build.js');
const { useOwnRuntime, startExtension, connect, videoApp, waitFor, runScript } = require('./helpers.js');
const { encodePNG, dataURL } = require('../../tools/desktopapp/pictures.js');

const scratch = useOwnRuntime(test);
const { OculetJs } = loadAddon('oculet');
const W = 1280;
const H = 720;
const ILLEGAL = 1852797029;  // 'nope', the status of a value the camera refuses
const refusedText = (code) => `Can't set Property '${code}'. Error: ${ILLEGAL}`;
const FRMT = 1718775156;
const RESL = 1919251308;
const OFIM = 1868982637;
const UNKNOWN = 'Camera is not responding; the outcome of the write is unknown (it may still take effect)';

const extension = startExtension();
test.after(() => extension.stop());
const camera = new OculetJs();

test('refused values answer false with the camera\'s status, and the earlier values stay', async () => {
  await connect(camera);
  const image = dataURL(encodePNG(4, 2, (x, y) => (y === 0 ? [255, 0, 0, 255] : [0, 0, 255, 255])));
  assert.deepEqual(camera.setOfflineImage(image), { result: true, description: '' });
  assert.deepEqual(camera.setOutputConfiguration({ Formats: ['NV12'], Resolutions: [[640, 360]] }),
    { result: true, description: '' });

  const wide = dataURL(encodePNG(8193, 1, () => [9, 9, 9, 255]));
  const cases = [
    ['an image 8193 pixels wide', () => camera.setOfflineImage(wide), OFIM],
    ['an image text above the limit', () => camera.setOfflineImage('A'.repeat(51656459)), OFIM],
    ['a format of 5000 bytes', () => camera.setOutputConfiguration({ Formats: ['N'.repeat(5000)], Resolutions: [[640, 360]] }), FRMT],
    ['99999x99999', () => camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[99999, 99999]] }), RESL],
    ['-5x0', () => camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[-5, 0]] }), RESL],
    ['-2^31 wide', () => camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[-(2 ** 31), 720]] }), RESL],
  ];
  for (const [what, write, code] of cases) {
    const answer = write();
    // The camera reads a text of 50 MB whole before it answers anything else of this
    // process, its liveness read among them: on a loaded machine that can take longer
    // than the liveness deadline, and the write is then answered as one whose outcome is
    // unknown. The camera refuses it all the same: what it shows below is the image of
    // before.
    if (what === 'an image text above the limit' && answer.description === UNKNOWN) {
      await waitFor(() => camera.getConnectedClients().result, 'the camera to answer again');
    } else {
      assert.deepEqual(answer, { result: false, description: refusedText(code) }, what);
    }
    // A refused resolution takes the format written before it back.
    assert.equal(camera.getNativeFormat().nativePixelFormat, 'nv12', what);
  }
  // 2^31 is no width: the bridge refuses it before the camera sees it (it does not wrap).
  assert.deepEqual(camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[2 ** 31, 720]] }),
    { result: false, description: 'Resolution array element 0 is not an integer from -2147483648 to 2147483647' });

  // While an application streams, 'sfmt' and 'sres' echo the camera's format and
  // resolutions: those accepted first. The offline image is the one set first.
  const raw = path.join(scratch, 'offline.raw');
  const viewer = videoApp(['--frames', '60', '--raw', raw]);
  await waitFor(() => camera.getConnectedClients().count > 0, 'the video application');
  const { configuration } = camera.getOutputConfiguration();
  assert.deepEqual([configuration.Formats, configuration.Resolutions], [['NV12'], [[640, 360]]]);
  assert.deepEqual(camera.setOutputConfiguration({ Formats: ['BGRA'], Resolutions: [[640, 360]] }),
    { result: false, description: refusedText(FRMT) }, 'no format change while an application streams');
  await viewer;
  const bytes = fs.readFileSync(raw);
  const at = (x, y) => [...bytes.subarray((y * W + x) * 4, (y * W + x) * 4 + 4)];
  assert.deepEqual(at(0, H - 2), [0, 0, 255, 255], 'the image\'s red top row');
  assert.deepEqual(at(3, H - 1), [255, 0, 0, 255], 'its blue bottom row');
  assert.deepEqual(at(4, H - 1), [0, 0, 0, 255]);
});

test('the pixel format newFrame reports follows changes another process makes', async () => {
  const write = (format) => runScript(`
    const { OculetJs } = require(process.env.OCULET_ADDON);
    const other = new OculetJs();
    if (!other.connectToCamera('Pellix Camera').result) process.exit(2);
    const answer = other.setOutputConfiguration({ Formats: ['${format}'], Resolutions: [[${W}, ${H}]] });
    console.log(JSON.stringify(answer));
    process.exit(0);`);
  const reported = () => camera.newFrame({}).nativePixelFormat;
  // The test's own start: no video application (the test before's may still be counted
  // for a moment, and a format is refused while one streams), and NV12.
  await connect(camera);
  await waitFor(() => camera.getConnectedClients().count === 0, 'no video application');
  assert.deepEqual(camera.setOutputConfiguration({ Formats: ['NV12'], Resolutions: [[W, H]] }), { result: true, description: '' });
  assert.equal(reported(), 'nv12');
  for (const [format, expected] of [['BGRA', 'bgra'], ['NV12', 'nv12']]) {
    const run = await write(format);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), { result: true, description: '' });
    await waitFor(() => reported() === expected, `newFrame to report ${expected}`);
    assert.equal(camera.getNativeFormat().nativePixelFormat, expected);
  }

  // A camera that went away has no format to read: the default again.
  await extension.stop();
  await waitFor(() => reported() === 'bgra', 'the camera gone');
});
