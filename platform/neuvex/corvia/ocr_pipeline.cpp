// Text recognition pipeline.
#include "corvia/pipelines.h"

namespace neuvex::standin {

namespace {

class OcrPipeline final : public PipelineBase<IOcrPipeline> {
 public:
  using PipelineBase::PipelineBase;

  int32_t runOcr(const ImageFormat*, const uint8_t*) override { return NotAvailable("runOcr"); }
  int32_t getText(OcrResult*, int32_t* count) override {
    if (count != nullptr) *count = 0;
    return NotAvailable("getText");
  }
  int32_t setTextTargets(const OcrResult*, uint64_t) override { return NotAvailable("setTextTargets"); }
  int32_t runTrack(const ImageFormat*, const uint8_t*, OcrResult*) override { return NotAvailable("runTrack"); }
  int32_t runTrackAndDetect(const ImageFormat*, const uint8_t*, OcrResult*, const TextBounds*, int32_t) override {
    return NotAvailable("runTrackAndDetect");
  }
};

}  // namespace

std::unique_ptr<IOcrPipeline> CreateOcrPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<OcrPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
