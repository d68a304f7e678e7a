// What both engine libraries do behind their C functions: contexts made from a
// model and a codec file on a ggml backend device, voices cloned from reference
// audio, and speech in the tone alphabet shaped by the voice, the seed and the
// speed. qwen_exports.cpp and omnivoice_exports.cpp translate their blocks.
#pragma once

#include <cstdint>
#include <string>

#include "engine_files.h"
#include "ggml/tts/tts_engine_abi.h"
#include "voice_analysis.h"

namespace speechengines {

// Voices arrive as the library's own blocks: a qwen embedding, codes, or both.
struct VoiceInput {
  const float* embedding = nullptr;
  int32_t embeddingLength = 0;
  const int32_t* codes = nullptr;  // T rows of K values; K must be the codec's
  int32_t T = 0;
  int32_t K = 0;
  float rms = -1;  // omnivoice: the reference's level; below 0 when none
};

struct SynthesisInput {
  const char* text = nullptr;
  const char* lang = nullptr;
  int64_t seed = 0;
  float speed = 1.0f;
  bool hasVoice = false;
  VoiceInput voice;
  const float* refSamples = nullptr;
  int32_t refSampleCount = 0;
  int32_t maxChunkChars = 24;
  tts_cancel_callback cancel = nullptr;
  void* cancelData = nullptr;
  tts_progress_callback progress = nullptr;
  void* progressData = nullptr;
};

// The fields both libraries' synthesis blocks share (the voice is the caller's).
template <class Params>
SynthesisInput CommonInput(const Params& params) {
  SynthesisInput input;
  input.text = params.text;
  input.lang = params.lang;
  input.seed = params.seed;
  input.refSamples = params.ref_samples;
  input.refSampleCount = params.n_ref_samples;
  input.maxChunkChars = params.max_chunk_chars;
  input.cancel = params.cancel_callback;
  input.cancelData = params.cancel_data;
  input.progress = params.progress_callback;
  input.progressData = params.progress_data;
  return input;
}

// The library's last error text on this thread ("" when none).
const char* LastError();

// Selects the ggml device of the next Init; null selects ggml's first. Non-zero
// for a name that ggml does not list (the selection is then left as it was).
int SetBackend(EngineKind kind, const char* deviceName);
// A context, or null with the error set.
void* Init(EngineKind kind, const tts_init_params* params);
void Free(void* context);
// 0 with the audio block filled; kTtsStatusCancelled; -1 with the error set.
int Synthesize(void* context, const SynthesisInput& input, tts_audio* audio);
void AudioFree(tts_audio* audio);
// 0 with voice filled; -1 with the error set.
int ExtractVoice(void* context, const float* samples, int count, VoiceProfile& voice);

}  // namespace speechengines
