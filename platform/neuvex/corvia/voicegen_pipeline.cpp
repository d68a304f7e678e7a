// Voice generation pipeline.
#include "corvia/pipelines.h"

namespace neuvex::standin {

namespace {

class VoiceGenPipeline final : public PipelineBase<IVoiceGenPipeline> {
 public:
  using PipelineBase::PipelineBase;

  int32_t setReferenceVoice(const AudioFormat*, const int16_t*, const char*) override {
    return NotAvailable("setReferenceVoice");
  }
  int32_t generateVoice(const char*, double*) override { return NotAvailable("generateVoice"); }
  int32_t getOutput(AudioFormat*, int16_t*) override { return NotAvailable("getOutput"); }
};

}  // namespace

std::unique_ptr<IVoiceGenPipeline> CreateVoiceGenPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<VoiceGenPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
