'use strict';
// The demo's speech path: TtsPipelineJs clones a voice and speaks a sentence on
// the real ggml (with the stand-in engine library), VocaletJs publishes it to the
// virtual microphone, micrecorder records the microphone from another process,
// and SpeechToTextPipelineJs transcribes the recording.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { loadAddon, binPath } = require('../test/lib/build');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function check(what, answer) {
  if (!answer || answer.result === false) throw new Error(`${what}: ${answer && answer.description}`);
  return answer;
}

// A speech model directory for the stand-in qwen engine.
function writeModel(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const write = (name, value) => fs.writeFileSync(path.join(folder, name), JSON.stringify(value));
  write('config.json', { engine: 'qwen', model: 'model.json', codec: 'codec.json', id: 'qwen-demo' });
  write('model.json', { kind: 'speech-model', engine: 'qwen', sampleRate: 24000 });
  write('codec.json', { kind: 'speech-codec', engine: 'qwen', symbolMs: 60 });
  return folder;
}

// 1 s of a reference speaker: 130 Hz with falling harmonics.
function referenceAudio() {
  const rate = 24000;
  const samples = new Float32Array(rate);
  for (let n = 0; n < rate; n++) {
    let value = 0;
    for (let h = 1; h <= 6; h++) value += 0.6 ** (h - 1) * Math.sin((2 * Math.PI * 130 * h * n) / rate);
    samples[n] = 0.06 * value;
  }
  return { format: { format: 'f32', sampleRate: rate, numberOfChannels: 1 }, numberOfFrames: rate,
    data: samples.buffer, layout: [{ offset: 0, stride: samples.byteLength }] };
}

// Plays interleaved float stereo at rate through the microphone, in 10 ms frames
// about 40 ms ahead of the device.
async function publish(mic, samples, rate) {
  const chunk = rate / 100;
  const begin = Date.now();
  for (let sent = 0; sent < samples.length / 2; sent += chunk) {
    while (((sent - 4 * chunk) / rate) * 1000 > Date.now() - begin) await sleep(2);
    const part = samples.slice(sent * 2, (sent + chunk) * 2);
    const frames = part.length / 2;
    check('newFrame', mic.newFrame({ format: { sample_fmt: 'flt', sample_rate: rate, channel_layout: 3 },
      layout: [{ offset: 0, stride: part.byteLength }], nb_samples: frames, data: part.buffer }));
  }
}

// A 16-bit WAV file from micrecorder as an audio object.
function wavAudio(file) {
  const bytes = fs.readFileSync(file);
  const channels = bytes.readUInt16LE(22);
  const sampleRate = bytes.readUInt32LE(24);
  const data = bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.length);
  return { format: { format: 's16', sampleRate, numberOfChannels: channels },
    numberOfFrames: data.byteLength / (2 * channels), data, layout: [{ offset: 0, stride: data.byteLength }] };
}

async function speechDemo(scratch) {
  const corvia = loadAddon('corvia');
  const ggml = new corvia.ggmlJs();
  const { DeviceList } = check('getDeviceList', ggml.getDeviceList());
  console.log(`ggml devices: ${DeviceList.map((d) => `${d.name} (${d.type}, ${d.description})`).join(', ')}`);

  const tts = check('createTtsPipeline', ggml.createTtsPipeline(0, writeModel(path.join(scratch, 'speech-model')))).pipeline;
  const { voice } = check('encodeReference', tts.encodeReference({ audio: referenceAudio(), refText: 'a reference' }));
  console.log(`cloned a ${voice.engine} voice: pitch ${(voice.embedding[1] * 1000).toFixed(0)} Hz, ${voice.T} frames of ${voice.K} codes`);

  const sentence = 'Hello from Pellix.';
  const rate = 48000;
  const spoken = await tts.synthesize({ text: sentence, voice, audioFormat: { format: 'f32', sampleRate: rate, numberOfChannels: 2 } });
  check('synthesize', spoken);
  console.log(`synthesised "${sentence}": ${spoken.durationSec.toFixed(2)} s (progress ${tts.getProgress()})`);
  tts.close();

  const mic = new (loadAddon('vocalet').VocaletJs)();
  check('connectToMicrophone', mic.connectToMicrophone('NordquillMic'));
  check('initMicrophoneInput', mic.initMicrophoneInput({ sample_fmt: 'flt', sample_rate: rate, channel_layout: 3 }));
  const clientsBefore = mic.getNumOfClients().result;
  const wav = path.join(scratch, 'speech.wav');
  const recorder = spawn(binPath('micrecorder'), ['--device', 'NordquillMic', '--seconds', (spoken.durationSec + 0.5).toFixed(2),
    '--wav', wav], { stdio: ['ignore', 'ignore', 'inherit'] });
  const finished = new Promise((resolve, reject) => { recorder.on('error', reject); recorder.on('close', resolve); });
  try {
    for (let waited = 0; mic.getNumOfClients().result <= clientsBefore; waited += 5) {
      if (waited > 10000) throw new Error('micrecorder did not start listening');
      await sleep(5);
    }
    await publish(mic, new Float32Array(spoken.audio.data, 0, spoken.audio.numberOfFrames * 2), rate);
    const status = await finished;
    if (status !== 0) throw new Error(`micrecorder exited with ${status}`);
  } finally {
    recorder.kill();
  }

  const recording = wavAudio(wav);
  console.log(`recorded ${(recording.numberOfFrames / recording.format.sampleRate).toFixed(2)} s from NordquillMic ` +
    `(${recording.format.numberOfChannels} channels, ${recording.format.sampleRate} Hz)`);
  const folder = path.join(scratch, 'speech-to-text');
  fs.mkdirSync(folder);
  const model = path.join(folder, 'speechToText.json');
  fs.writeFileSync(model, JSON.stringify({ pipeline: 'speechToText' }));
  const ai = new corvia.corviaJs();
  check('initialize', ai.initialize(folder));
  check('getDeviceList', ai.getDeviceList());
  const stt = check('createSpeechToTextPipeline', ai.createSpeechToTextPipeline(0, model)).pipeline;
  const heard = check('run', stt.run({ audio: recording }));
  console.log(`heard on the microphone: "${heard.text}"${heard.text === sentence ? '' : ' (DIFFERS)'}`);
  ai.uninitialize();
  if (heard.text !== sentence) throw new Error('the microphone did not carry the sentence');
}

module.exports = { speechDemo };
