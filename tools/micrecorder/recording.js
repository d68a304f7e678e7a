'use strict';
// Recording the virtual microphone with micrecorder while a VocaletJs publishes to it,
// as the demo's tone and speech steps do: the recorder keeps a number of frames of
// sound from the first sound on, leaving silence out, and the publisher keeps pace
// with what the recorder has heard.
const { spawn } = require('node:child_process');

// How far a publisher may go ahead of what the recorder has heard: three quarters of
// the microphone's ring of 4096 frames, so that a 10 ms frame published (480 more)
// never overwrites one the device has not played yet.
const AHEAD = 3072;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts micrecorder (the program at binary) on "NordquillMic" for frames frames of
// sound, into wav when given. heard() is how many it has kept so far, ended() whether
// it has ended; finished resolves with its status and report.
function startRecorder(binary, frames, { wav, timeoutSeconds } = {}) {
  const args = ['--device', 'NordquillMic', '--skip-silence', '--frames', String(frames), '--progress',
    '--timeout', String(timeoutSeconds ?? frames / 48000 + 120)];
  if (wav) args.push('--wav', wav);
  const recorder = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let heard = 0;
  let ended = false;
  let report = '';
  recorder.stdout.on('data', (d) => { report += d; });
  recorder.stderr.on('data', (d) => {
    for (const line of String(d).split('\n')) {
      const progress = /^progress (\d+)$/.exec(line);
      if (progress) heard = Number(progress[1]);
      else if (line) console.error(line);
    }
  });
  const finished = new Promise((resolve, reject) => {
    recorder.on('error', reject);
    recorder.on('close', (status) => { ended = true; resolve({ status, report }); });
  });
  return { heard: () => heard, ended: () => ended, finished, kill: () => recorder.kill() };
}

// Waits until the microphone has more clients than before: the recorder listens.
async function untilListening(mic, clientsBefore) {
  for (let waited = 0; mic.getNumOfClients().result <= clientsBefore; waited += 5) {
    if (waited > 10000) throw new Error('micrecorder did not start listening');
    await sleep(5);
  }
}

// Waits until the recorder has heard all but ahead of the sent frames (or has ended);
// what waits is the sound, named in the error of a device that plays nothing for 60 s.
async function untilHeard(recorder, sent, ahead, what) {
  for (let waited = 0; sent - recorder.heard() > ahead && !recorder.ended(); waited += 2) {
    if (waited > 60000) throw new Error(`the device played nothing of the ${what} for 60 s`);
    await sleep(2);
  }
}

// The silent frames the recorder left out between sounds, from its report (0 if none).
function silenceLeftOut(report) {
  const within = /^left out (\d+) silent frames between/m.exec(report);
  return within ? Number(within[1]) : 0;
}

module.exports = { AHEAD, startRecorder, untilListening, untilHeard, silenceLeftOut };
