// libqwen: the ten functions of the qwen engine library.
#include <cstdlib>
#include <cstring>

#include "speech_engine.h"

// C linkage and default visibility keep these ten names exported exactly as written.
#define QWEN_EXPORT extern "C" __attribute__((visibility("default")))

using speechengines::EngineKind;

namespace {

template <class T>
T* CopyOut(const std::vector<T>& values) {
  // An empty list comes out as a null pointer rather than an empty block; a failed allocation also
  // gives null.
  if (values.empty()) return nullptr;
  T* copy = static_cast<T*>(std::malloc(values.size() * sizeof(T)));
  if (copy != nullptr) std::memcpy(copy, values.data(), values.size() * sizeof(T));
  return copy;
}

}  // namespace

QWEN_EXPORT void qt_init_default_params(tts_init_params* params) {
  if (params == nullptr) return;
  std::memset(params, 0, sizeof *params);
}

QWEN_EXPORT void* qt_init(const tts_init_params* params) { return speechengines::Init(EngineKind::kQwen, params); }

QWEN_EXPORT void qt_free(void* context) { speechengines::Free(context); }

QWEN_EXPORT int qt_set_backend(const char* device) { return speechengines::SetBackend(EngineKind::kQwen, device); }

QWEN_EXPORT void qt_tts_default_params(qt_tts_params* params) {
  if (params == nullptr) return;
  std::memset(params, 0, sizeof *params);
  params->max_chunk_chars = 24;
  // "auto" is passed through as a language name. A model that lists languages refuses any name not
  // in its list, this one included.
  params->lang = "auto";
  params->temperature = 0.9f;
  params->top_k = 50;
  params->top_p = 1.0f;
  params->repetition_penalty = 1.05f;
}

QWEN_EXPORT int qt_synthesize(void* context, const qt_tts_params* params, tts_audio* audio) {
  if (params == nullptr) return speechengines::Synthesize(context, {}, audio);
  speechengines::SynthesisInput input = speechengines::CommonInput(*params);
  // Either an embedding or codes counts as a voice; for qwen, ReadVoice still demands an embedding
  // of the model's size.
  input.hasVoice = params->voice_embedding != nullptr || params->voice_codes != nullptr;
  input.voice.embedding = params->voice_embedding;
  input.voice.embeddingLength = params->n_voice_embedding;
  input.voice.codes = params->voice_codes;
  // T and K are zeroed when there are no codes, so stray counts beside a null pointer do not trip
  // the frames-without-codes check.
  input.voice.T = params->voice_codes != nullptr ? params->voice_codes_T : 0;
  input.voice.K = params->voice_codes != nullptr ? params->voice_codes_K : 0;
  return speechengines::Synthesize(context, input, audio);
}

QWEN_EXPORT void qt_audio_free(tts_audio* audio) { speechengines::AudioFree(audio); }

QWEN_EXPORT const char* qt_last_error() { return speechengines::LastError(); }

QWEN_EXPORT int qt_extract_voice_ref(void* context, const float* samples, int count, qt_voice_ref* ref) {
  speechengines::VoiceProfile voice;
  if (ref == nullptr) return -1;
  if (speechengines::ExtractVoice(context, samples, count, voice) != 0) return -1;
  // Each list is copied into a malloc block, which qt_voice_ref_free releases.
  ref->embedding = CopyOut(voice.embedding);
  ref->n_embedding = static_cast<int32_t>(voice.embedding.size());
  ref->codes = CopyOut(voice.codes);
  ref->T = voice.T;
  ref->K = voice.K;
  return 0;
}

QWEN_EXPORT void qt_voice_ref_free(qt_voice_ref* ref) {
  if (ref == nullptr) return;
  // Freeing a null pointer does nothing, so a ref whose lists were empty can be freed as well.
  std::free(ref->embedding);
  std::free(ref->codes);
  ref->embedding = nullptr;
  ref->codes = nullptr;
}
