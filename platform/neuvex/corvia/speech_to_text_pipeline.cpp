// Speech-to-text pipeline.
#include "corvia/pipelines.h"

namespace neuvex::standin {

namespace {

class SpeechToTextPipeline final : public PipelineBase<ISpeechToTextPipeline> {
 public:
  using PipelineBase::PipelineBase;

  // The voice activity pipeline is ours whatever we answer; a later one replaces
  // an earlier one.
  int32_t setVad(IVadPipeline* vad) override {
    std::unique_ptr<IVadPipeline> taken(vad);
    if (!taken) return Fail("No voice activity pipeline given");
    if (FailsByModel("setVad")) return -1;
    vad_ = std::move(taken);
    return 0;
  }
  int32_t run(const AudioFormat*, const void*, int32_t*, int32_t*) override { return NotAvailable("run"); }
  int32_t getText(char*, TextRange*) override { return NotAvailable("getText"); }

 private:
  std::unique_ptr<IVadPipeline> vad_;
};

}  // namespace

std::unique_ptr<ISpeechToTextPipeline> CreateSpeechToTextPipeline(PipelineSetup setup, std::string&) {
  return std::make_unique<SpeechToTextPipeline>(std::move(setup));
}

}  // namespace neuvex::standin
