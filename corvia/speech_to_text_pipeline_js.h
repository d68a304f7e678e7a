// SpeechToTextPipelineJs: the text of a block of audio with the time of each
// range of characters, over the library's speech-to-text pipeline. It may be
// given a voice activity pipeline, which it hands to the library.
#pragma once

#include <memory>

#include "SoundHelpers.h"
#include "pipeline_js.h"

class SpeechToTextPipelineJs : public PipelineClass<SpeechToTextPipelineJs> {
 public:
  using Interface = neuvex::ISpeechToTextPipeline;
  static constexpr const char* kName = "SpeechToTextPipelineJs";
  static constexpr napi_type_tag kObjectTag{0x7b3e1a9d5c2f6084ULL, 0x48d0c6e2a91f7b35ULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::SpeechToTextPipelineJs;

  static void Init(Napi::Env env, Napi::Object exports);
  explicit SpeechToTextPipelineJs(const Napi::CallbackInfo& info);
  ~SpeechToTextPipelineJs() override;

  void Release();

 private:
  Napi::Value SetVad(const Napi::CallbackInfo& info);
  Napi::Value Run(const Napi::CallbackInfo& info);

  std::shared_ptr<neuvex::ISpeechToTextPipeline> speechToText_;
  // Reused by run from call to call.
  std::unique_ptr<CSoundHelpers::SwrConversion> conversion_;
};
