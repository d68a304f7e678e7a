// FaceEncodingContextJs: audio encoded by a lip-sync pipeline and held apart
// from it (createEncodingContext of LipSyncPipelineJs), for processBatch16 and
// processBatchLatents. A context is a further owner of the pipeline that made
// it; its handle is released through that pipeline when it is closed or
// collected.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>

#include "addon_data.h"
#include "napi_tags.h"
#include "neuvex_interface.h"

class FaceEncodingContextJs : public Napi::ObjectWrap<FaceEncodingContextJs> {
 public:
  static constexpr const char* kName = "FaceEncodingContextJs";
  static constexpr napi_type_tag kObjectTag{0x5d28b7e1c40a9f33ULL, 0x07f6e3a9c21b8d54ULL};

  // What createEncodingContext hands to the constructor inside a tagged External.
  // The constructor moves everything out; whatever is still in it afterwards
  // (the object was not made) is released by its maker.
  struct HandOver {
    std::shared_ptr<neuvex::ILipSyncPipeline> pipeline;
    neuvex::EncodingContext context = nullptr;
    int32_t validFrameCount = 0;
    // Releases a context still held.
    ~HandOver();
  };

  static void Init(Napi::Env env, Napi::Object exports);
  // A new context object holding what handOver holds.
  static Napi::Object New(Napi::Env env, HandOver& handOver);
  // The object behind value when it is a FaceEncodingContextJs made by this
  // addon; null for anything else.
  static FaceEncodingContextJs* FromValue(const Napi::Value& value);

  explicit FaceEncodingContextJs(const Napi::CallbackInfo& info);
  ~FaceEncodingContextJs() override;

  // The library's context, null for an empty or closed context.
  neuvex::EncodingContext Handle() const { return context_; }
  // The pipeline that made it, empty for an empty or closed context.
  const std::shared_ptr<neuvex::ILipSyncPipeline>& Pipeline() const { return pipeline_; }

 private:
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value GetValidFrameCount(const Napi::CallbackInfo& info);
  // Releases the handle through its pipeline and drops the pipeline.
  void Release();

  std::shared_ptr<neuvex::ILipSyncPipeline> pipeline_;
  neuvex::EncodingContext context_ = nullptr;
  int32_t validFrameCount_ = 0;
};

namespace neuvex {
template <>
struct ExternalTag<FaceEncodingContextJs::HandOver> {
  static constexpr napi_type_tag value{0xc3a95e071d4b28f6ULL, 0x62e0b8d4f17a3c95ULL};
};
}  // namespace neuvex
