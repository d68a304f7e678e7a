// What the two speech engines share: the function table of an engine library, its
// one-time binding, and an engine over one context of the library. The qwen and
// omnivoice engines differ only in their blocks and in how a voice is carried.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tts_engine.h"
#include "tts_engine_abi.h"

namespace ggmlns {

// The ten functions of an engine library, in binding order.
template <class Params, class VoiceRef>
struct TtsLibraryApi {
  void (*init_default_params)(tts_init_params*);
  void* (*init)(const tts_init_params*);
  void (*free)(void*);
  int (*set_backend)(const char*);
  void (*tts_default_params)(Params*);
  int (*synthesize)(void*, const Params*, tts_audio*);
  void (*audio_free)(tts_audio*);
  const char* (*last_error)();
  int (*extract_voice_ref)(void*, const float*, int, VoiceRef*);
  void (*voice_ref_free)(VoiceRef*);
};

constexpr int kTtsLibraryFunctionCount = 10;

// The names of one library: base name ("qwen") and function prefix ("qt_").
struct TtsLibraryNames {
  const char* name;
  const char* prefix;
};

// Opens "lib<name>.so" from the ggml directory and looks the ten functions up, in
// binding order, into entries. False with the failure's text.
bool OpenTtsLibrary(const TtsLibraryNames& names, void* (&entries)[kTtsLibraryFunctionCount], std::string& error);

// The process-wide binding of one library: one attempt per process.
template <class Api>
class TtsLibraryBinding {
 public:
  explicit TtsLibraryBinding(TtsLibraryNames names) : names_(names) {}

  const Api* bind(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bound_) return &table_;
    if (attempted_) {
      error = std::string(names_.name) + " engine previously failed to load";
      return nullptr;
    }
    attempted_ = true;
    void* entries[kTtsLibraryFunctionCount] = {};
    if (!OpenTtsLibrary(names_, entries, error)) return nullptr;
    Assign(table_.init_default_params, entries[0]);
    Assign(table_.init, entries[1]);
    Assign(table_.free, entries[2]);
    Assign(table_.set_backend, entries[3]);
    Assign(table_.tts_default_params, entries[4]);
    Assign(table_.synthesize, entries[5]);
    Assign(table_.audio_free, entries[6]);
    Assign(table_.last_error, entries[7]);
    Assign(table_.extract_voice_ref, entries[8]);
    Assign(table_.voice_ref_free, entries[9]);
    bound_ = true;
    return &table_;
  }

  // Held while a backend is selected and an engine context made with it, so that
  // two creations at once cannot swap their devices.
  std::mutex& creationMutex() { return creation_; }

 private:
  template <class Function>
  static void Assign(Function& field, void* entry) {
    field = reinterpret_cast<Function>(entry);
  }

  const TtsLibraryNames names_;
  std::mutex mutex_;
  bool bound_ = false;
  bool attempted_ = false;
  Api table_{};
  std::mutex creation_;
};

// "<step>: " + the library's last error, or "unknown" when it gives none.
std::string LibraryErrorText(const char* (*lastError)(), const char* step);

// Binds the library, selects the backend device (none: the library's default) and
// makes a context for the model and codec files. Null with the failure's text.
template <class Api>
void* CreateTtsContext(TtsLibraryBinding<Api>& binding, const char* initStep, const std::string& modelPath,
                       const std::string& codecPath, bool useFa, const std::string& deviceName, const Api*& api,
                       std::string& error) {
  api = binding.bind(error);
  if (api == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(binding.creationMutex());
  api->set_backend(deviceName.empty() ? nullptr : deviceName.c_str());
  tts_init_params params{};
  api->init_default_params(&params);
  params.model_path = modelPath.c_str();
  params.codec_path = codecPath.c_str();
  params.use_fa = useFa;
  void* context = api->init(&params);
  if (context == nullptr) error = LibraryErrorText(api->last_error, initStep);
  return context;
}

// An engine over one context of a library. Owns the context.
template <class Api>
class TtsLibraryEngine : public ITtsEngine {
 public:
  ~TtsLibraryEngine() override {
    if (api_ != nullptr && context_ != nullptr) api_->free(context_);
    context_ = nullptr;
  }
  TtsLibraryEngine(const TtsLibraryEngine&) = delete;
  TtsLibraryEngine& operator=(const TtsLibraryEngine&) = delete;

  const std::string& modelId() const override { return modelId_; }
  void requestCancel() override { cancel_.store(true, std::memory_order_relaxed); }
  void clearCancel() override {
    cancel_.store(false, std::memory_order_relaxed);
    progress_.store(0.0f, std::memory_order_relaxed);
  }
  float progress() const override { return progress_.load(std::memory_order_relaxed); }

 protected:
  TtsLibraryEngine(const Api* api, void* context, std::string modelId)
      : api_(api), context_(context), modelId_(std::move(modelId)) {}

  // Zero-fills block and extracts a voice reference into it. On failure nothing is
  // left to free.
  template <class VoiceRef>
  bool ExtractReference(const float* samples, int32_t count, VoiceRef& block, const char* step, std::string& error) {
    block = VoiceRef{};
    if (api_->extract_voice_ref(context_, samples, count, &block) != 0) {
      error = LibraryErrorText(api_->last_error, step);
      return false;
    }
    return true;
  }

  // Hands the engine's cancel flag and progress value to the library with the
  // callbacks, runs the synthesis and takes the samples over.
  template <class Params>
  bool RunSynthesis(Params& params, TtsAudio& audio, const char* step, std::string& error) {
    params.cancel_callback = &CancelRequested;
    params.cancel_data = &cancel_;
    params.progress_callback = &StoreProgress;
    params.progress_data = &progress_;
    tts_audio block{};
    const int status = api_->synthesize(context_, &params, &block);
    if (status == kTtsStatusCancelled) {
      error = "cancelled";
      return false;
    }
    if (status != 0) {
      error = LibraryErrorText(api_->last_error, step);
      return false;
    }
    audio.sampleRate = block.sample_rate < 1 ? 24000 : block.sample_rate;
    // A negative count, or a count without samples, is no audio.
    if (block.samples != nullptr && block.n_samples > 0) {
      audio.samples.assign(block.samples, block.samples + block.n_samples);
    } else {
      audio.samples.clear();
    }
    api_->audio_free(&block);
    progress_.store(1.0f, std::memory_order_relaxed);
    return true;
  }

  void ResetProgress() { progress_.store(0.0f, std::memory_order_relaxed); }

  const Api* const api_;
  void* context_;
  const std::string modelId_;

 private:
  static bool CancelRequested(void* data) {
    return static_cast<const std::atomic<bool>*>(data)->load(std::memory_order_relaxed);
  }
  static void StoreProgress(float value, void* data) {
    static_cast<std::atomic<float>*>(data)->store(value, std::memory_order_relaxed);
  }

  std::atomic<bool> cancel_{false};
  std::atomic<float> progress_{0.0f};
};

}  // namespace ggmlns
