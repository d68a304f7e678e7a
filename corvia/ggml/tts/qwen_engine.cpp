/*
 * Creates qwen engines through the shared binding and maps requests and voices onto the library's
 * records. encodeReference keeps both the embedding and the reference codes that the library
 * extracts. synthesize fills in the library defaults first, then the request's text, language,
 * voice or reference audio, and seed.
 */
#include "qwen_engine.h"

namespace ggmlns {

std::unique_ptr<ITtsEngine> QwenEngine::create(const std::string& id, const std::string& modelPath,
                                               const std::string& codecPath, bool useFa,
                                               const std::string& deviceName, std::string& error) {
  const QwenApi* api = nullptr;
  void* context = CreateTtsContext(qwenBinding(), "qt_init failed", modelPath, codecPath, useFa, deviceName, api, error);
  if (context == nullptr) return nullptr;
  return std::unique_ptr<ITtsEngine>(new QwenEngine(api, context, id));
}

bool QwenEngine::encodeReference(const float* samples, int32_t count, const std::string& refText, TtsVoice& voice,
                                 std::string& error) {
  qt_voice_ref block;
  if (!ExtractReference(samples, count, block, "qt_extract_voice_ref", error)) return false;
  TtsVoice cloned;
  cloned.engine = kEngineQwen;
  cloned.model = modelId_;
  cloned.refText = refText;
  // Each part is copied only when the library gave it, so a voice may hold an embedding, codes,
  // both or neither.
  if (block.embedding != nullptr && block.n_embedding > 0) {
    cloned.embedding.assign(block.embedding, block.embedding + block.n_embedding);
  }
  if (block.codes != nullptr && block.T > 0 && block.K > 0) {
    cloned.refCodesK = block.K;
    cloned.refCodesT = block.T;
    // For example, T 50 rows of K 16 copy 800 values.
    cloned.refCodes.assign(block.codes, block.codes + static_cast<size_t>(block.T) * static_cast<size_t>(block.K));
  }
  // Freed only after both copies are made.
  api_->voice_ref_free(&block);
  voice = std::move(cloned);
  return true;
}

bool QwenEngine::synthesize(const TtsSynthParams& request, TtsAudio& audio, std::string& error) {
  ResetProgress();
  qt_tts_params params{};
  api_->tts_default_params(&params);
  params.text = request.text.c_str();
  // An empty language becomes "english"; lang outlives the library call, so params.lang stays
  // valid.
  const std::string lang = request.lang.empty() ? std::string("english") : request.lang;
  params.lang = lang.c_str();
  std::string refText = request.refText;
  if (const TtsVoice* voice = request.voice) {
    if (refText.empty()) refText = voice->refText;
    // An empty embedding is passed as null with a count of 0.
    params.voice_embedding = voice->embedding.empty() ? nullptr : voice->embedding.data();
    params.n_voice_embedding = static_cast<int32_t>(voice->embedding.size());
    // Codes go to the library only when they are present and have rows; otherwise voice_codes
    // keeps its default.
    if (!voice->refCodes.empty() && voice->refCodesT > 0) {
      if (!CodesFit("refCodes", voice->refCodes, voice->refCodesK, voice->refCodesT, error)) return false;
      params.voice_codes = voice->refCodes.data();
      params.voice_codes_T = voice->refCodesT;
      params.voice_codes_K = voice->refCodesK;
    }
  } else if (request.refAudio != nullptr && request.refAudioCount > 0) {
    params.ref_samples = request.refAudio;
    params.n_ref_samples = request.refAudioCount;
  }
  if (!refText.empty()) params.ref_text = refText.c_str();
  params.seed = request.seed;
  return RunSynthesis(params, audio, "qt_synthesize", error);
}

}  // namespace ggmlns
