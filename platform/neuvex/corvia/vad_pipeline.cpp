// Voice activity detection pipeline.
#include "corvia/pipelines.h"

namespace neuvex::standin {

namespace {

class VadPipeline final : public PipelineBase<IVadPipeline> {
 public:
  using PipelineBase::PipelineBase;

  int32_t getVad16ms(const AudioFormat*, const int16_t*, uint8_t*, uint32_t) override {
    return NotAvailable("getVad16ms");
  }
  int32_t getVadProb16ms(const AudioFormat*, const int16_t*, uint8_t*, float*, uint32_t) override {
    return NotAvailable("getVadProb16ms");
  }
};

}  // namespace

std::unique_ptr<IVadPipeline> CreateVadPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<VadPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
