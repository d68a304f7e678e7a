/*
 * Shared audio helpers check formats, convert samples between types and floats, measure a block's
 * level in dBFS and map it to a voice probability, and read typed model keys and test-only
 * contractFaults. VoiceGate cuts a float stream into 16 ms blocks, asks the voice activity
 * pipeline about each full block, and either feeds it to the decoder, holds it as lead-in, or
 * skips it so the decoder's times still count it. Callers feed it any number of times, then call
 * Finish once; the decoder's own Finish comes after.
 */
#include "corvia/speech_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace neuvex::standin {

bool CheckRate(int64_t rate, std::string& error) {
  // Both bounds are inclusive: kMinSampleRate and kMaxSampleRate themselves pass.
  if (rate < kMinSampleRate) {
    error = "Sample rate " + std::to_string(rate) + " Hz is below " + std::to_string(kMinSampleRate) + " Hz";
    return false;
  }
  if (rate > kMaxSampleRate) {
    error = "Sample rate " + std::to_string(rate) + " Hz is above " + std::to_string(kMaxSampleRate) + " Hz";
    return false;
  }
  return true;
}

bool CheckSampleType(int64_t type, std::string& error) {
  // Valid codes are SampleType_U8 through SampleType_F32 inclusive.
  if (type < SampleType_U8 || type > SampleType_F32) {
    error = "Unsupported sample type " + std::to_string(type) + " (0 u8, 1 s16 or 2 f32 expected)";
    return false;
  }
  return true;
}

bool CheckAudio(const AudioFormat* format, const void* samples, bool sixteenBitOnly, std::string& error) {
  if (format == nullptr) {
    error = "No audio format given";
    return false;
  }
  // Tested before the general type check so the message names s16 as the one type expected.
  if (sixteenBitOnly && format->sampleType != SampleType_S16) {
    error = "Unsupported sample type " + std::to_string(format->sampleType) + " (1 s16 expected)";
    return false;
  }
  if (!CheckSampleType(format->sampleType, error) || !CheckRate(format->sampleRate, error)) return false;
  if (format->sampleCount < 0) {
    error = "Sample count " + std::to_string(format->sampleCount) + " is below 0";
    return false;
  }
  // Null samples pass only with a count of 0.
  if (samples == nullptr && format->sampleCount > 0) {
    error = "No samples given for a count of " + std::to_string(format->sampleCount);
    return false;
  }
  return true;
}

// Any code other than u8 or s16 is read as f32, so callers check the type first.
void AppendFloats(int32_t sampleType, const void* samples, size_t count, std::vector<float>& out) {
  out.reserve(out.size() + count);
  switch (sampleType) {
    case SampleType_U8: {
      const auto* in = static_cast<const uint8_t*>(samples);
      // Offset binary: 0 gives -1.0, 128 gives 0.0, 255 gives 0.9921875.
      for (size_t i = 0; i < count; ++i) out.push_back((static_cast<float>(in[i]) - 128.0f) / 128.0f);
      break;
    }
    case SampleType_S16: {
      const auto* in = static_cast<const int16_t*>(samples);
      // -32768 gives exactly -1.0; 32767 gives about 0.99997.
      for (size_t i = 0; i < count; ++i) out.push_back(static_cast<float>(in[i]) / 32768.0f);
      break;
    }
    default: {
      const auto* in = static_cast<const float*>(samples);
      out.insert(out.end(), in, in + count);
      break;
    }
  }
}

int16_t ToS16(float sample) {
  // NaN and infinities become silence rather than reaching the cast.
  if (!std::isfinite(sample)) return 0;
  // Scaled by 32767 so both ends fit: 1.0 gives 32767, -1.0 gives -32767, 0.5 gives 16384 after
  // rounding half away from zero.
  return static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

double LevelDb(const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0) return -std::numeric_limits<double>::infinity();
  double energy = 0;
  for (size_t i = 0; i < count; ++i) energy += static_cast<double>(samples[i]) * samples[i];
  // RMS relative to 32768: a constant 3277 gives about 0.1, so about -20 dB; all zeros give minus
  // infinity.
  const double rms = std::sqrt(energy / static_cast<double>(count)) / 32768.0;
  return rms > 0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}

double EnergyDetector::Probability(double levelDb) const {
  if (levelDb == -std::numeric_limits<double>::infinity()) return 0.0;
  // A logistic around the threshold: exactly 0.5 at it, and with the defaults -50 and 3 a level of
  // -47 dB gives about 0.73.
  return 1.0 / (1.0 + std::exp(-(levelDb - thresholdDb) / slopeDb));
}

namespace {

const nlohmann::json* Find(const Settings& model, const char* key) {
  auto it = model.document.find(key);
  return it == model.document.end() ? nullptr : &*it;
}

}  // namespace

