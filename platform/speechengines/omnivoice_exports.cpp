// libomnivoice: the ten functions of the omnivoice engine library.
#include <cstdlib>
#include <cstring>

#include "speech_engine.h"

// C linkage and default visibility keep the ten entry points exported under these exact names,
// even when the library hides symbols by default.
#define OMNIVOICE_EXPORT extern "C" __attribute__((visibility("default")))

using speechengines::EngineKind;

OMNIVOICE_EXPORT void ov_init_default_params(tts_init_params* params) {
  if (params == nullptr) return;
  std::memset(params, 0, sizeof *params);
}

OMNIVOICE_EXPORT void* ov_init(const tts_init_params* params) {
  return speechengines::Init(EngineKind::kOmniVoice, params);
}

OMNIVOICE_EXPORT void ov_free(void* context) { speechengines::Free(context); }

OMNIVOICE_EXPORT int ov_set_backend(const char* device) {
  return speechengines::SetBackend(EngineKind::kOmniVoice, device);
}

OMNIVOICE_EXPORT void ov_tts_default_params(ov_tts_params* params) {
  if (params == nullptr) return;
  std::memset(params, 0, sizeof *params);
  params->max_chunk_chars = 24;
  params->lang = "";
  params->guidance = 2.0f;
  params->n_steps = 16;
  params->speed = 1.0f;
  // A negative rms, together with null codes and zero frames, is what ov_synthesize takes as no
  // voice given.
  params->voice_ref_rms = -1.0f;
}

OMNIVOICE_EXPORT int ov_synthesize(void* context, const ov_tts_params* params, tts_audio* audio) {
  if (params == nullptr) return speechengines::Synthesize(context, {}, audio);
  speechengines::SynthesisInput input = speechengines::CommonInput(*params);
  input.speed = params->speed;
  // Any one of codes, a non-zero frame count or a non-negative rms counts as a voice. With the
  // defaults above, the model's own voice is used, or one cloned from reference audio.
  input.hasVoice = params->voice_codes != nullptr || params->voice_codes_T != 0 || params->voice_ref_rms >= 0;
  input.voice.codes = params->voice_codes;
  input.voice.T = params->voice_codes_T;
  input.voice.K = params->voice_codes_K;
  input.voice.rms = params->voice_ref_rms;
  return speechengines::Synthesize(context, input, audio);
}

OMNIVOICE_EXPORT void ov_audio_free(tts_audio* audio) { speechengines::AudioFree(audio); }

OMNIVOICE_EXPORT const char* ov_last_error() { return speechengines::LastError(); }

OMNIVOICE_EXPORT int ov_extract_voice_ref(void* context, const float* samples, int count, ov_voice_ref* ref) {
  speechengines::VoiceProfile voice;
  if (ref == nullptr) return -1;
  if (speechengines::ExtractVoice(context, samples, count, voice) != 0) return -1;
  // The extra byte keeps the size above zero, so a voice with no codes still gets a block and is
  // not mistaken for an allocation failure.
  ref->codes = static_cast<int32_t*>(std::malloc(voice.codes.size() * sizeof(int32_t) + 1));
  if (ref->codes == nullptr) return -1;
  std::memcpy(ref->codes, voice.codes.data(), voice.codes.size() * sizeof(int32_t));
  ref->T = voice.T;
  ref->K = voice.K;
  ref->rms = voice.rms;
  return 0;
}

OMNIVOICE_EXPORT void ov_voice_ref_free(ov_voice_ref* ref) {
  if (ref == nullptr) return;
  // Only the codes block belongs to the caller's ref; T, K and rms are left as they were.
  std::free(ref->codes);
  ref->codes = nullptr;
}
