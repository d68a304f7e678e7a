// OcrPipelineJs: finds and reads text in video frames (runOcr), follows given
// texts in later frames (setTextTargets, runTrack) and follows them while
// looking for new text (runTrackAndDetect), over the library's text
// recognition pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline_js.h"
#include "vision_input.h"

class OcrPipelineJs : public PipelineClass<OcrPipelineJs> {
 public:
  using Interface = neuvex::IOcrPipeline;
  static constexpr const char* kName = "OcrPipelineJs";
  static constexpr napi_type_tag kObjectTag{0xa0d3c58e21f7b649ULL, 0x4c9e16b7f30a58d2ULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::OcrPipelineJs;
  // Most texts taken from one getText: a count above is not believed.
  static constexpr int32_t kMaxTexts = 1 << 16;
  // Records after the target records, filled with a pattern and checked after
  // the library wrote the targets: a library that writes more records than the
  // targets it was given is caught instead of writing into other memory.
  static constexpr size_t kGuardRecords = 16;

  static void Init(Napi::Env env, Napi::Object exports);
  explicit OcrPipelineJs(const Napi::CallbackInfo& info);

  void Release();

 private:
  // One text, copied out of the library's record.
  struct TextEntry {
    float numbers[7];  // x, y, xDirX, xDirY, yDirX, yDirY, probability
    std::string text;
  };

  Napi::Value RunOcr(const Napi::CallbackInfo& info);
  Napi::Value SetTextTargets(const Napi::CallbackInfo& info);
  Napi::Value RunTrack(const Napi::CallbackInfo& info);
  Napi::Value RunTrackAndDetect(const Napi::CallbackInfo& info);

  // Appends the texts the last run found (getText twice) to entries.
  static bool FetchTexts(neuvex::IOcrPipeline& pipeline, std::vector<TextEntry>& entries, std::string& error);
  // Hands run targetCount_ zero-filled records (null when there are none),
  // followed by the guard, and appends the records it wrote to entries. False
  // with error (step + the library's text) when run fails or wrote into the guard.
  bool TrackTargets(neuvex::IOcrPipeline& pipeline, const char* step,
                    const std::function<int32_t(neuvex::OcrResult*)>& run, std::vector<TextEntry>& entries,
                    std::string& error) const;
  static TextEntry Copy(const neuvex::OcrResult& record);
  // {"ocrResult": [...], "result": true, "description": ""}
  static Napi::Object Answer(Napi::Env env, const std::vector<TextEntry>& entries);

  std::shared_ptr<neuvex::IOcrPipeline> ocr_;
  SwsConversion inputConversion_;
  uint64_t targetCount_ = 0;
};
