// Voice activity detection pipeline: an energy detector over blocks of 16 ms.
//
// Model keys: "thresholdDb" (level in dBFS at which a block counts as voice,
// default -50), "slopeDb" (how fast the probability rises around it, default 3).
// A model property named "threshold" (a number) takes the place of
// "thresholdDb" and can be changed while the pipeline runs.
#include <cmath>

#include "corvia/pipelines.h"
#include "corvia/speech_audio.h"

namespace neuvex::standin {

namespace {

class VadPipeline final : public PipelineBase<IVadPipeline> {
 public:
  VadPipeline(PipelineSetup setup, EnergyDetector detector) : PipelineBase(std::move(setup)), detector_(detector) {}

  int32_t getVad16ms(const AudioFormat* format, const int16_t* samples, uint8_t* flags,
                     uint32_t frameCount) override {
    if (FailsByModel("getVad16ms")) return -1;
    return Detect(format, samples, flags, nullptr, frameCount);
  }

  int32_t getVadProb16ms(const AudioFormat* format, const int16_t* samples, uint8_t* flags, float* probabilities,
                         uint32_t frameCount) override {
    if (FailsByModel("getVadProb16ms")) return -1;
    if (probabilities == nullptr && frameCount > 0) return Fail("No probability array given");
    return Detect(format, samples, flags, probabilities, frameCount);
  }

 private:
  // Block i covers samples [BlockStart(i), BlockStart(i + 1)) as far as there are
  // samples; a block without samples is no voice.
  int32_t Detect(const AudioFormat* format, const int16_t* samples, uint8_t* flags, float* probabilities,
                 uint32_t frameCount) {
    std::string error;
    if (!CheckAudio(format, samples, true, error)) return Fail(error);
    if (flags == nullptr && frameCount > 0) return Fail("No flag array given");
    EnergyDetector detector = detector_;
    if (std::optional<double> threshold = properties_.Number("threshold")) detector.thresholdDb = *threshold;
    const uint64_t count = static_cast<uint64_t>(format->sampleCount);
    for (uint32_t i = 0; i < frameCount; ++i) {
      const uint64_t begin = std::min(BlockStart(i, format->sampleRate), count);
      const uint64_t end = std::min(BlockStart(i + 1ULL, format->sampleRate), count);
      const double level = LevelDb(samples + begin, static_cast<size_t>(end - begin));
      flags[i] = detector.IsVoice(level) ? 1 : 0;
      if (probabilities != nullptr) probabilities[i] = static_cast<float>(detector.Probability(level));
    }
    return 0;
  }

  EnergyDetector detector_;
};

}  // namespace

std::unique_ptr<IVadPipeline> CreateVadPipeline(PipelineSetup setup, std::string& error) {
  EnergyDetector detector;
  if (!ModelNumber(setup.model, "thresholdDb", detector.thresholdDb, error) ||
      !ModelNumber(setup.model, "slopeDb", detector.slopeDb, error))
    return nullptr;
  if (!(detector.slopeDb > 0)) {
    error = "'slopeDb' must be above 0";
    return nullptr;
  }
  return std::make_unique<VadPipeline>(std::move(setup), detector);
}

}  // namespace neuvex::standin
