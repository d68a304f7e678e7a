// The tone alphabet: what is spoken is heard again, in every rate, loudness,
// shaping and piece size the stand-ins use, and nothing is heard in noise.
#include "tone_alphabet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tonecodec::Decode;
using tonecodec::Encode;
using tonecodec::EncodeOptions;
using tonecodec::StreamDecoder;
using tonecodec::Transcript;

// Same as the pipelines' helper, but takes the full options, with defaults for any left unset.
std::vector<float> Speak(const std::string& text, int rate, EncodeOptions options = {}) {
  std::vector<float> samples;
  std::string error;
  EXPECT_TRUE(Encode(text, rate, options, samples, error)) << error;
  return samples;
}

// Words, offsets and times agree with the text and with each other.
void ExpectConsistent(const Transcript& t, double seconds) {
  // Counts words as runs of characters other than spaces, so "hello world" gives 2 and the empty
  // text gives 0.
  size_t expectedWords = 0;
  bool inWord = false;
  for (char c : t.text) {
    if (c != ' ' && !inWord) ++expectedWords;
    inWord = c != ' ';
  }
  ASSERT_EQ(t.words.size(), expectedWords) << t.text;
  double last = -1;
  // Each word must be a whole run bounded by the text's ends or by spaces, with start < end. Each
  // start must come after the previous word's end, and no end may pass the recording length (1e-9
  // s slack).
  for (size_t i = 0; i < t.words.size(); ++i) {
    const auto& w = t.words[i];
    ASSERT_LT(w.char0, w.char1);
    ASSERT_LE(static_cast<size_t>(w.char1), t.text.size());
    EXPECT_EQ(t.text.substr(w.char0, w.char1 - w.char0).find(' '), std::string::npos);
    EXPECT_TRUE(w.char0 == 0 || t.text[w.char0 - 1] == ' ');
    EXPECT_TRUE(static_cast<size_t>(w.char1) == t.text.size() || t.text[w.char1] == ' ');
    EXPECT_LT(w.start, w.end);
    EXPECT_GT(w.start, last);
    EXPECT_LE(w.end, seconds + 1e-9);
    last = w.end;
  }
}

// Symbols 0..79 each have two distinct tones within 400..3400 Hz, and no two symbols share a pair.
// Numbers outside that range are refused. Characters with no symbol map to -1.
TEST(ToneAlphabet, SymbolsAreDistinctTonePairsInsideTheTelephoneBand) {
  std::set<std::pair<double, double>> pairs;
  for (int s = 0; s < 80; ++s) {
    double low = 0, high = 0;
    ASSERT_TRUE(tonecodec::SymbolTones(s, low, high));
    EXPECT_GE(low, 400);
    EXPECT_LE(high, 3400);
    EXPECT_LT(low, high);
    pairs.emplace(low, high);
  }
  EXPECT_EQ(pairs.size(), 80u);
  double low = 0, high = 0;
  EXPECT_FALSE(tonecodec::SymbolTones(80, low, high));
  EXPECT_FALSE(tonecodec::SymbolTones(-1, low, high));
  EXPECT_EQ(tonecodec::SymbolOf('a'), 0);
  EXPECT_EQ(tonecodec::SymbolOf('~'), -1);
  EXPECT_EQ(tonecodec::SymbolOf('\0'), -1);
}

