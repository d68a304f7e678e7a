// TrackerPipelineJs: the desktop application marks a rectangle in one video
// frame (startTracking) and then asks, frame by frame, where that object is now
// (track), over the library's object tracker.
#pragma once

#include <memory>

#include "pipeline_js.h"
#include "vision_input.h"

class TrackerPipelineJs : public PipelineClass<TrackerPipelineJs> {
 public:
  using Interface = neuvex::ITrackerPipeline;
  static constexpr const char* kName = "TrackerPipelineJs";
  static constexpr napi_type_tag kObjectTag{0x1f84d6a2e9c35b07ULL, 0xb3705e1c8a94d26fULL};
  static constexpr Napi::FunctionReference AddonData::*kSlot = &AddonData::TrackerPipelineJs;

  static void Init(Napi::Env env, Napi::Object exports);
  explicit TrackerPipelineJs(const Napi::CallbackInfo& info);

  void Release();

 private:
  Napi::Value StartTracking(const Napi::CallbackInfo& info);
  Napi::Value Track(const Napi::CallbackInfo& info);

  std::shared_ptr<neuvex::ITrackerPipeline> tracker_;
  SwsConversion inputConversion_;
};
