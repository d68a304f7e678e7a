'use strict';
// TrackerPipelineJs over the stand-in library's luma template tracker.
const test = require('node:test');
const assert = require('node:assert/strict');
const { corvia, setup, picture, toFrame, pattern } = require('./support');

// A dark scene with a textured 40 x 30 square at (x, y), or without it.
function scene(x0, y0, withSquare = true) {
  return picture(320, 240, (x, y) => {
    if (withSquare && x >= x0 && x < x0 + 40 && y >= y0 && y < y0 + 30) {
      const u = x - x0;
      const v = y - y0;
      return [((u * 37 + v * 11) ^ (u * v)) & 255, (u * 5 + 60) & 255, (v * 7) & 255];
    }
    return [30, 60, 40];
  });
}

test('the class and its openings', (t) => {
  const s = setup();
  t.after(s.close);
  const names = Object.getOwnPropertyNames(corvia.TrackerPipelineJs.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(names, ['getVersion', 'getDevice', 'getAllProperties', 'setProperty', 'getProperty', 'close',
    'startTracking', 'track']);
  const tracker = s.tracker();
  const video = toFrame(scene(10, 10), 'RGBX');
  for (const method of ['startTracking', 'track']) {
    assert.deepEqual(tracker[method](), { result: false, description: 'Invalid number of arguments' });
    assert.deepEqual(tracker[method]('x'), { result: false, description: 'Wrong argument (object expected)' });
    assert.deepEqual(tracker[method]({}), { result: false, description: "Params object is missing 'video' field" });
    assert.deepEqual(tracker[method]({ video: toFrame(pattern(8, 8), 'latentSpaceIo') }),
      { result: false, description: 'No matching format for input pixel format rgba64le' });
  }
  // A frame error comes before any rectangle error.
  assert.deepEqual(tracker.startTracking({ video: {} }),
    { result: false, description: "Parsing video frame - Frame object is missing 'layout' field" });
  const cases = [
    [{ video }, "Params object is missing 'rect' field"],
    [{ video, rect: 5 }, "Params object 'rect' field is not an object"],
    [{ video, rect: {} }, "Rect object is missing 'x0' field"],
    [{ video, rect: { x0: 10, y0: '5', w: 20, h: 20 } }, "Rect object 'y0' field is not a number"],
    [{ video, rect: { x0: 10, y0: 5, h: 20 } }, "Rect object is missing 'w' field"],
    [{ video, rect: { x0: 10, y0: 5, w: 20, h: null } }, "Rect object 'h' field is not a number"],
    [{ video, rect: { x0: -3, y0: 5, w: 20, h: 20 } },
      'startTracking - The rectangle -3,5,20,20 is empty or does not lie inside the 320x240 frame'],
  ];
  for (const [params, text] of cases) assert.deepEqual(tracker.startTracking(params), { result: false, description: text });
  assert.deepEqual(tracker.track({ video }), { result: false, description: 'track - No target: call startTracking first' });
  tracker.close();
  assert.deepEqual(tracker.startTracking({ video }), { result: false, description: 'Closed' });
  assert.deepEqual(tracker.track({ video }), { result: false, description: 'Closed' });
  assert.deepEqual(new corvia.TrackerPipelineJs().track({ video }), { result: false, description: 'Closed' });
});

test('a textured square moved by known offsets is found at exactly those offsets, in every format', (t) => {
  const s = setup();
  t.after(s.close);
  for (const format of ['I420', 'NV12', 'I444', 'RGBA', 'BGRX']) {
    const tracker = s.tracker();
    // Fractions are dropped: 100.7 is 100.
    const start = tracker.startTracking({ video: toFrame(scene(100, 80), format), rect: { x0: 100.7, y0: 80, w: 40, h: 30.2 } });
    assert.deepEqual(start, { result: true, description: '' }, format);
    let x = 100;
    let y = 80;
    for (const [dx, dy] of [[6, 0], [0, -8], [-20, 14], [30, 30], [-30, -30]]) {
      x += dx;
      y += dy;
      const answer = tracker.track({ video: toFrame(scene(x, y), format) });
      assert.deepEqual(Object.keys(answer), ['trackResult', 'result', 'description']);
      const { trackResult: r } = answer;
      assert.deepEqual([r.x0, r.y0, r.w, r.h, r.ok], [x, y, 40, 30, true], `${format} ${dx},${dy}`);
      assert.ok(r.score > 0.95, `${format}: score ${r.score}`);
    }
    // Gone: not ok, answered where it was last seen.
    const { trackResult: lost } = tracker.track({ video: toFrame(scene(0, 0, false), format) });
    assert.deepEqual([lost.x0, lost.y0, lost.ok], [x, y, false], format);
    assert.ok(lost.score >= 0 && lost.score < 0.8, `${format}: score ${lost.score}`);
  }
});

test('"ok" is read as a byte', (t) => {
  const s = setup();
  t.after(s.close);
  const tracker = s.tracker({ contractFaults: { okByte: 2 } });
  const video = toFrame(scene(10, 10), 'RGBX');
  tracker.startTracking({ video, rect: { x0: 10, y0: 10, w: 40, h: 30 } });
  assert.equal(tracker.track({ video }).trackResult.ok, true);
});