// 5 texts × 6 rates × 4 symbol lengths, levels and seeds give 120 round trips. All of them lie
// inside the limits the refusal test checks.
TEST(ToneAlphabet, TextRoundTripsAtEveryRateLevelLengthAndSeed) {
  const std::string texts[] = {"hello world", "The quick brown fox, 42 times!", "a",
                               "(x+y)*z = \"w\"; #tag @home: 'ok'?", "llama ssss"};
  const int rates[] = {8000, 16000, 22050, 24000, 44100, 48000};
  struct Shape {
    double symbolSeconds;
    double level;
    uint64_t seed;
  };
  const Shape shapes[] = {{0.05, 0.3, 0}, {0.08, 0.02, 1}, {0.25, 0.5, 0xdeadbeef}, {0.06, 0.1, 99}};
  for (const std::string& text : texts) {
    for (int rate : rates) {
      for (const Shape& shape : shapes) {
        SCOPED_TRACE(text + " @" + std::to_string(rate) + " seed " + std::to_string(shape.seed) + " D " +
                     std::to_string(shape.symbolSeconds));
        EncodeOptions options;
        options.symbolSeconds = shape.symbolSeconds;
        options.level = shape.level;
        options.seed = shape.seed;
        const std::vector<float> samples = Speak(text, rate, options);
        const Transcript t = Decode(samples.data(), samples.size(), rate);
        EXPECT_EQ(t.text, text);
        ExpectConsistent(t, static_cast<double>(samples.size()) / rate);
      }
    }
  }
}

TEST(ToneAlphabet, WordTimesFollowTheLayout) {
  // D = 0.1 s, G = 0.025 s: "hi yo" is G, h, i, space, y, o.
  EncodeOptions options;
  options.symbolSeconds = 0.1;
  const std::vector<float> samples = Speak("hi yo", 16000, options);
  // At 0.125 s per symbol, 0.025 + 5 × 0.125 = 0.65 s, or 10400 samples at 16000 Hz.
  EXPECT_EQ(samples.size(), static_cast<size_t>(16000 * (0.025 + 5 * 0.125)));
  const Transcript t = Decode(samples.data(), samples.size(), 16000);
  ASSERT_EQ(t.text, "hi yo");
  ASSERT_EQ(t.words.size(), 2u);
  EXPECT_NEAR(t.words[0].start, 0.025, 0.004);
  // A word ends where the tone of its last symbol ends, 0.1 s into that slot: 0.025 + 0.125 + 0.1
  // = 0.25 s. The 0.004 s tolerance is 64 samples.
  EXPECT_NEAR(t.words[0].end, 0.025 + 0.125 + 0.1, 0.004);
  // "yo" starts in the fourth slot, index 3, after the space, at 0.4 s. Its characters are 3..5.
  EXPECT_NEAR(t.words[1].start, 0.025 + 3 * 0.125, 0.004);
  EXPECT_NEAR(t.words[1].end, 0.025 + 4 * 0.125 + 0.1, 0.004);
  EXPECT_EQ(t.words[1].char0, 3);
  EXPECT_EQ(t.words[1].char1, 5);
}

