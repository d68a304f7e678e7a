// VadPipelineJs: voice activity per 16 ms of audio, over the library's voice
// activity pipeline. The object owns its pipeline until it is closed or hands it
// over to a speech-to-text pipeline (setVad, createWhisperStreamingPipeline).
#pragma once

#include <memory>

#include "pipeline_js.h"

class VadPipelineJs : public PipelineClass<VadPipelineJs> {
 public:
  using Interface = neuvex::IVadPipeline;
  static constexpr const char* kName = "VadPipelineJs";
  static constexpr napi_type_tag kObjectTag{0x5d1e9a3c7b2f4086ULL, 0x9c4b2e7f1a6d3058ULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::VadPipelineJs;

  static void Init(Napi::Env env, Napi::Object exports);
  explicit VadPipelineJs(const Napi::CallbackInfo& info);

  bool HasPipeline() const { return vad_ != nullptr; }
  // Empties the owning pointer and answers the pipeline, to be handed over.
  std::unique_ptr<neuvex::IVadPipeline> Detach() { return std::move(vad_); }
  // After a hand-over: clears the common field and deletes a pipeline still owned.
  void CloseInternal();
  // close and finalisation.
  void Release() { CloseInternal(); }

 private:
  Napi::Value GetVad16ms(const Napi::CallbackInfo& info);
  Napi::Value GetVadProb16ms(const Napi::CallbackInfo& info);
  Napi::Value Detect(const Napi::CallbackInfo& info, bool withProbabilities);

  std::unique_ptr<neuvex::IVadPipeline> vad_;
};
