// StreamingSpeechToTextPipelineJs: text of a stream of audio fed piece by piece,
// over the library's streaming speech-to-text pipeline (also its variant that
// segments the stream with a voice activity pipeline of its own).
#pragma once

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <memory>

#include "SoundHelpers.h"
#include "pipeline_js.h"

class StreamingSpeechToTextPipelineJs : public PipelineClass<StreamingSpeechToTextPipelineJs> {
 public:
  using Interface = neuvex::IStreamingSpeechToTextPipeline;
  static constexpr const char* kName = "StreamingSpeechToTextPipelineJs";
  static constexpr napi_type_tag kObjectTag{0xc41f8b2d6e3a7059ULL, 0x2e6a9d0b5f7c1384ULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::StreamingSpeechToTextPipelineJs;

  static void Init(Napi::Env env, Napi::Object exports);
  explicit StreamingSpeechToTextPipelineJs(const Napi::CallbackInfo& info);
  ~StreamingSpeechToTextPipelineJs() override;

  void Release();

 private:
  Napi::Value Start(const Napi::CallbackInfo& info);
  Napi::Value AddSamples(const Napi::CallbackInfo& info);
  Napi::Value Finish(const Napi::CallbackInfo& info);
  // {"result": true, "description": "", "text", "textRange"} from a text the
  // pipeline answered (copied at once) and its current ranges.
  Napi::Value TextAnswer(Napi::Env env, neuvex::IStreamingSpeechToTextPipeline& pipeline, const char* text);

  bool started_ = false;
  AVSampleFormat streamFormat_ = AV_SAMPLE_FMT_NONE;
  int32_t streamRate_ = 0;
  // Reused by every addSamples call.
  std::unique_ptr<CSoundHelpers::SwrConversion> conversion_;
  std::shared_ptr<neuvex::IStreamingSpeechToTextPipeline> streaming_;
};
