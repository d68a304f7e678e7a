// Helpers of the stand-in pipeline tests: a factory over a temporary cache
// folder, model files, and speech in the tone alphabet.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "neuvex_interface.h"
#include "test_support.h"
#include "tone_alphabet.h"

namespace corvia_test {

using namespace neuvex;

// The audio pipelines of a factory over a temporary cache folder.
class Pipelines : public neuvex_test::PipelineFactory {
 public:
  using PipelineFactory::PipelineFactory;

  // Each factory method builds the model file for its kind, with the caller's extra text added,
  // and creates that pipeline on the factory's device. The result is passed through Checked. The
  // tests pass extra as JSON members, such as "\"seed\": 1" or "\"failures\": {...}".
  std::unique_ptr<IVadPipeline> Vad(const std::string& extra = "") {
    return Checked(factory().createVadPipeline(device(), Model("vad", extra).c_str()));
  }
  std::unique_ptr<IVoiceGenPipeline> VoiceGen(const std::string& extra = "") {
    return Checked(factory().createVoiceGenPipeline(device(), Model("voiceGen", extra).c_str()));
  }
  std::unique_ptr<ISpeechToTextPipeline> SpeechToText(const std::string& extra = "") {
    return Checked(factory().createSpeechToTextPipeline(device(), Model("speechToText", extra).c_str()));
  }
  std::unique_ptr<IStreamingSpeechToTextPipeline> Streaming(const std::string& extra = "") {
    return Checked(
        factory().createStreamingSpeechToTextPipeline(device(), Model("streamingSpeechToText", extra).c_str()));
  }
  // The voice activity pipeline is handed over as a raw pointer taken with release(), so the
  // caller's vad is empty after this call. The streaming model file is the same kind that
  // Streaming uses.
  std::unique_ptr<IStreamingSpeechToTextPipeline> Whisper(std::unique_ptr<IVadPipeline> vad,
                                                          const std::string& extra = "") {
    return Checked(factory().createWhisperStreamingPipeline(device(), Model("streamingSpeechToText", extra).c_str(),
                                                            vad.release()));
  }
};

// Text spoken in the tone alphabet as floats at rate.
inline std::vector<float> Speak(const std::string& text, int rate, double level = 0.1, uint64_t seed = 0) {
  // A failed encode is recorded as a non-fatal test failure with the codec's error text, and the
  // test goes on with whatever samples came back.
  tonecodec::EncodeOptions options;
  options.level = level;
  options.seed = seed;
  std::vector<float> samples;
  std::string error;
  EXPECT_TRUE(tonecodec::Encode(text, rate, options, samples, error)) << error;
  return samples;
}

// Scales by 32767 and rounds, with no clamp, so inputs are expected to stay within [-1, 1]. For
// example, 0.1 becomes lround(3276.7) = 3277.
inline std::vector<int16_t> ToS16(const std::vector<float>& samples) {
  std::vector<int16_t> out;
  for (float x : samples) out.push_back(static_cast<int16_t>(std::lround(x * 32767.0f)));
  return out;
}

// Offset binary with 128 as zero, clamped to 0..255. For example, 0.1 becomes lround(12.7) + 128 =
// 141, and -1.0 becomes -127 + 128 = 1.
inline std::vector<uint8_t> ToU8(const std::vector<float>& samples) {
  std::vector<uint8_t> out;
  for (float x : samples) out.push_back(static_cast<uint8_t>(std::clamp(std::lround(x * 127.0f) + 128, 0L, 255L)));
  return out;
}

// The sample count is truncated, so 0.5 s at 44100 Hz gives 22050 zero samples.
inline std::vector<float> Silence(double seconds, int rate) { return std::vector<float>(static_cast<size_t>(seconds * rate)); }

// The phase is computed from the sample index and starts at zero. The amplitude is the peak, so
// the RMS is amplitude / sqrt(2), which is why callers multiply a wanted RMS by sqrt(2).
inline std::vector<float> Tone(double seconds, int rate, double hz, double amplitude) {
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * 3.141592653589793 * hz * static_cast<double>(i) / rate));
  return out;
}

// a is taken by value and extended, so nested Joins build a recording from left to right without
// changing the caller's vectors.
template <class T>
std::vector<T> Join(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text and ranges of a run.
struct Heard {
  // Stays -1 only if no call was made. Otherwise it holds the status of the first call that
  // failed, or 0 when both run and getText succeeded.
  int32_t status = -1;
  std::string error;
  std::string text;
  std::vector<TextRange> ranges;
};

// Uses the pipeline's two-step protocol. run reports the text length without its terminator and
// the number of word ranges. The caller then sizes buffers of exactly characters + 1 bytes and
// ranges records, and getText fills them. On either failure the pipeline's last error is kept and
// the text stays empty.
inline Heard Hear(ISpeechToTextPipeline& stt, int32_t sampleType, int rate, const void* samples, int32_t count) {
  Heard heard;
  AudioFormat format{sampleType, rate, count};
  int32_t characters = -7, ranges = -7;
  heard.status = stt.run(&format, samples, &characters, &ranges);
  if (heard.status != 0) {
    heard.error = stt.getLastError();
    return heard;
  }
  // The buffer is prefilled with 'x' so the check below can tell whether getText really wrote the
  // terminator.
  std::vector<char> text(static_cast<size_t>(characters) + 1, 'x');
  heard.ranges.resize(static_cast<size_t>(ranges));
  heard.status = stt.getText(text.data(), heard.ranges.data());
  if (heard.status != 0) {
    heard.error = stt.getLastError();
    return heard;
  }
  // The terminator must sit at index characters, where an 'x' would remain if it had not been
  // written.
  EXPECT_EQ(text[static_cast<size_t>(characters)], '\0');
  heard.text.assign(text.data(), static_cast<size_t>(characters));
  return heard;
}

inline Heard Hear(ISpeechToTextPipeline& stt, const std::vector<float>& samples, int rate) {
  return Hear(stt, SampleType_F32, rate, samples.data(), static_cast<int32_t>(samples.size()));
}

}  // namespace corvia_test
