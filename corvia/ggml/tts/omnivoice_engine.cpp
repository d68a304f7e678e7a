/*
 * Creates omnivoice engines through the shared binding and maps requests and voices onto the
 * library's records. encodeReference copies the library's codes into a TtsVoice and then frees the
 * library's block. synthesize starts from the library's default parameters and overwrites only the
 * fields the request sets.
 */
#include "omnivoice_engine.h"

namespace ggmlns {

std::unique_ptr<ITtsEngine> OmniVoiceEngine::create(const std::string& id, const std::string& modelPath,
                                                    const std::string& codecPath, bool useFa,
                                                    const std::string& deviceName, std::string& error) {
  const OmniVoiceApi* api = nullptr;
  void* context =
      CreateTtsContext(omniVoiceBinding(), "ov_init failed", modelPath, codecPath, useFa, deviceName, api, error);
  if (context == nullptr) return nullptr;
  // The engine takes the context together with the table it was created through.
  return std::unique_ptr<ITtsEngine>(new OmniVoiceEngine(api, context, id));
}

bool OmniVoiceEngine::encodeReference(const float* samples, int32_t count, const std::string& refText,
                                      TtsVoice& voice, std::string& error) {
  ov_voice_ref block;
  if (!ExtractReference(samples, count, block, "ov_extract_voice_ref", error)) return false;
  TtsVoice cloned;
  cloned.engine = kEngineOmniVoice;
  cloned.model = modelId_;
  cloned.refText = refText;
  cloned.refRms = block.rms;
  // Codes are copied only when there is a pointer and both sizes are positive: T 100 and K 8 copy
  // 800 values; otherwise the voice keeps no codes and sizes of 0.
  if (block.codes != nullptr && block.T > 0 && block.K > 0) {
    cloned.codesK = block.K;
    cloned.codesT = block.T;
    cloned.codes.assign(block.codes, block.codes + static_cast<size_t>(block.T) * static_cast<size_t>(block.K));
  }
  // Freed after the copy, which leaves the voice owning everything it holds.
  api_->voice_ref_free(&block);
  voice = std::move(cloned);
  return true;
}

bool OmniVoiceEngine::synthesize(const TtsSynthParams& request, TtsAudio& audio, std::string& error) {
  ResetProgress();
  ov_tts_params params{};
  api_->tts_default_params(&params);
  params.text = request.text.c_str();
  params.lang = request.lang.c_str();
  params.speed = request.speed;
  params.seed = request.seed;
  // This local copy keeps the ref_text pointer valid until RunSynthesis returns.
  std::string refText = request.refText;
  if (const TtsVoice* voice = request.voice) {
    if (refText.empty()) refText = voice->refText;
    // A voice with no codes passes, since 0 values fit 0 rows of 0.
    if (!CodesFit("codes", voice->codes, voice->codesK, voice->codesT, error)) return false;
    params.voice_codes = voice->codes.empty() ? nullptr : voice->codes.data();
    params.voice_codes_T = voice->codesT;
    params.voice_codes_K = voice->codesK;
    params.voice_ref_rms = voice->refRms;
  } else if (request.refAudio != nullptr && request.refAudioCount > 0) {
    params.ref_samples = request.refAudio;
    params.n_ref_samples = request.refAudioCount;
  }
  if (!refText.empty()) params.ref_text = refText.c_str();
  return RunSynthesis(params, audio, "ov_synthesize", error);
}

}  // namespace ggmlns
