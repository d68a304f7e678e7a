'use strict';
// Properties through NeuvexJs: the listing with every key for every type, what
// a read that fails gives, and setProperty by descriptor type and JavaScript
// value type, with the text the library receives.
const test = require('node:test');
const assert = require('node:assert/strict');
const { NeuvexJs, resources, ready } = require('./effects');

const PROPERTIES = [
  { name: 'label', type: 0, text: 'studio' },
  { name: 'strength', type: 1, number: 2, maximum: 10 },
  { name: 'gain', type: 2, number: 0.5, text: '0.5' },
  { name: 'quality', type: 3, text: 'low', enum: [{ name: 'low', value: 0 }, { name: 'true', value: 1 }, { name: 'false', value: 2 }] },
  { name: 'mirror', type: 4, text: 'false' },
  { name: 'frozen', type: 0, text: 'fixed', readOnly: true },
];

test('the listing gives every key for every type', () => {
  const { engine } = ready('blur', { settings: { properties: PROPERTIES } });
  const answer = engine.getAllProperties();
  assert.deepEqual(Object.keys(answer), ['result', 'description', 'properties']);
  const entry = (name, type, max, number, text, values = []) => ({ name, type, maxPossibleNumericValue: max,
    currNumericValue: number, currStringValue: text, possibleEnumValues: values });
  assert.deepEqual(answer.properties, [
    entry('label', 'string', 0, 0, 'studio'),  // no number: 0
    entry('strength', 'number', 10, 2, ''),    // no text: empty
    entry('gain', 'number', 0, 0.5, '0.5'),
    entry('quality', 'enum', 0, 0, 'low', ['low', 'true', 'false']),
    entry('mirror', 'bool', 0, 0, 'false'),
    entry('frozen', 'string', 0, 0, 'fixed'),
  ]);
  for (const p of answer.properties)
    assert.deepEqual(Object.keys(p), ['name', 'type', 'maxPossibleNumericValue', 'currNumericValue', 'currStringValue', 'possibleEnumValues']);
});

test('listing refusals', () => {
  const cases = [
    [[], "Can't get Neuvex properties"],
    [[{ name: 'odd', type: 7, text: 'x' }], 'Unknow property type'],
    [[{ name: 'secret', type: 0, text: 'xyz', textFetchError: 'hidden' }],
      'Failed to fetch numeric property secret.Failed to fetch string property secret.'],
  ];
  for (const [properties, description] of cases) {
    const { engine } = ready('blur', { settings: { properties } });
    assert.deepEqual(engine.getAllProperties(), { result: false, description });
  }
  // A failed listing of the library.
  const { engine } = ready('blur', { settings: { properties: PROPERTIES, failures: { ListProperties: 'busy' } } });
  assert.deepEqual(engine.getAllProperties(), { result: false, description: "Can't get Neuvex properties" });
  assert.deepEqual(engine.setProperty('label', 'x'), { result: false, description: 'Unknown property' });
});

test('setProperty by descriptor type and value type', () => {
  const values = [['text', 'blue'], ['number', 3], ['true', true], ['false', false], ['null', null], ['object', {}], ['undefined', undefined]];
  // What each type does with each value: the text or number the library then holds, or the refusal.
  const invalid = { refusal: 'Invalid property value' };
  const expected = {
    label: { text: { text: 'blue' }, number: invalid, true: { text: 'true' }, false: { text: 'false' } },
    strength: { text: invalid, number: { number: 3 }, true: invalid, false: invalid },
    gain: { text: invalid, number: { number: 3, text: '3' }, true: invalid, false: invalid },
    // The library knows no entry "blue": it refuses, and the addon says so.
    quality: { text: { refusal: 'Failed to set property' }, number: invalid, true: { text: 'true' }, false: { text: 'false' } },
    mirror: { text: invalid, number: invalid, true: { text: 'true' }, false: { text: 'false' } },
  };
  for (const [name, byValue] of Object.entries(expected)) {
    for (const [valueName, value] of values) {
      const { engine } = ready('blur', { settings: { properties: PROPERTIES } });
      const outcome = byValue[valueName] || invalid;
      const answer = engine.setProperty(name, value);
      const what = `${name} = ${valueName}`;
      if (outcome.refusal) {
        assert.deepEqual(answer, { result: false, description: outcome.refusal }, what);
        continue;
      }
      assert.deepEqual(answer, { result: true, description: '' }, what);
      const held = engine.getAllProperties().properties.find((p) => p.name === name);
      if ('text' in outcome) assert.equal(held.currStringValue, outcome.text, what);
      if ('number' in outcome) assert.equal(held.currNumericValue, outcome.number, what);
    }
  }
});

test('setProperty: other refusals, and the model path', () => {
  const { engine, modelPath, dir } = ready('blur', { settings: { properties: [...PROPERTIES, { name: 'odd', type: 9, text: 'x' }] } });
  assert.deepEqual(engine.setProperty('frozen', 'y'), { result: false, description: 'Failed to set property' });
  assert.deepEqual(engine.setProperty('odd', 'y'), { result: false, description: 'Failed to set property' });
  assert.deepEqual(engine.setProperty('missing', 'y'), { result: false, description: 'Unknown property' });
  assert.deepEqual(engine.setProperty('modelPath', 5), { result: false, description: 'Unexpected value type' });
  assert.deepEqual(engine.setProperty('modelPath', modelPath), { result: true, description: '' });
  const failed = engine.setProperty('modelPath', `${dir}/nothing.json`);
  assert.equal(failed.result, false);
  assert.match(failed.description, /^Could not open /);
  assert.deepEqual(engine.setProperty('label', 'y'), { result: false, description: 'No model loaded' });

  // Before a model: only the model path can be set.
  const res = resources({ settings: { properties: PROPERTIES } });
  const fresh = new NeuvexJs();
  fresh.initialize('blur', res.dir);
  assert.deepEqual(fresh.setProperty('label', 'y'), { result: false, description: 'No model loaded' });
  assert.deepEqual(fresh.setProperty('modelPath', res.modelPath), { result: true, description: '' });
  assert.deepEqual(fresh.setProperty('label', 'y'), { result: true, description: '' });
});
