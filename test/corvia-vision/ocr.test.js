'use strict';
// OcrPipelineJs over the stand-in library's text recognition.
const test = require('node:test');
const assert = require('node:assert/strict');
const { corvia, setup, picture, toFrame } = require('./support');
const { renderText } = require('./font');

// Paper with texts [text, x, y, scale] drawn in dark ink; answers the frame
// and the ink boxes of the texts.
function page(format, texts, { width = 400, height = 240 } = {}) {
  const p = picture(width, height, () => [235, 230, 225]);
  const boxes = texts.map(([text, x, y, scale]) =>
    renderText(text, x, y, scale, (px, py) => p.rgb.set([20, 25, 30], (py * width + px) * 3)));
  return { video: toFrame(p, format), boxes };
}

// The text entry of a box as the stand-in answers it.
function entry(text, box, probability = 1) {
  return { x: box.x, y: box.y, xDirX: box.w, xDirY: 0, yDirX: 0, yDirY: box.h, probability, utf8Text: text };
}

test('the class and its openings', (t) => {
  const s = setup();
  t.after(s.close);
  const names = Object.getOwnPropertyNames(corvia.OcrPipelineJs.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(names, ['getVersion', 'getDevice', 'getAllProperties', 'setProperty', 'getProperty', 'close',
    'runOcr', 'setTextTargets', 'runTrack', 'runTrackAndDetect']);
  const ocr = s.ocr();
  for (const method of ['runOcr', 'setTextTargets', 'runTrack', 'runTrackAndDetect']) {
    assert.deepEqual(ocr[method](), { result: false, description: 'Invalid number of arguments' }, method);
    assert.deepEqual(ocr[method](1), { result: false, description: 'Wrong argument (object expected)' }, method);
  }
  for (const method of ['runOcr', 'runTrack', 'runTrackAndDetect']) {
    assert.deepEqual(ocr[method]({}), { result: false, description: "Params object is missing 'video' field" });
  }
  ocr.close();
  for (const method of ['runOcr', 'setTextTargets', 'runTrack', 'runTrackAndDetect']) {
    assert.deepEqual(ocr[method]({}), { result: false, description: 'Closed' }, method);
  }
});

test('runOcr reads rendered text with its boxes, in any format', (t) => {
  const s = setup();
  t.after(s.close);
  const ocr = s.ocr();
  for (const format of ['I420', 'NV12', 'RGBA', 'BGRX']) {
    const blank = page(format, []);
    assert.deepEqual(ocr.runOcr({ video: blank.video }), { ocrResult: [], result: true, description: '' });
    const texts = [['HELLO WORLD', 12, 20, 2], ['PELLIX 2.0', 30, 80, 3], ['ON AIR', 200, 160, 4]];
    const { video, boxes } = page(format, texts);
    const answer = ocr.runOcr({ video });
    assert.deepEqual(Object.keys(answer), ['ocrResult', 'result', 'description']);
    assert.deepEqual(answer.ocrResult, texts.map(([text], i) => entry(text, boxes[i])), format);
  }
  // Light text on dark paper needs the pipeline option.
  const night = picture(200, 60, () => [10, 10, 10]);
  renderText('NIGHT', 20, 20, 2, (x, y) => night.rgb.set([250, 250, 250], (y * 200 + x) * 3));
  assert.deepEqual(ocr.runOcr({ video: toFrame(night, 'RGBX') }).ocrResult, []);
  assert.equal(s.ocr({}, 1).runOcr({ video: toFrame(night, 'RGBX') }).ocrResult[0].utf8Text, 'NIGHT');
  assert.equal(s.root.createOcrPipeline(0, s.model('ocr'), 2).description,
    'Error creating OcrPipeline - Option 2 of createOcrPipeline has bits this library does not know (bit 0: light text on a dark background)');
});

test('setTextTargets refusals, in check order; the target count stays', (t) => {
  const s = setup();
  t.after(s.close);
  const ocr = s.ocr();
  const { video, boxes } = page('RGBX', [['ONE', 10, 10, 2], ['TWO', 10, 60, 2], ['SIX', 10, 110, 2]]);
  const three = [entry('ONE', boxes[0]), entry('TWO', boxes[1]), entry('SIX', boxes[2])];
  assert.deepEqual(ocr.runTrack({ video }), { ocrResult: [], result: true, description: '' });
  assert.deepEqual(ocr.setTextTargets({ textTargets: three }), { result: true, description: '' });
  assert.equal(ocr.runTrack({ video }).ocrResult.length, 3);

  const cases = [
    [{}, "Params object is missing 'textTargets' field"],
    [{ textTargets: {} }, "Params object 'textTargets' field is not an array"],
    [{ textTargets: [{ x: 1 }] }, "textTargets array element 0 is missing 'y' field"],
    [{ textTargets: [three[0], { ...three[1], probability: '1' }] }, "textTargets array element 1 - 'probability' field is not a number"],
    [{ textTargets: [{ ...three[0], xDirY: undefined }] }, "textTargets array element 0 - 'xDirY' field is not a number"],
    [{ textTargets: [{ ...three[0], utf8Text: undefined }] }, "textTargets array element 0 - 'utf8Text' field is not a string"],
    [{ textTargets: [three[0], three[1], { x: 0, y: 0, xDirX: 0, xDirY: 0, yDirX: 0, yDirY: 0, probability: 0 }] },
      "textTargets array element 2 is missing 'utf8Text' field"],
  ];
  for (const [params, text] of cases) {
    assert.deepEqual(ocr.setTextTargets(params), { result: false, description: text });
    assert.equal(ocr.runTrack({ video }).ocrResult.length, 3, text);
  }
  assert.throws(() => ocr.setTextTargets({ textTargets: [null] }));
  // A refusal of the library keeps both its targets and the count.
  for (const x of [Infinity, -1e300, NaN]) {
    assert.deepEqual(ocr.setTextTargets({ textTargets: [{ ...three[0], x }] }), {
      result: false,
      description: 'setTextTargets - Target 0 has a position or direction out of range',
    });
  }
  assert.deepEqual(ocr.runTrack({ video }).ocrResult, three);
  assert.deepEqual(ocr.setTextTargets({ textTargets: [] }), { result: true, description: '' });
  assert.deepEqual(ocr.runTrack({ video }).ocrResult, []);
});

test('targets are followed after a shift; a lost one has no text', (t) => {
  const s = setup();
  t.after(s.close);
  const ocr = s.ocr();
  const first = page('I420', [['ALPHA', 30, 30, 2], ['BETA 7', 150, 100, 2], ['GONE', 30, 170, 2]]);
  const found = ocr.runOcr({ video: first.video }).ocrResult;
  assert.deepEqual(found.map((e) => e.utf8Text), ['ALPHA', 'BETA 7', 'GONE']);
  assert.equal(ocr.setTextTargets({ textTargets: found }).result, true);
  const next = page('BGRA', [['ALPHA', 40, 24, 2], ['BETA 7', 136, 110, 2]]);
  const answer = ocr.runTrack({ video: next.video });
  assert.deepEqual(Object.keys(answer), ['ocrResult', 'result', 'description']);
  assert.deepEqual(answer.ocrResult, [
    entry('ALPHA', next.boxes[0]),
    entry('BETA 7', next.boxes[1]),
    { ...entry('', first.boxes[2]), probability: 0 },
  ]);
});

test('runTrackAndDetect: tracked texts first, then texts found inside the bounds', (t) => {
  const s = setup();
  t.after(s.close);
  const ocr = s.ocr();
  const first = page('RGBX', [['KEEP', 20, 20, 2], ['ALSO', 20, 60, 2]]);
  assert.equal(ocr.setTextTargets({ textTargets: ocr.runOcr({ video: first.video }).ocrResult }).result, true);
  // Found texts come line by line, left to right.
  const texts = [['KEEP', 24, 22, 2], ['ALSO', 20, 60, 2], ['NEW', 20, 120, 2], ['RIGHT', 250, 120, 2], ['MORE', 20, 170, 2]];
  const { video, boxes } = page('RGBX', texts);
  // Without bounds or flags: the whole frame, tracked texts not found again.
  const all = ocr.runTrackAndDetect({ video });
  assert.deepEqual(all.ocrResult, texts.map(([text], i) => entry(text, boxes[i])));
  assert.deepEqual(Object.keys(all), ['ocrResult', 'result', 'description']);
  const left = ocr.runTrackAndDetect({ video, newTextBounds: { x: 0, y: 100, w: 200, h: -1 } });
  assert.deepEqual(left.ocrResult.map((e) => e.utf8Text), ['KEEP', 'ALSO', 'NEW', 'MORE']);
  // ocrFlags bit 0 keeps texts that overlap tracked ones.
  const dup = ocr.runTrackAndDetect({ video, newTextBounds: { x: 0, y: 0, w: 200, h: 100 }, ocrFlags: 1 });
  assert.deepEqual(dup.ocrResult.map((e) => e.utf8Text), ['KEEP', 'ALSO', 'KEEP', 'ALSO']);

  const cases = [
    [{ video, newTextBounds: 5 }, "Params object 'newTextBounds' field is not an object"],
    [{ video, newTextBounds: { x: 1, y: 2, w: 3 } }, "newTextBounds object is missing 'h' field"],
    [{ video, newTextBounds: { x: 1, y: '2', w: 3, h: 4 } }, "newTextBounds object 'y' field is not a number"],
    [{ video, ocrFlags: '1' }, "Params object 'ocrFlags' field is not a number"],
    [{ video, ocrFlags: 6 }, 'runTrackAndDetect - ocrFlags 6 has bits this library does not know (bit 0 only)'],
    [{ video: {}, ocrFlags: '1' }, "Parsing video frame - Frame object is missing 'layout' field"],
  ];
  for (const [params, text] of cases) assert.deepEqual(ocr.runTrackAndDetect(params), { result: false, description: text });
});

test('what a faulty library answers is checked', (t) => {
  const s = setup();
  t.after(s.close);
  const { video } = page('RGBX', [['ONE', 10, 10, 2]]);
  assert.deepEqual(s.ocr({ contractFaults: { textCount: 1000000 } }).runOcr({ video }), {
    result: false,
    description: 'getText/count - the library reported 1000000 texts (at most 65536 are taken)',
  });
  assert.deepEqual(s.ocr({ contractFaults: { textCount: -4 } }).runOcr({ video }).ocrResult, []);
  assert.deepEqual(s.ocr({ failures: { getText: 'lost them' } }).runOcr({ video }),
    { result: false, description: 'getText/count - lost them' });
  assert.deepEqual(s.ocr({ failures: { runOcr: 'blind' } }).runOcr({ video }), { result: false, description: 'runOcr - blind' });
  // A library that keeps more targets than it was given would write past the
  // records: caught, and nothing past the guard is reached.
  const skewed = s.ocr({ contractFaults: { targetCountSkew: 3 } });
  const targets = s.ocr().runOcr({ video }).ocrResult;
  assert.equal(skewed.setTextTargets({ textTargets: targets }).result, true);
  assert.deepEqual(skewed.runTrack({ video }),
    { result: false, description: 'runTrack - the library wrote past the 1 target records' });
  assert.deepEqual(skewed.runTrackAndDetect({ video }),
    { result: false, description: 'runTrackAndDetect - the library wrote past the 1 target records' });
});
