// Voice generation pipeline: speaks text in the tone alphabet, in the manner of
// a reference voice, as 16-bit mono samples at 24000 Hz.
//
// The reference voice sets the level (the RMS of its voiced 16 ms blocks) and
// the length of a symbol (its voiced time per character of its translation),
// both clamped to what the tone alphabet allows. Without a reference the model's
// defaults hold. Model keys: "symbolSeconds" (default 0.08), "level" (RMS,
// default 0.1), "seed" (shaping of the symbols, default 0: none).
// Test-only "contractFaults": "duration" (answered by generateVoice instead of
// the true one; a number or "nan", "inf", "-inf") and "outputCount" (written by
// getOutput as the count instead of the true one).
#include <algorithm>
#include <cmath>

#include "corvia/pipelines.h"
#include "corvia/speech_audio.h"

namespace neuvex::standin {

namespace {

constexpr int kRate = 24000;
constexpr double kLongestVoiceSeconds = 600;
constexpr double kMinLevel = 0.01;
constexpr double kMaxLevel = 0.5;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters of a text as the tone alphabet speaks them (UTF-8 lead bytes only).
size_t SpokenCharacters(const char* text) {
  size_t count = 0;
  for (const char* p = text; *p != '\0'; ++p)
    if (!IsSpace(*p) && (static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++count;
  return count;
}

class VoiceGenPipeline final : public PipelineBase<IVoiceGenPipeline> {
 public:
  VoiceGenPipeline(PipelineSetup setup, tonecodec::EncodeOptions options)
      : PipelineBase(std::move(setup)), options_(options) {
    options_.maxSamples = static_cast<size_t>(kLongestVoiceSeconds * kRate);
  }

  int32_t setReferenceVoice(const AudioFormat* format, const int16_t* samples, const char* translation) override {
    if (FailsByModel("setReferenceVoice")) return -1;
    std::string error;
    if (!CheckAudio(format, samples, true, error)) return Fail(error);
    if (format->sampleRate != kRate)
      return Fail("Reference voice at " + std::to_string(format->sampleRate) + " Hz (24000 Hz expected)");
    if (translation == nullptr) return Fail("No translation given");
    // The voiced blocks: their time and their RMS.
    const EnergyDetector detector;
    const uint64_t count = static_cast<uint64_t>(format->sampleCount);
    double energy = 0;
    uint64_t voiced = 0;
    for (uint64_t i = 0; BlockStart(i, kRate) < count; ++i) {
      const uint64_t begin = BlockStart(i, kRate);
      const uint64_t end = std::min(BlockStart(i + 1, kRate), count);
      if (!detector.IsVoice(LevelDb(samples + begin, static_cast<size_t>(end - begin)))) continue;
      for (uint64_t k = begin; k < end; ++k) energy += static_cast<double>(samples[k]) * samples[k];
      voiced += end - begin;
    }
    if (voiced == 0) return Fail("The reference voice is silent");
    const double level = std::sqrt(energy / static_cast<double>(voiced)) / 32768.0;
    const double seconds = static_cast<double>(voiced) / kRate;
    const size_t characters = std::max<size_t>(1, SpokenCharacters(translation));
    options_.level = std::clamp(level, kMinLevel, kMaxLevel);
    options_.symbolSeconds =
        std::clamp(seconds / static_cast<double>(characters), tonecodec::kMinSymbolSeconds, tonecodec::kMaxSymbolSeconds);
    return 0;
  }

  int32_t generateVoice(const char* targetText, double* seconds) override {
    if (FailsByModel("generateVoice")) return -1;
    if (targetText == nullptr) return Fail("No target text given");
    if (seconds == nullptr) return Fail("No place given for the duration");
    std::vector<float> spoken;
    std::string error;
    if (!tonecodec::Encode(targetText, kRate, options_, spoken, error)) return Fail(error);
    output_.resize(spoken.size());
    std::transform(spoken.begin(), spoken.end(), output_.begin(), ToS16);
    haveOutput_ = true;
    *seconds = FaultNumber(model_, "duration").value_or(static_cast<double>(output_.size()) / kRate);
    return 0;
  }

  int32_t getOutput(AudioFormat* format, int16_t* samples) override {
    if (FailsByModel("getOutput")) return -1;
    if (format == nullptr) return Fail("No audio format given");
    if (format->sampleType != SampleType_S16 || format->sampleRate != kRate)
      return Fail("Output as sample type " + std::to_string(format->sampleType) + " at " +
                  std::to_string(format->sampleRate) + " Hz (sample type 1 at 24000 Hz expected)");
    if (!haveOutput_) return Fail("No voice generated yet");
    if (format->sampleCount < 0) return Fail("Capacity " + std::to_string(format->sampleCount) + " is below 0");
    if (samples == nullptr && format->sampleCount > 0) return Fail("No sample buffer given");
    const size_t written = std::min(output_.size(), static_cast<size_t>(format->sampleCount));
    std::copy_n(output_.begin(), written, samples);
    const std::optional<double> count = FaultNumber(model_, "outputCount");
    format->sampleCount = count ? static_cast<int32_t>(*count) : static_cast<int32_t>(written);
    return 0;
  }

 private:
  tonecodec::EncodeOptions options_;
  std::vector<int16_t> output_;
  bool haveOutput_ = false;
};

}  // namespace

std::unique_ptr<IVoiceGenPipeline> CreateVoiceGenPipeline(PipelineSetup setup, std::string& error) {
  tonecodec::EncodeOptions options;
  int64_t seed = 0;
  if (!ModelNumber(setup.model, "symbolSeconds", options.symbolSeconds, error) ||
      !ModelNumber(setup.model, "level", options.level, error) || !ModelInteger(setup.model, "seed", seed, error))
    return nullptr;
  if (!(options.symbolSeconds >= tonecodec::kMinSymbolSeconds && options.symbolSeconds <= tonecodec::kMaxSymbolSeconds)) {
    error = "'symbolSeconds' must be between 0.05 and 0.25";
    return nullptr;
  }
  if (!(options.level >= kMinLevel && options.level <= kMaxLevel)) {
    error = "'level' must be between 0.01 and 0.5";
    return nullptr;
  }
  options.seed = static_cast<uint64_t>(seed);
  return std::make_unique<VoiceGenPipeline>(std::move(setup), options);
}

}  // namespace neuvex::standin