TEST(ToneAlphabet, WhitespaceIsNormalisedAndOtherCodePointsTravelEscaped) {
  struct Case {
    std::string spoken;
    std::string heard;
  };
  // Runs of whitespace collapse to one space and are trimmed at both ends. Bytes without a symbol
  // travel escaped and come back unchanged. Invalid or cut sequences and zero bytes each become
  // the three-byte replacement sequence.
  const Case cases[] = {
      {"  hello \t\n  world \r\n", "hello world"},
      {"caf\xc3\xa9 \xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5~", "caf\xc3\xa9 \xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5~"},
      {std::string("a\xff" "b"), "a\xef\xbf\xbd" "b"},         // invalid byte
      {std::string("a\xe6\x97" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b"},  // cut sequence: one replacement per byte
      {std::string("a\0b", 3), "a\xef\xbf\xbd" "b"},            // no zero byte ever comes out
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heard);
    const std::vector<float> samples = Speak(c.spoken, 16000);
    const Transcript t = Decode(samples.data(), samples.size(), 16000);
    EXPECT_EQ(t.text, c.heard);
    ExpectConsistent(t, static_cast<double>(samples.size()) / 16000);
  }
}

TEST(ToneAlphabet, SurvivesEightBitSamplesHalvedRateAndNoise) {
  EncodeOptions options;
  options.level = 0.05;
  options.seed = 5;
  const std::vector<float> spoken = Speak("Noisy line, 8 bit.", 16000, options);
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  std::vector<float> heard;
  // Averages each pair of samples to halve the rate to 8000 Hz and adds Gaussian noise with a
  // standard deviation of 0.002. It then rounds to 127 steps per polarity, as 8-bit samples would.
  for (size_t i = 0; i + 1 < spoken.size(); i += 2) {
    const float mean = 0.5f * (spoken[i] + spoken[i + 1]) + noise(random);  // 8 kHz
    const float u8 = std::round(std::clamp(mean, -1.0f, 1.0f) * 127.0f) / 127.0f;
    heard.push_back(u8);
  }
  EXPECT_EQ(Decode(heard.data(), heard.size(), 8000).text, "Noisy line, 8 bit.");
}

// One second each of loud noise, a single steady tone, bursts of that tone and a held two-tone
// chord must all decode to nothing.
TEST(ToneAlphabet, NoiseLongTonesAndSilenceAreNotHeardAsText) {
  const int rate = 16000;
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> samples(rate);
  for (float& x : samples) x = noise(random);
  EXPECT_EQ(Decode(samples.data(), samples.size(), rate).text, "");
  // A single tone, short bursts of it, and a two-tone chord held for a second.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2 * std::numbers::pi * 640 * i / rate);
  EXPECT_EQ(Decode(samples.data(), samples.size(), rate).text, "");
  // (i / 1280) % 2 switches every 1280 samples, 0.08 s, so the tone sounds in every second
  // interval.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] *= (i / 1280) % 2 ? 1.0f : 0.0f;
  EXPECT_EQ(Decode(samples.data(), samples.size(), rate).text, "");
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.2f * std::sin(2 * std::numbers::pi * 400 * i / rate) + 0.2f * std::sin(2 * std::numbers::pi * 1400 * i / rate);
  EXPECT_EQ(Decode(samples.data(), samples.size(), rate).text, "");
  std::vector<float> silence(rate, 0.0f);
  // Non-finite samples in silence must not produce text.
  silence[100] = std::nanf("");
  silence[200] = INFINITY;
  EXPECT_EQ(Decode(silence.data(), silence.size(), rate).text, "");
  // A null pointer with a nonzero count decodes to nothing.
  EXPECT_EQ(Decode(nullptr, 100, rate).text, "");
}

TEST(ToneAlphabet, StreamingGrowsByPrefixesAndEndsLikeTheWholeRecording) {
  EncodeOptions options;
  options.seed = 21;
  const std::string text = "stream me gently, caf\xc3\xa9!";
  const std::vector<float> samples = Speak(text, 16000, options);
  const Transcript whole = Decode(samples.data(), samples.size(), 16000);
  ASSERT_EQ(whole.text, text);
  // Piece sizes range from one sample to 4099, a size that does not line up with symbol
  // boundaries.
  for (size_t piece : {1u, 160u, 1000u, 1600u, 4099u}) {
    SCOPED_TRACE(piece);
    StreamDecoder decoder(16000);
    std::string previous;
    for (size_t at = 0; at < samples.size(); at += piece) {
      decoder.Feed(samples.data() + at, std::min(piece, samples.size() - at));
      const std::string& now = decoder.transcript().text;
      EXPECT_EQ(text.compare(0, now.size(), now), 0) << now;
      EXPECT_GE(now.size(), previous.size());
      previous = now;
    }
    decoder.Finish();
    EXPECT_EQ(decoder.transcript().text, text);
    ASSERT_EQ(decoder.transcript().words.size(), whole.words.size());
    for (size_t i = 0; i < whole.words.size(); ++i) {
      // After Finish, word times must equal the whole-recording decode exactly, not just
      // approximately.
      EXPECT_DOUBLE_EQ(decoder.transcript().words[i].start, whole.words[i].start);
      EXPECT_DOUBLE_EQ(decoder.transcript().words[i].end, whole.words[i].end);
    }
  }
}

TEST(ToneAlphabet, SkippedSamplesKeepTheTimeLineAndSeparateWords) {
  const std::vector<float> first = Speak("one", 16000);
  const std::vector<float> second = Speak("two", 16000);
  StreamDecoder decoder(16000);
  decoder.Feed(first.data(), first.size());
  // Skip advances the time line by 32000 samples, 2 s, without audio. That gap separates the two
  // words.
  decoder.Skip(32000);
  decoder.Feed(second.data(), second.size());
  decoder.Finish();
  const Transcript& t = decoder.transcript();
  ASSERT_EQ(t.text, "one two");
  ASSERT_EQ(t.words.size(), 2u);
  const Transcript alone = Decode(second.data(), second.size(), 16000);
  // The second word's time is its time when decoded alone, shifted by (first.size() + 32000) /
  // 16000 seconds.
  EXPECT_NEAR(t.words[1].start, alone.words[0].start + (first.size() + 32000) / 16000.0, 1e-9);
  EXPECT_EQ(decoder.position(), first.size() + 32000 + second.size());

  // Reset clears both the text and the sample position.
  decoder.Reset();
  EXPECT_EQ(decoder.transcript().text, "");
  EXPECT_EQ(decoder.position(), 0u);
}

TEST(ToneAlphabet, AnEscapeCutShortIsAReplacementCharacter) {
  // ESC and two digits of U+00E9, then the stream ends.
  std::vector<float> samples = Speak("caf\xc3\xa9", 16000);
  // 0.1 × 16000 rounds to 1600 samples per symbol. Dropping the last four symbols, 6400 samples,
  // cuts the escape short.
  const size_t symbol = static_cast<size_t>(std::lround(0.1 * 16000));  // D + G at 0.08 s
  samples.resize(samples.size() - 4 * symbol);
  EXPECT_EQ(Decode(samples.data(), samples.size(), 16000).text, "caf\xef\xbf\xbd");
}

TEST(ToneAlphabet, EncodeRefusesWhatCannotBeSpoken) {
  struct Case {
    const char* what;
    int rate;
    EncodeOptions options;
    std::string error;
  };
  // Each set of options differs from the defaults in one field only.
  EncodeOptions shortSymbol, longSymbol, silent, loud, notANumber, small;
  shortSymbol.symbolSeconds = 0.01;
  longSymbol.symbolSeconds = 1;
  silent.level = 0;
  loud.level = 0.6;
  notANumber.symbolSeconds = std::nan("");
  small.maxSamples = 1000;
  const Case cases[] = {
      {"rate below 8 kHz", 7999, {}, "Sample rate 7999 Hz is outside 8000 to 768000 Hz"},
      {"rate too high", 800000, {}, "Sample rate 800000 Hz is outside 8000 to 768000 Hz"},
      {"short symbols", 16000, shortSymbol, "Symbol length 0.010000 s is outside 0.050000 to 0.250000 s"},
      {"long symbols", 16000, longSymbol, "Symbol length 1.000000 s is outside 0.050000 to 0.250000 s"},
      {"no level", 16000, silent, "Level 0.000000 is outside (0, 0.5]"},
      {"clipping level", 16000, loud, "Level 0.600000 is outside (0, 0.5]"},
      {"symbol length NaN", 16000, notANumber, "Symbol length nan s is outside 0.050000 to 0.250000 s"},
      {"too long", 16000, small, "The spoken text would exceed 1000 samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The output vector starts non-empty. The test checks only the return value and the error
    // text.
    std::vector<float> samples{1.0f};
    std::string error;
    EXPECT_FALSE(Encode("hello", c.rate, c.options, samples, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ToneAlphabet, LevelIsTheSymbolsRms) {
  EncodeOptions options;
  options.level = 0.2;
  options.symbolSeconds = 0.2;
  const std::vector<float> samples = Speak("a", 48000, options);
  // The steady middle of the one symbol.
  const size_t begin = static_cast<size_t>(0.05 * 48000 + 0.05 * 48000);
  const size_t end = begin + 4800;
  double energy = 0;
  for (size_t i = begin; i < end; ++i) energy += samples[i] * samples[i];
  EXPECT_NEAR(std::sqrt(energy / (end - begin)), 0.2, 0.01);
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  // The peak may reach twice the level, 0.4, but no more.
  EXPECT_LE(peak, 0.4f + 1e-6f);
}

}  // namespace
