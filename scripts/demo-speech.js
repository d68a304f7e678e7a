'use strict';
// The demo's speech path: TtsPipelineJs clones a voice and speaks a sentence on
// the real ggml (with the stand-in engine library), VocaletJs publishes it to the
// virtual microphone, micrecorder records the microphone from another process,
// and SpeechToTextPipelineJs transcribes the recording.
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon, binPath } = require('../test/lib/build');
const { AHEAD, startRecorder, untilListening, untilHeard, silenceLeftOut } = require('../tools/micrecorder/recording');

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

// The sentence as the microphone carries it: interleaved stereo in whole steps of
// 1/32768, which the device's 16-bit samples hold exactly, with no frame entirely
// silent (a silent one is nudged to the smallest step, far below what is heard as
// sound). The device plays silence only when it runs dry, and the recorder, which
// leaves silence out, then records the sentence all the same.
function microphoneSamples(spoken) {
  const samples = new Float32Array(spoken.audio.data, 0, spoken.audio.numberOfFrames * 2);
  const pcm = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) pcm[i] = Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32768)));
  for (let i = 0; i < pcm.length; i += 2) if (pcm[i] === 0 && pcm[i + 1] === 0) pcm[i] = pcm[i + 1] = 1;
  return pcm;
}

// Plays 16-bit stereo at rate through the microphone (as float), in 10 ms frames, as
// the device plays it: a frame goes once the recorder has heard all but AHEAD frames
// of what went before. 20 ms of silence follow: the device plays whole periods of
// 10 ms, and the sentence's last part of one is played with the silence after it.
async function publish(mic, pcm, rate, recorder) {
  const chunk = rate / 100;
  const frames = pcm.length / 2;
  const silence = 2 * chunk;
  const send = async (part, ahead) => {
    await untilHeard(recorder, sent, ahead, 'sentence');
    if (recorder.ended()) return;
    check('newFrame', mic.newFrame({ format: { sample_fmt: 'flt', sample_rate: rate, channel_layout: 3 },
      layout: [{ offset: 0, stride: part.byteLength }], nb_samples: part.length / 2, data: part.buffer }));
  };
  let sent = 0;
  for (; sent < frames; sent += chunk) {
    const part = new Float32Array(Math.min(chunk, frames - sent) * 2);
    for (let i = 0; i < part.length; i++) part[i] = pcm[sent * 2 + i] / 32768;
    await send(part, AHEAD);
  }
  sent = frames;
  await send(new Float32Array(silence * 2), AHEAD - silence);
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
  const pcm = microphoneSamples(spoken);
  const wav = path.join(scratch, 'speech.wav');
  // The recorder keeps the sentence's frames from its first sound on, leaving silence out.
  const recorder = startRecorder(binPath('micrecorder'), pcm.length / 2, { wav });
  let report;
  try {
    await untilListening(mic, clientsBefore);
    await publish(mic, pcm, rate, recorder);
    const { status, report: text } = await recorder.finished;
    report = text;
    if (status !== 0) throw new Error(`micrecorder exited with ${status}: ${text.trim()}`);
  } finally {
    recorder.kill();
  }

  const recording = wavAudio(wav);
  console.log(`recorded ${(recording.numberOfFrames / recording.format.sampleRate).toFixed(2)} s from NordquillMic ` +
    `(${recording.format.numberOfChannels} channels, ${recording.format.sampleRate} Hz)`);
  // The device plays silence only when it ran dry: the publisher got no processor in time.
  const dry = silenceLeftOut(report);
  if (dry > 0) {
    console.log(`the device ran dry: ${(dry / rate * 1000).toFixed(0)} ms of silence played within the ` +
      'sentence (left out of the recording)');
  }
  const exact = Buffer.from(recording.data).equals(Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength));
  console.log(`the recording is ${exact ? 'exactly the sound published' : 'NOT the sound published'}`);
  if (!exact) throw new Error('the microphone did not carry the sound exactly');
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
