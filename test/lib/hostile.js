'use strict';
// Hostile callers for the tests of the frame and audio readers: getters that
// detach or shrink an object's "data" while a reader is in the middle of it, as
// a script may, and the same object handed in again afterwards.
const v8 = require('node:v8');
const vm = require('node:vm');

v8.setFlagsFromString('--expose-gc');
const collect = vm.runInNewContext('gc');

// Detaches buffer as a script would; its memory goes with the collection that follows.
function detach(buffer) {
  structuredClone(buffer, { transfer: [buffer] });
  collect();
}

// A resizable copy of buffer, so that a getter can shrink it.
function resizable(buffer) {
  const copy = new ArrayBuffer(buffer.byteLength, { maxByteLength: buffer.byteLength });
  new Uint8Array(copy).set(new Uint8Array(buffer));
  return copy;
}

// What a trigger does to the buffer, and the refusals that may answer it: a
// detached "data" is named as such; one shrunk to nothing either so or by the
// plane that no longer fits.
const actions = {
  'detach "data"': { act: detach, refusal: /'data' field was detached or resized$/ },
  'shrink "data" to nothing': {
    act: (buffer) => buffer.resize(0),
    refusal: /'data' field was detached or resized$|does not fit (inside|in) 'data'/,
  },
};

// Makes holder[key] a getter that runs action the first time it is read and
// answers the value it had.
function trap(holder, key, action) {
  const value = holder[key];
  let armed = true;
  Object.defineProperty(holder, key, {
    enumerable: true,
    configurable: true,
    get() {
      if (armed) {
        armed = false;
        action();
      }
      return value;
    },
  });
}

// Every trigger with every action. triggers: { name: (object) => [holder, key] }.
// make() answers a fresh object and the resizable buffer the action hits. run(case)
// calls the reader twice: with the trap armed, then with the same object again.
function hostileCases(triggers, make) {
  const cases = [];
  for (const [trigger, where] of Object.entries(triggers)) {
    for (const [action, { act, refusal }] of Object.entries(actions)) {
      cases.push({
        name: `getter on ${trigger}, ${action}`,
        refusal,
        armed() {
          const { object, buffer } = make();
          const [holder, key] = where(object);
          trap(holder, key, () => act(buffer));
          return object;
        },
      });
    }
  }
  return cases;
}

module.exports = { detach, resizable, trap, hostileCases };
