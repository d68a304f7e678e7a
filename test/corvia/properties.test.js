'use strict';
// The property model every pipeline class shares: getVersion, getDevice,
// getAllProperties, setProperty and getProperty, against the stand-in's model
// documents, and a library that breaks its side of the contract.
const test = require('node:test');
const assert = require('node:assert/strict');
const { VadPipelineJs, ready, pipeline, fail, ok } = require('./corvia');

const PROPERTIES = [
  { name: 'caption', label: 'Caption text', type: 0, text: 'hello' },
  { name: 'gain', label: 'Gain', type: 1, maximum: 10, number: 2.5 },
  { name: 'rate', type: 2, number: 16000, text: '16000' },
  { name: 'mode', label: 'Mode', type: 3, enum: [{ name: 'fast', value: 0 }, { name: 'exact', value: 2 }],
    number: 2, text: 'exact' },
  { name: 'enabled', type: 4, number: 1 },
  { name: 'locked', type: 1, number: 3, readOnly: true },
];

// A pipeline of every audio class over the same model properties.
function pipelines(extra = {}) {
  const factory = ready();
  return ['vad', 'voiceGen', 'speechToText', 'streamingSpeechToText']
    .map((kind) => pipeline(kind, { properties: PROPERTIES, ...extra }, factory));
}

test('getAllProperties lists every descriptor with its values in key order', () => {
  for (const p of pipelines()) {
    const answer = p.getAllProperties();
    assert.deepEqual(Object.keys(answer), ['result', 'description', 'AllProperties']);
    assert.deepEqual(answer.AllProperties, [
      { name: 'caption', label: 'Caption text', type: 'string', maxValue: 0, currStringValue: 'hello' },
      { name: 'gain', label: 'Gain', type: 'number', maxValue: 10, currNumericValue: 2.5 },
      { name: 'rate', label: 'rate', type: 'number', maxValue: 0, currNumericValue: 16000, currStringValue: '16000' },
      { name: 'mode', label: 'Mode', type: 'enum', maxValue: 0, currNumericValue: 2, currStringValue: 'exact',
        enumList: [{ name: 'fast', value: 0 }, { name: 'exact', value: 2 }] },
      { name: 'enabled', label: 'enabled', type: 'bool', maxValue: 0, currNumericValue: 1 },
      { name: 'locked', label: 'locked', type: 'number', maxValue: 0, currNumericValue: 3 },
    ]);
    assert.equal(answer.result, true);
    assert.deepEqual(Object.keys(answer.AllProperties[3]),
      ['name', 'label', 'type', 'maxValue', 'currNumericValue', 'currStringValue', 'enumList']);
  }
});

test('setProperty: each descriptor type with each kind of JavaScript value', () => {
  const [vad] = pipelines();
  // [name, value, answer, what getProperty then answers]
  const cases = [
    ['caption', 'bye', ok, 'bye'],
    ['caption', 3, fail("Failed to set property Property 'caption' takes no number"), 'bye'],
    ['caption', true, fail("Failed to set property Property 'caption' takes no number"), 'bye'],
    ['gain', 7, ok, 7],
    ['gain', '8.5', fail("Failed to set property Property 'gain' takes no text"), 7],
    ['gain', 11, fail("Failed to set property Value 11 is above the maximum 10 of property 'gain'"), 7],
    ['gain', true, ok, 1],
    ['rate', '22050', ok, 22050],
    ['rate', 'fast', fail("Failed to set property 'fast' is not a number for property 'rate'"), 22050],
    ['rate', 48000, ok, 48000],
    ['mode', 'fast', ok, 0],
    ['mode', 1, fail("Failed to set property Value 1 is not one of the values of property 'mode'"), 0],
    ['mode', 2, ok, 2],
    ['enabled', false, ok, 0],
    ['enabled', 2, fail("Failed to set property Property 'enabled' takes 0 or 1"), 0],
    ['enabled', 'yes', fail("Failed to set property Property 'enabled' takes no text"), 0],
    ['locked', 4, fail("Failed to set property Property 'locked' is read-only"), 3],
    ['missing', 1, fail("Failed to set property Unknown property 'missing'"), null],
  ];
  for (const [name, value, answer, after] of cases) {
    assert.deepEqual(vad.setProperty(name, value), answer, `${name} = ${JSON.stringify(value)}`);
    const read = vad.getProperty(name);
    if (after === null) assert.deepEqual(read, fail(`Failed to fetch property ${name}`));
    else assert.deepEqual(read, { result: true, Property: after, description: '' }, name);
  }
  // The text face follows the number face.
  assert.equal(vad.getAllProperties().AllProperties[2].currStringValue, '48000');
  for (const value of [{}, null, undefined, [1], 10n, Symbol('s')])
    assert.deepEqual(vad.setProperty('gain', value), fail('Wrong argument 1 (string or number expected)'));
  assert.equal(vad.getProperty('gain').Property, 1, 'nothing was set');
});

