// A speech engine library called directly through its C functions, with no addon
// around it: the baseline of the synthesis benchmarks.
#pragma once

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml/tts/tts_engine_abi.h"

namespace tts_bench {

// A voice-like reference: a pitch with falling harmonics, mono at 24000 Hz.
inline std::vector<float> Speaker(double pitch, double seconds = 1.0) {
  // The sample count is seconds times 24,000, truncated; the default one second gives 24,000
  // samples.
  std::vector<float> samples(static_cast<size_t>(seconds * 24000));
  for (size_t n = 0; n < samples.size(); ++n) {
    double value = 0;
    // Six harmonics of the pitch, the h-th weighted by 0.6^(h-1): 1, 0.6, 0.36 and so on, summing
    // to about 2.38.
    for (int h = 1; h <= 6; ++h) value += std::pow(0.6, h - 1) * std::sin(2 * M_PI * pitch * h * n / 24000.0);
    // With a peak weight sum of about 2.38, scaling by 0.05 keeps every sample within about ±0.12.
    samples[n] = static_cast<float>(0.05 * value);
  }
  return samples;
}

// A sentence of about seconds of speech at the stand-ins' default pace.
inline std::string Sentence(double seconds) {
  const std::string words = "the quick brown fox jumps over the lazy dog ";
  std::string text;
  while (text.size() < seconds * 10) text += words;
  // Whole copies of the 44-character phrase are added until there are at least ten characters per
  // second, then the text is cut to length: 10 seconds gives three copies, 132 characters, cut to
  // 100.
  return text.substr(0, static_cast<size_t>(seconds * 10));
}

// One context of a library, with a voice cloned from a reference.
template <class Params, class VoiceRef>
class DirectEngine {
 public:
  DirectEngine(const std::string& library, const char* prefix, const std::string& model, const std::string& codec,
               const std::vector<float>& reference) {
    // RTLD_NOW resolves every symbol at load, so a library with unresolved dependencies fails here
    // rather than during a call.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    // Each lookup joins prefix and name, so "qt_" and "init" give "qt_init", and casts the result
    // to the member pointer's own type; an absent symbol throws.
    auto find = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, (std::string(prefix) + name).c_str()));
      if (function == nullptr) throw std::runtime_error(std::string("missing ") + prefix + name);
    };
    find(initDefaults_, "init_default_params");
    find(init_, "init");
    find(free_, "free");
    find(defaults_, "tts_default_params");
    find(synthesize_, "synthesize");
    find(audioFree_, "audio_free");
    find(lastError_, "last_error");
    find(extract_, "extract_voice_ref");
    find(voiceFree_, "voice_ref_free");
    // The library fills its defaults into zeroed parameters before the two paths are set; the
    // paths point into the caller's strings.
    tts_init_params params{};
    initDefaults_(&params);
    params.model_path = model.c_str();
    params.codec_path = codec.c_str();
    context_ = init_(&params);
    if (context_ == nullptr) throw std::runtime_error(lastError_());
    if (extract_(context_, reference.data(), static_cast<int>(reference.size()), &voice_) != 0) {
      throw std::runtime_error(lastError_());
    }
  }
  // Runs only after a constructor that completed, so both the voice and the context exist.
  ~DirectEngine() {
    voiceFree_(&voice_);
    free_(context_);
  }

  // Speaks text in the cloned voice; seconds of audio made.
  double Speak(const std::string& text, int64_t seed) {
    // Fresh defaults on each call, so settings never carry over between calls.
    Params params;
    defaults_(&params);
    params.text = text.c_str();
    params.lang = "english";
    params.seed = seed;
    // Captureless lambdas convert to plain function pointers: synthesis is never cancelled and
    // progress is ignored.
    params.cancel_callback = [](void*) { return false; };
    params.progress_callback = [](float, void*) {};
    // The overload follows Params: the qt voice sets an embedding and codes, the ov voice sets
    // codes and an RMS level.
    SetVoice(params);
    tts_audio audio{};
    if (synthesize_(context_, &params, &audio) != 0) throw std::runtime_error(lastError_());
    // For example, 240,000 samples at 24,000 Hz make 10 seconds; only this duration outlives the
    // freed audio.
    const double seconds = static_cast<double>(audio.n_samples) / audio.sample_rate;
    audioFree_(&audio);
    return seconds;
  }

 private:
  void SetVoice(qt_tts_params& params) const {
    params.voice_embedding = voice_.embedding;
    params.n_voice_embedding = voice_.n_embedding;
    params.voice_codes = voice_.codes;
    params.voice_codes_T = voice_.T;
    params.voice_codes_K = voice_.K;
  }
  void SetVoice(ov_tts_params& params) const {
    params.voice_codes = voice_.codes;
    params.voice_codes_T = voice_.T;
    params.voice_codes_K = voice_.K;
    params.voice_ref_rms = voice_.rms;
  }

  void (*initDefaults_)(tts_init_params*) = nullptr;
  void* (*init_)(const tts_init_params*) = nullptr;
  void (*free_)(void*) = nullptr;
  void (*defaults_)(Params*) = nullptr;
  int (*synthesize_)(void*, const Params*, tts_audio*) = nullptr;
  void (*audioFree_)(tts_audio*) = nullptr;
  const char* (*lastError_)() = nullptr;
  int (*extract_)(void*, const float*, int, VoiceRef*) = nullptr;
  void (*voiceFree_)(VoiceRef*) = nullptr;
  void* context_ = nullptr;
  VoiceRef voice_{};
};

using DirectQwen = DirectEngine<qt_tts_params, qt_voice_ref>;
using DirectOmniVoice = DirectEngine<ov_tts_params, ov_voice_ref>;

}  // namespace tts_bench
