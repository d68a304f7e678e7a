// Audio work the voice and speech pipelines share: checks of the audio handed
// to them, sample conversion, the 16 ms energy measure of voice activity, the
// gate that feeds a decoder only what a voice activity pipeline marks as voice,
// and the pipelines' own keys in their model files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "neuvex_interface.h"
#include "tone_alphabet.h"

namespace neuvex::standin {

inline constexpr int kMinSampleRate = tonecodec::kMinSampleRate;
inline constexpr int kMaxSampleRate = tonecodec::kMaxSampleRate;
// Energy below which a 16 ms block is no voice, unless a model says otherwise.
inline constexpr double kDefaultThresholdDb = -50.0;

// Checks a sample rate: false with error below 8000 Hz or above 768000 Hz.
bool CheckRate(int64_t rate, std::string& error);
// Checks a sample type code: 0 u8, 1 s16, 2 f32.
bool CheckSampleType(int64_t type, std::string& error);
// Checks audio handed to an operation: a format, a known sample type (or only
// 16-bit when sixteenBitOnly), a rate in range, a count of 0 or more and samples
// for it.
bool CheckAudio(const AudioFormat* format, const void* samples, bool sixteenBitOnly, std::string& error);

// Appends count samples of a sample type as floats, full scale +-1.0.
void AppendFloats(int32_t sampleType, const void* samples, size_t count, std::vector<float>& out);
int16_t ToS16(float sample);

// Start of 16 ms block index at rate, in samples.
inline uint64_t BlockStart(uint64_t index, int rate) { return index * static_cast<uint64_t>(rate) * 16 / 1000; }
// Level of samples in dBFS; minus infinity for silence or no samples.
double LevelDb(const int16_t* samples, size_t count);

// The energy detector: a block is voice when its level is at or above the
// threshold; its probability rises from 0 to 1 around it, slopeDb per step of e.
struct EnergyDetector {
  double thresholdDb = kDefaultThresholdDb;
  double slopeDb = 3.0;
  double Probability(double levelDb) const;
  bool IsVoice(double levelDb) const { return levelDb >= thresholdDb; }
};

// The pipeline's own keys of a model file (README.md lists them). Absent keys
// keep their defaults; a key of the wrong type fails with error.
bool ModelNumber(const Settings& model, const char* key, double& value, std::string& error);
bool ModelInteger(const Settings& model, const char* key, int64_t& value, std::string& error);
bool ModelFlag(const Settings& model, const char* key, bool& value, std::string& error);

// Test-only breaches of the contract, from "contractFaults" of a model or
// settings file: the value of fault, when given.
std::optional<double> FaultNumber(const Settings& settings, const char* fault);
bool FaultFlag(const Settings& settings, const char* fault);

// Feeds a decoder only the utterances a voice activity pipeline hears: 16 ms
// blocks marked as voice, the silence inside an utterance (so words stay apart),
// and one block before each utterance; what lies between utterances is skipped,
// so the decoder's times stay those of the whole stream.
class VoiceGate {
 public:
  // An utterance ends after mergeSeconds of blocks without voice.
  VoiceGate(IVadPipeline& vad, int rate, double mergeSeconds);

  void Feed(const float* samples, size_t count, tonecodec::StreamDecoder& decoder);
  // Judges a last partial block and skips what is held back. The decoder's own
  // Finish is the caller's.
  void Finish(tonecodec::StreamDecoder& decoder);

  // The text of the last failure of the voice activity pipeline (its blocks are
  // then taken as voice), empty when none.
  const std::string& error() const { return error_; }

 private:
  void Decide(tonecodec::StreamDecoder& decoder);

  IVadPipeline& vad_;
  int rate_;
  uint64_t mergeSamples_;
  uint64_t block_ = 0;         // index of the block being filled
  std::vector<float> pending_;  // its samples
  std::vector<float> held_;     // the last block without voice, not yet fed or skipped
  std::vector<int16_t> s16_;
  bool inUtterance_ = false;
  uint64_t silence_ = 0;  // samples without voice since the last voice
  std::string error_;
};

}  // namespace neuvex::standin
