'use strict';
// processFrame and the picture setters against hostile objects: getters that
// detach or shrink a frame's "data" while the call reads the object (the main
// frame's layout, the "alpha" key, the alpha frame's layout) are refused, never
// read through, and so is the same object handed in again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ready } = require('./effects');
const { hostileCases, resizable } = require('../lib/hostile');

// NV12 8 x 4, data resizable so that a getter can shrink it.
function nv12() {
  const data = resizable(new Uint8Array(48).fill(120).buffer);
  return { pixelFormat: 'NV12', width: 8, height: 4, timestamp: 9, data,
    layout: [{ offset: 0, stride: 8 }, { offset: 32, stride: 8 }] };
}

function withAlpha() {
  const frame = nv12();
  const alphaData = resizable(new Uint8Array(32).fill(255).buffer);
  frame.alpha = { pixelFormat: 'ALPHA', width: 8, height: 4, data: alphaData, layout: [{ offset: 0, stride: 8 }] };
  return frame;
}

const main = "Parsing main frame - Frame object 'data' field was detached or resized";

test('processFrame refuses frames whose data goes away while the call reads them', () => {
  const { engine } = ready('passthrough');
  assert.equal(engine.processFrame(withAlpha()).result, true, 'the untouched frame is taken');
  const groups = [
    // Triggers in the main frame's layout, acting on its data.
    [{ offset: (f) => [f.layout[0], 'offset'], stride: (f) => [f.layout[1], 'stride'] },
      () => { const object = nv12(); return { object, buffer: object.data }; }, 'Parsing main frame - '],
    // The "alpha" key and the alpha frame's layout run after the main frame was read.
    [{ '"alpha"': (f) => [f, 'alpha'], 'the alpha frame\'s offset': (f) => [f.alpha.layout[0], 'offset'] },
      () => { const object = withAlpha(); return { object, buffer: object.data }; }, 'Parsing main frame - '],
    // The alpha frame's own data.
    [{ 'the alpha frame\'s stride': (f) => [f.alpha.layout[0], 'stride'] },
      () => { const object = withAlpha(); return { object, buffer: object.alpha.data }; }, 'Parsing alpha frame - '],
  ];
  for (const [triggers, make, step] of groups) {
    for (const c of hostileCases(triggers, make)) {
      const object = c.armed();
      for (const call of ['while it is read', 'the same object again']) {
        const answer = engine.processFrame(object);
        assert.equal(answer.result, false, `${c.name}, ${call}`);
        assert.ok(answer.description.startsWith(step), `${c.name}, ${call}: ${answer.description}`);
        assert.match(answer.description, c.refusal, `${c.name}, ${call}`);
      }
    }
  }
  const [detached] = hostileCases({ '"alpha"': (f) => [f, 'alpha'] }, () => {
    const object = withAlpha();
    return { object, buffer: object.data };
  });
  assert.deepEqual(engine.processFrame(detached.armed()), { result: false, description: main });
});

test('background and overlay pictures whose data goes away while they are read are refused', () => {
  const { engine } = ready('blur');
  const picture = () => { const object = nv12(); delete object.timestamp; return { object, buffer: object.data }; };
  const cases = hostileCases({ offset: (f) => [f.layout[0], 'offset'], stride: (f) => [f.layout[1], 'stride'] }, picture);
  for (const method of ['setBackgroundImage', 'setOverlayImage']) {
    assert.equal(engine[method](picture().object).result, true, `${method} takes the untouched picture`);
    for (const c of cases) {
      const object = c.armed();
      for (const call of ['while it is read', 'the same object again']) {
        const answer = engine[method](object);
        assert.equal(answer.result, false, `${method}, ${c.name}, ${call}`);
        assert.match(answer.description, c.refusal, `${method}, ${c.name}, ${call}`);
      }
    }
  }
});

test('setters a script put on Object.prototype or Array.prototype do not run while an answer is made', () => {
  const { engine } = ready('passthrough');
  const frame = nv12();
  const reused = engine.processFrame(frame).data;
  const fresh = ready('passthrough').engine;
  let ran = '';  // not an array: Array.prototype is trapped below
  const traps = [
    [Object.prototype, ['data', 'layout', 'result', 'description', 'offset', 'stride', 'width', 'pixelFormat']],
    [Array.prototype, ['0', '1']],
  ];
  for (const [prototype, keys] of traps) {
    for (const key of keys) {
      Object.defineProperty(prototype, key, {
        configurable: true,
        set(value) { ran += `${key} `; if (value instanceof ArrayBuffer) structuredClone(value, { transfer: [value] }); },
      });
    }
  }
  let answer;
  let first;
  let failure;
  try {
    answer = engine.processFrame({ ...frame, dataOutput: reused });
    first = fresh.processFrame(nv12());  // a layout array is made
    failure = engine.processFrame({ pixelFormat: 'NV12' });
  } finally {
    for (const [prototype, keys] of traps) for (const key of keys) delete prototype[key];
  }
  assert.equal(ran, '');
  assert.deepEqual(first.layout, [{ offset: 0, stride: 8 }, { offset: 32, stride: 8 }]);
  assert.equal(answer.result, true);
  assert.equal(answer.data, reused);
  assert.equal(answer.data.byteLength, 48 + 64);
  assert.deepEqual(Object.keys(failure), ['result', 'description']);
});
