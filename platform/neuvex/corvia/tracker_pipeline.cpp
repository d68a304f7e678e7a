// Object tracker pipeline.
#include "corvia/pipelines.h"

namespace neuvex::standin {

namespace {

class TrackerPipeline final : public PipelineBase<ITrackerPipeline> {
 public:
  using PipelineBase::PipelineBase;

  int32_t startTracking(const ImageFormat*, const uint8_t*, int32_t, int32_t, int32_t, int32_t) override {
    return NotAvailable("startTracking");
  }
  int32_t track(const ImageFormat*, const uint8_t*, TrackResult*) override { return NotAvailable("track"); }
};

}  // namespace

std::unique_ptr<ITrackerPipeline> CreateTrackerPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<TrackerPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