test('argument checks and closed pipelines', () => {
  const vad = pipeline('vad');
  assert.deepEqual(vad.setProperty('gain'), fail('Invalid number of arguments'));
  assert.deepEqual(vad.setProperty(1, 2), fail('Wrong argument 0 (string expected)'));
  assert.deepEqual(vad.getProperty(), fail('Invalid number of arguments'));
  assert.deepEqual(vad.getProperty(5), fail('Wrong argument (string expected)'));
  assert.deepEqual(vad.getAllProperties(), { ...ok, AllProperties: [] });
  vad.close();
  assert.equal(vad.getVersion(), -1);
  for (const method of ['getDevice', 'getAllProperties', 'setProperty', 'getProperty'])
    assert.deepEqual(vad[method]('gain', 1), fail('Closed'), method);
  assert.equal(vad.close(), undefined);
  const fromJs = new VadPipelineJs();
  assert.deepEqual(fromJs.getAllProperties(), fail('Closed'));
});

test('unknown type codes, failed text fetches and enumeration lists without entries', () => {
  const odd = pipeline('vad', { properties: [
    { name: 'first', type: 7, number: 1 },
    { name: 'plain', type: 1, number: 2, enum: [] },
    { name: 'second', type: -2, text: 'x' },
  ] });
  const answer = odd.getAllProperties();
  assert.deepEqual(answer, { result: false, description: 'Unknow property second type -2', AllProperties: [
    { name: 'first', label: 'first', type: '', maxValue: 0, currNumericValue: 1 },
    { name: 'plain', label: 'plain', type: 'number', maxValue: 0, currNumericValue: 2 },
    { name: 'second', label: 'second', type: '', maxValue: 0, currStringValue: 'x' },
  ] });

  const failing = pipeline('vad', { properties: [
    { name: 'ok', type: 1, number: 1 },
    { name: 'secret', type: 0, text: 'x', textFetchError: 'Text not available' },
  ] });
  assert.deepEqual(failing.getAllProperties(), fail('Failed to fetch string property secret'));
  assert.deepEqual(failing.getProperty('secret'), fail('Failed to fetch string property secret'));
  assert.deepEqual(failing.getProperty('ok'), { result: true, Property: 1, description: '' });

  const refusing = pipeline('vad', { properties: [{ name: 'a', type: 1, number: 1 }],
    failures: { GetPropertyNumber: 'busy', GetPropertyText: 'busy', SetPropertyNumber: 'Device lost' } });
  assert.deepEqual(refusing.getProperty('a'), fail('Failed to fetch property a'));
  assert.deepEqual(refusing.setProperty('a', 2), fail('Failed to set property Device lost'));
  assert.deepEqual(refusing.getAllProperties().AllProperties, [{ name: 'a', label: 'a', type: 'number', maxValue: 0 }]);
});

test('texts are read within the size the library gives, and a size below 1 is no text', () => {
  const sized = pipeline('vad', { properties: [
    { name: 'cut', type: 0, text: 'abcdef', reportedTextSize: 3 },
    { name: 'none', type: 0, text: 'abc', reportedTextSize: 0 },
    { name: 'negative', type: 0, text: 'abc', reportedTextSize: -5 },
    { name: 'room', type: 0, text: 'ab', reportedTextSize: 10 },
  ] });
  assert.deepEqual(sized.getProperty('cut'), { result: true, Property: 'abc', description: '' });
  assert.deepEqual(sized.getProperty('none'), fail('Failed to fetch property none'));
  assert.deepEqual(sized.getProperty('negative'), fail('Failed to fetch property negative'));
  assert.deepEqual(sized.getProperty('room'), { result: true, Property: 'ab', description: '' });
  assert.deepEqual(sized.getAllProperties().AllProperties.map((p) => p.currStringValue), ['abc', undefined, undefined, 'ab']);
});

test('a missing descriptor array counts as none; a missing device record is an empty device', () => {
  const broken = pipeline('vad', { properties: PROPERTIES, contractFaults: { nullPropertyList: true, nullDevice: true } });
  assert.deepEqual(broken.getAllProperties(), { ...ok, AllProperties: [] });
  assert.deepEqual(broken.getDevice(), { ...ok, Device: {} });
});

test('getDevice answers the device the pipeline runs on, gated by the pipeline version', () => {
  const devices = [{ runtime: 1, vendor: 2, hardware: 1, deviceNumber: 4, description: 'GPU 4',
    properties: [['memory', '8 GB']] }];
  const factory = ready({ devices });
  const current = pipeline('vad', {}, factory).getDevice();
  assert.deepEqual(Object.keys(current), ['result', 'description', 'Device']);
  assert.deepEqual(current.Device, { runtime: 'Openvino', vendor: 'NVidia', hardware: 'Gpu', deviceNumber: 4,
    description: 'GPU 4', properties: { memory: '8 GB' } });
  const old = pipeline('vad', { version: 1119 }, factory);
  assert.equal(old.getVersion(), 1119);
  assert.equal('properties' in old.getDevice().Device, false);
});

test('building the answer cannot close the pipeline under the library calls', () => {
  // Setters inherited by every plain object run while answers are built.
  const vad = pipeline('vad', { properties: PROPERTIES });
  let calls = 0;
  Object.defineProperty(Object.prototype, 'currStringValue', {
    configurable: true,
    set(value) {
      calls++;
      vad.close();
      Object.defineProperty(this, 'currStringValue', { value, enumerable: true, configurable: true, writable: true });
    },
  });
  try {
    const answer = vad.getAllProperties();
    assert.equal(answer.result, true);
    assert.equal(answer.AllProperties.length, PROPERTIES.length);
  } finally {
    delete Object.prototype.currStringValue;
  }
  assert.ok(calls > 0);
  assert.deepEqual(vad.getAllProperties(), fail('Closed'));
});
