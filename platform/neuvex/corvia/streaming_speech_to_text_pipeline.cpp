// Streaming speech-to-text pipeline, optionally with a voice activity pipeline of
// its own.
#include "corvia/pipelines.h"

namespace neuvex::standin {

namespace {

class StreamingSpeechToTextPipeline final : public PipelineBase<IStreamingSpeechToTextPipeline> {
 public:
  StreamingSpeechToTextPipeline(PipelineSetup setup, std::unique_ptr<IVadPipeline> vad)
      : PipelineBase(std::move(setup)), vad_(std::move(vad)) {}

  int32_t start(uint32_t, uint32_t) override { return NotAvailable("start"); }
  int32_t getBestSampleCount() override { return 0; }
  const char* addSamples(const void*, uint32_t) override {
    NotAvailable("addSamples");
    return "";
  }
  const char* finish() override {
    NotAvailable("finish");
    return "";
  }
  int32_t getTextRanges(const TextRange** ranges) override {
    if (ranges != nullptr) *ranges = nullptr;
    return 0;
  }

 private:
  std::unique_ptr<IVadPipeline> vad_;
};

}  // namespace

std::unique_ptr<IStreamingSpeechToTextPipeline> CreateStreamingSpeechToTextPipeline(
    PipelineSetup setup, std::unique_ptr<IVadPipeline> vad, std::string&) {
  return std::make_unique<StreamingSpeechToTextPipeline>(std::move(setup), std::move(vad));
}

}  // namespace neuvex::standin