bool ModelNumber(const Settings& model, const char* key, double& value, std::string& error) {
  const nlohmann::json* found = Find(model, key);
  // An absent key leaves value untouched and still succeeds.
  if (found == nullptr) return true;
  if (!found->is_number()) {
    error = std::string("'") + key + "' must be a number";
    return false;
  }
  value = found->get<double>();
  return true;
}

bool ModelInteger(const Settings& model, const char* key, int64_t& value, std::string& error) {
  const nlohmann::json* found = Find(model, key);
  if (found == nullptr) return true;
  if (!found->is_number_integer()) {
    error = std::string("'") + key + "' must be an integer";
    return false;
  }
  // Unsigned JSON integers are read as uint64 before the cast to int64.
  value = found->is_number_unsigned() ? static_cast<int64_t>(found->get<uint64_t>()) : found->get<int64_t>();
  return true;
}

bool ModelFlag(const Settings& model, const char* key, bool& value, std::string& error) {
  const nlohmann::json* found = Find(model, key);
  if (found == nullptr) return true;
  if (!found->is_boolean()) {
    error = std::string("'") + key + "' must be true or false";
    return false;
  }
  value = found->get<bool>();
  return true;
}

std::optional<double> FaultNumber(const Settings& settings, const char* fault) {
  const nlohmann::json* faults = Find(settings, "contractFaults");
  if (faults == nullptr || !faults->is_object()) return std::nullopt;
  auto it = faults->find(fault);
  if (it == faults->end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  // JSON has no NaN or infinity, so these three words stand for them; other strings or types count
  // as no fault.
  if (it->is_string()) {  // numbers JSON cannot hold
    const std::string text = it->get<std::string>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

bool FaultFlag(const Settings& settings, const char* fault) {
  const nlohmann::json* faults = Find(settings, "contractFaults");
  if (faults == nullptr || !faults->is_object()) return false;
  auto it = faults->find(fault);
  // Only a literal true sets a flag; 1 or "true" do not.
  return it != faults->end() && it->is_boolean() && it->get<bool>();
}

// ---------------------------------------------------------------------------

VoiceGate::VoiceGate(IVadPipeline& vad, int rate, double mergeSeconds)
    : vad_(vad), rate_(rate), mergeSamples_(static_cast<uint64_t>(std::max(0.0, mergeSeconds) * rate)) {}

void VoiceGate::Feed(const float* samples, size_t count, tonecodec::StreamDecoder& decoder) {
  size_t at = 0;
  while (at < count) {
    // Block lengths come from BlockStart so rounding never drifts: at 44100 Hz block 0 has 705
    // samples and block 1 has 706; at 16000 Hz each has 256.
    const size_t length = static_cast<size_t>(BlockStart(block_ + 1, rate_) - BlockStart(block_, rate_));
    // A block may span calls; take is bounded by the room left in it and by the input left.
    const size_t take = std::min(length - pending_.size(), count - at);
    pending_.insert(pending_.end(), samples + at, samples + at + take);
    at += take;
    if (pending_.size() == length) Decide(decoder);
  }
}

void VoiceGate::Finish(tonecodec::StreamDecoder& decoder) {
  // A last partial block is judged like a full one; the held block was never fed, so it is skipped
  // to keep the decoder's time complete.
  if (!pending_.empty()) Decide(decoder);
  decoder.Skip(held_.size());
  held_.clear();
  inUtterance_ = false;
  silence_ = 0;
}

void VoiceGate::Decide(tonecodec::StreamDecoder& decoder) {
  s16_.resize(pending_.size());
  std::transform(pending_.begin(), pending_.end(), s16_.begin(), ToS16);
  const AudioFormat format{SampleType_S16, rate_, static_cast<int32_t>(s16_.size())};
  uint8_t flag = 0;
  // Asks for one flag for the block; a failure is kept in error_ and the block counts as voice.
  if (vad_.getVad16ms(&format, s16_.data(), &flag, 1) != 0) {
    const char* text = vad_.getLastError();
    error_ = text != nullptr ? text : "";
    flag = 1;  // rather hear too much than lose words
  }
  if (flag != 0) {
    // An utterance starting now first gets the held silent block as lead-in.
    if (!inUtterance_) decoder.Feed(held_.data(), held_.size());
    held_.clear();
    inUtterance_ = true;
    silence_ = 0;
    decoder.Feed(pending_.data(), pending_.size());
  } else if (inUtterance_) {
    decoder.Feed(pending_.data(), pending_.size());
    silence_ += pending_.size();
    // Silent blocks inside an utterance are fed; at 16000 Hz with 0.5 s, mergeSamples_ is 8000, so
    // the 32nd silent block of 256 ends it.
    if (silence_ >= mergeSamples_) inUtterance_ = false;
  } else {
    // Outside an utterance the older held block is skipped and this one becomes the held block.
    decoder.Skip(held_.size());
    held_.swap(pending_);
  }
  pending_.clear();
  ++block_;
}

}  // namespace neuvex::standin
