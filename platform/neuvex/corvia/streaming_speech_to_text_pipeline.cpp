// Streaming speech-to-text pipeline: hears tone-alphabet text piece by piece.
//
// start fixes the sample type (0 u8, 1 s16, 2 f32) and a rate of 8000 Hz or
// more; addSamples answers the whole text heard so far (each answer a prefix of
// the later ones), finish the full text. The variant made with a voice activity
// pipeline decodes only the utterances it hears. Model keys: "bestSampleSeconds"
// (the advised piece, default 0.1 s), "mergeSeconds" (silence that ends an
// utterance, default 0.3). Test-only "contractFaults": "nullRanges" (true:
// getTextRanges answers its count with no array).
#include <algorithm>
#include <cmath>
#include <optional>

#include "corvia/pipelines.h"
#include "corvia/speech_audio.h"

namespace neuvex::standin {

namespace {

class StreamingSpeechToTextPipeline final : public PipelineBase<IStreamingSpeechToTextPipeline> {
 public:
  StreamingSpeechToTextPipeline(PipelineSetup setup, std::unique_ptr<IVadPipeline> vad, double bestSampleSeconds,
                                double mergeSeconds)
      : PipelineBase(std::move(setup)),
        vad_(std::move(vad)),
        bestSampleSeconds_(bestSampleSeconds),
        mergeSeconds_(mergeSeconds) {}

  int32_t start(uint32_t sampleType, uint32_t sampleRate) override {
    if (FailsByModel("start")) return -1;
    std::string error;
    if (!CheckSampleType(sampleType, error) || !CheckRate(sampleRate, error)) return Fail(error);
    sampleType_ = static_cast<int32_t>(sampleType);
    rate_ = static_cast<int>(sampleRate);
    decoder_.emplace(rate_);
    gate_.reset();
    if (vad_) gate_.emplace(*vad_, rate_, mergeSeconds_);
    started_ = true;
    text_.clear();
    return 0;
  }

  int32_t getBestSampleCount() override {
    return started_ ? static_cast<int32_t>(std::lround(bestSampleSeconds_ * rate_)) : 0;
  }

  // Failures cannot be answered here: they are kept as the last error and the
  // text stays as it was.
  const char* addSamples(const void* samples, uint32_t sampleCount) override {
    if (!started_) {
      Fail("The stream has not been started");
      return text_.c_str();
    }
    if (FailsByModel("addSamples")) return text_.c_str();
    if (samples == nullptr && sampleCount > 0) {
      Fail("No samples given for a count of " + std::to_string(sampleCount));
      return text_.c_str();
    }
    buffer_.clear();
    AppendFloats(sampleType_, samples, sampleCount, buffer_);
    if (gate_) {
      gate_->Feed(buffer_.data(), buffer_.size(), *decoder_);
      if (!gate_->error().empty()) Fail("Voice activity: " + gate_->error());
    } else {
      decoder_->Feed(buffer_.data(), buffer_.size());
    }
    Update();
    return text_.c_str();
  }

  const char* finish() override {
    if (!started_) {
      Fail("The stream has not been started");
      return text_.c_str();
    }
    if (FailsByModel("finish")) return text_.c_str();
    if (gate_) gate_->Finish(*decoder_);
    decoder_->Finish();
    Update();
    started_ = false;
    return text_.c_str();
  }

  int32_t getTextRanges(const TextRange** ranges) override {
    if (ranges != nullptr) *ranges = FaultFlag(model_, "nullRanges") || ranges_.empty() ? nullptr : ranges_.data();
    return static_cast<int32_t>(ranges_.size());
  }

 private:
  // The text and ranges of the decoder, kept until the next call.
  void Update() {
    const tonecodec::Transcript& transcript = decoder_->transcript();
    text_ = transcript.text;
    ranges_.clear();
    for (const tonecodec::Word& word : transcript.words)
      ranges_.push_back(TextRange{static_cast<float>(word.start), static_cast<float>(word.end), word.char0, word.char1});
  }

  std::unique_ptr<IVadPipeline> vad_;
  double bestSampleSeconds_;
  double mergeSeconds_;
  bool started_ = false;
  int32_t sampleType_ = 0;
  int rate_ = 0;
  std::optional<tonecodec::StreamDecoder> decoder_;
  std::optional<VoiceGate> gate_;
  std::vector<float> buffer_;
  std::string text_;
  std::vector<TextRange> ranges_;
};

}  // namespace

std::unique_ptr<IStreamingSpeechToTextPipeline> CreateStreamingSpeechToTextPipeline(
    PipelineSetup setup, std::unique_ptr<IVadPipeline> vad, std::string& error) {
  double bestSampleSeconds = 0.1, mergeSeconds = 0.3;
  if (!ModelNumber(setup.model, "bestSampleSeconds", bestSampleSeconds, error) ||
      !ModelNumber(setup.model, "mergeSeconds", mergeSeconds, error))
    return nullptr;
  if (!(bestSampleSeconds > 0 && bestSampleSeconds <= 10)) {
    error = "'bestSampleSeconds' must be above 0 and at most 10";
    return nullptr;
  }
  if (!(mergeSeconds >= 0 && mergeSeconds <= 10)) {
    error = "'mergeSeconds' must be between 0 and 10";
    return nullptr;
  }
  return std::make_unique<StreamingSpeechToTextPipeline>(std::move(setup), std::move(vad), bestSampleSeconds,
                                                         mergeSeconds);
}

}  // namespace neuvex::standin
