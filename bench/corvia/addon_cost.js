'use strict';
// The corvia addon's own cost per call on 1 s blocks of 16 kHz mono 16-bit
// speech: SpeechToTextPipelineJs.run, StreamingSpeechToTextPipelineJs.addSamples
// in pieces of the advised size and VadPipelineJs.getVadProb16ms, each in
// alternation with the same library work called directly (corvia_bench.node) in
// the same process. The addon's cost is the method's time less the library's.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELLIX_BUILD_BENCH=ON
//   cmake --build build-bench -j
//   PELLIX_BUILD_DIR=build-bench node bench/corvia/addon_cost.js
const path = require('node:path');
const { loadAddon } = require('../../test/lib/build');
const { standIn, median, time } = require('./stand_in');

const direct = loadAddon('corvia_bench');

const rate = 16000;
const { dir, model, create, close } = standIn('corvia-bench');
const stt = create('createSpeechToTextPipeline', 'speechToText');
const stream = create('createStreamingSpeechToTextPipeline', 'streamingSpeechToText');
const vad = create('createVadPipeline', 'vad');
const voiceGen = create('createVoiceGenPipeline', 'voiceGen');
const handle = direct.open(path.join(dir, 'cache-direct'), model('speechToText'), model('streamingSpeechToText'), model('vad'));

// One second of speech as an audio object and as bare samples.
const voice = voiceGen.generateVoice({ targetText: 'one second of it',
  audioFormat: { format: 's16', sampleRate: rate, numberOfChannels: 1 } }).Voice;
const samples = new Int16Array(voice.data, 0, rate);
const block = { format: voice.format, numberOfFrames: rate, data: samples.slice().buffer,
  layout: [{ offset: 0, stride: rate * 2 }] };
const { bestSampleCount } = stream.start({ format: 's16', sampleRate: rate });
stream.finish();
const cut = (size) => {
  const pieces = [];
  for (let at = 0; at < rate; at += size) {
    const piece = samples.slice(at, Math.min(rate, at + size));
    pieces.push({ audio: { format: voice.format, numberOfFrames: piece.length, data: piece.buffer,
      layout: [{ offset: 0, stride: piece.byteLength }] } });
  }
  return pieces;
};

// Rounds of n calls each way; microseconds per call (medians).
function rounds(addonCall, directCall, n, seconds) {
  const addon = [];
  const library = [];
  const end = Date.now() + seconds * 1000;
  for (let round = 0; Date.now() < end; round++) {
    const a = time(() => { for (let i = 0; i < n; i++) addonCall(); }) / n;
    const d = directCall(n) / n;
    if (round < 3) continue;
    addon.push(a);
    library.push(d);
  }
  return { a: median(addon), d: median(library) };
}

// A second of speech through the addon and directly, then the same calls on 16
// samples: tinyCalls calls there, calls calls on the second of speech.
function measure(name, addonCall, directCall, tinyAddonCall, tinyDirectCall,
  { calls = 1, tinyCalls = 1, n = 10, seconds = 3 } = {}) {
  const { a, d } = rounds(addonCall, directCall, n, seconds);
  const tiny = rounds(tinyAddonCall, tinyDirectCall, 100, 1);
  const perCall = (tiny.a - tiny.d) / tinyCalls;
  const own = calls * perCall;
  console.log(`${name}:`);
  console.log(`  through the addon:       ${a.toFixed(1)} us per second of speech, real-time factor ${(1e6 / a).toFixed(0)}`);
  console.log(`  library called directly: ${d.toFixed(1)} us per second of speech, real-time factor ${(1e6 / d).toFixed(0)}`);
  console.log(`  difference:              ${(a - d).toFixed(1)} us, ${((100 * (a - d)) / d).toFixed(1)}% of the library's work`);
  console.log(`  the addon's own cost:    ${perCall.toFixed(1)} us per call (16 samples), x${calls} calls = ` +
    `${own.toFixed(1)} us, ${((100 * own) / d).toFixed(1)}% of the library's work on a second`);
}

const tinySamples = samples.slice(0, 16);
const tinyBlock = { format: voice.format, numberOfFrames: 16, data: tinySamples.slice().buffer,
  layout: [{ offset: 0, stride: 32 }] };

measure('SpeechToTextPipelineJs.run, one-second blocks', () => stt.run({ audio: block }),
  (n) => direct.runDirect(handle, samples, rate, n),
  () => stt.run({ audio: tinyBlock }), (n) => direct.runDirect(handle, tinySamples, rate, n));
for (const size of [rate, bestSampleCount]) {
  const pieces = cut(size);
  measure(`StreamingSpeechToTextPipelineJs start, addSamples in pieces of ${size}, finish`, () => {
    stream.start({ format: 's16', sampleRate: rate });
    for (const piece of pieces) stream.addSamples(piece);
    stream.finish();
  }, (n) => direct.streamDirect(handle, samples, rate, size, n), () => {
    stream.start({ format: 's16', sampleRate: rate });
    stream.addSamples({ audio: tinyBlock });
    stream.finish();
  }, (n) => direct.streamDirect(handle, tinySamples, rate, 16, n), { calls: 2 + pieces.length, tinyCalls: 3 });
}
measure('VadPipelineJs.getVadProb16ms, one-second blocks', () => vad.getVadProb16ms({ audio: block }),
  (n) => direct.vadDirect(handle, samples, rate, n),
  () => vad.getVadProb16ms({ audio: tinyBlock }), (n) => direct.vadDirect(handle, tinySamples, rate, n), { n: 50 });
close();
