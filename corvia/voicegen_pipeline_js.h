// VoiceGenPipelineJs: speech in a reference voice, over the library's voice
// generation pipeline, which takes and gives 16-bit mono samples at 24000 Hz.
#pragma once

#include <memory>

#include "pipeline_js.h"

class VoiceGenPipelineJs : public PipelineClass<VoiceGenPipelineJs> {
 public:
  using Interface = neuvex::IVoiceGenPipeline;
  static constexpr const char* kName = "VoiceGenPipelineJs";
  static constexpr napi_type_tag kObjectTag{0x2a7c5e1f9b3d4068ULL, 0xe3b91d5a7c0f2846ULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::VoiceGenPipelineJs;
  // The pipeline's own rate.
  static constexpr int kRate = 24000;
  // Longest voice taken from the library (it sizes a buffer before the samples are
  // there): one hour.
  static constexpr double kMaxSeconds = 3600;

  static void Init(Napi::Env env, Napi::Object exports);
  explicit VoiceGenPipelineJs(const Napi::CallbackInfo& info);

  void Release();

 private:
  Napi::Value SetReferenceVoice(const Napi::CallbackInfo& info);
  Napi::Value GenerateVoice(const Napi::CallbackInfo& info);

  std::shared_ptr<neuvex::IVoiceGenPipeline> voiceGen_;
};
