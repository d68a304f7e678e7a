/*
 * Turns text into sound and back. Encode walks the UTF-8 code points and has Synthesiser append
 * each character as a two-tone symbol, or as ESC plus six hex-digit symbols, followed by its gap;
 * it refuses once maxSamples would be passed. StreamDecoder cuts incoming samples into 2 ms frames
 * and marks a frame voiced against a decaying peak of frame RMS. It gathers voiced runs into
 * segments and, when a segment ends, has Classify pick the strongest low and high tone with
 * Goertzel filters. TakeSymbol then rebuilds escapes and word breaks from symbol timing, and
 * AppendCodePoint grows the transcript text and its word list.
 */
#include "tone_alphabet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tonecodec {

namespace {

// Symbol s sounds kLowTones[s / 10] with kHighTones[s % 10]. For example, symbol 23 ('x') sounds
// 640 Hz with 1800 Hz.
constexpr std::array<double, 8> kLowTones = {400, 520, 640, 760, 880, 1000, 1120, 1240};
constexpr std::array<double, 10> kHighTones = {1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800, 3000, 3200};
constexpr int kSymbolCount = 80;
static_assert(kLowTones.size() * kHighTones.size() == kSymbolCount);

// Characters of symbols 0..78; symbol 79 is ESC.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?!'\"-:;()/&+*#@";
// Ties the alphabet's length to kEscapeSymbol, so every index below 79 is a character and 79 alone
// is ESC.
static_assert(kAlphabet.size() == kEscapeSymbol);

constexpr uint32_t kReplacement = 0xFFFD;
constexpr double kFrameSeconds = 0.002;
constexpr double kFloorRms = 1e-3;         // -60 dBFS: quieter frames are silence
constexpr double kRelativeThreshold = 0.1;  // -20 dB below the recent peak
constexpr double kPeakHalfLife = 0.15;      // seconds
// A segment closes after this many consecutive unvoiced frames (4 ms), so a single quiet frame
// inside a symbol does not split it.
constexpr int kSilentFramesToEnd = 2;
constexpr double kMinSegmentSeconds = 0.02;
// Sits above the longest symbol Encode makes: 0.25 s scaled by at most 1.1 gives 0.275 s.
constexpr double kMaxSegmentSeconds = 0.45;
constexpr double kWordGapFactor = 0.75;  // a gap longer than this many symbol lengths ends a word
// At 640 samples, 96 are dropped at each end and 448 are analysed, which keeps the raised-cosine
// ramps and segment-boundary frames out of the tone estimate.
constexpr double kEdgeFraction = 0.15;   // left out of the analysis at either end of a symbol
constexpr double kRampSeconds = 0.005;

bool IsWhitespace(uint32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Next code point of UTF-8 text; an invalid sequence gives U+FFFD and skips one byte.
uint32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, value = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut short by the end of the text gives U+FFFD.
  if (i + static_cast<size_t>(extra) >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum), values past U+10FFFF and
  // surrogates.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(extra) + 1;
  return value;
}

// Callers pass only validated code points or U+FFFD, so the four-byte branch never sees a value
// above 0x10FFFF.
void AppendUtf8(std::string& text, uint32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads the digit through the symbol's character, so only the symbols of '0'-'9' and 'a'-'f'
// count. Symbol 4 ('e') gives 14, symbol 56 ('4') gives 4, and symbol 30 ('E') gives -1.
int HexValue(int symbol) {
  if (symbol < 0 || symbol >= kEscapeSymbol) return -1;
  const char c = kAlphabet[static_cast<size_t>(symbol)];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Scrambles a 64-bit value. It is used both to seed Shaping from a symbol index and to step its
// state.
uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Uniform numbers of one symbol's shaping, from the seed and the symbol's index.
class Shaping {
 public:
  // The seed is XORed with the mixed index, so a symbol's draws depend only on the seed and its
  // position in the output, not on how many draws earlier symbols made.
  Shaping(uint64_t seed, uint64_t index) : state_(seed ^ SplitMix64(index)) {}
  double Uniform(double low, double high) {
    state_ = SplitMix64(state_);
    // The top 53 bits times 2^-53 give a fraction in [0, 1), which is then scaled into [low,
    // high).
    return low + (high - low) * static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }

 private:
  uint64_t state_;
};

// Appends one symbol and the gap after it.
class Synthesiser {
 public:
  // D and G are each at least one sample. At 0.08 s and 8000 Hz, D is 640 and G is 160.
  Synthesiser(int rate, const EncodeOptions& options, std::vector<float>& out)
      : rate_(rate), options_(options), out_(out) {
    symbolLength_ = std::max<long>(1, std::lround(options.symbolSeconds * rate));
    gapLength_ = std::max<long>(1, std::lround(symbolLength_ / 4.0));
  }

  bool Silence(long samples, std::string& error) {
    if (!Fits(samples, error)) return false;
    out_.insert(out_.end(), static_cast<size_t>(samples), 0.0f);
    return true;
  }
  bool Lead(std::string& error) { return Silence(gapLength_, error); }
  // D + G of silence after a symbol's own gap makes a long pause. With D 640 and a gap of up to
  // 208, the pause is about 1008 samples, well above the 480 (0.75 × 640) that TakeSymbol needs
  // for a word break.
  bool Space(std::string& error) { return Silence(symbolLength_ + gapLength_, error); }

  // With seed 0 both tones have amplitude level, zero phase and exactly D and G. index_ advances
  // for every symbol, including digits of an escape.
  bool Symbol(int symbol, std::string& error) {
    double low = 0, high = 0;
    SymbolTones(symbol, low, high);
    double lowAmplitude = options_.level, highAmplitude = options_.level;
    double lowPhase = 0, highPhase = 0, lengthScale = 1, gapScale = 1;
    if (options_.seed != 0) {
      Shaping shaping(options_.seed, index_);
      const double loudness = shaping.Uniform(0.75, 1.0);
      const double balance = shaping.Uniform(0.75, 1.25);
      // The two tones keep the symbol's RMS at loudness * level.
      const double norm = std::sqrt((balance * balance + 1.0 / (balance * balance)) / 2.0);
      // With balance 1.25, norm is sqrt((1.5625 + 0.64) / 2) ≈ 1.049. The low tone then gets about
      // 1.19 and the high tone about 0.76 of level × loudness.
      lowAmplitude = options_.level * loudness * balance / norm;
      highAmplitude = options_.level * loudness / balance / norm;
      lengthScale = shaping.Uniform(0.9, 1.1);
      gapScale = shaping.Uniform(0.9, 1.3);
      lowPhase = shaping.Uniform(0, 2 * std::numbers::pi);
      highPhase = shaping.Uniform(0, 2 * std::numbers::pi);
    }
    ++index_;
    const long length = std::max<long>(1, std::lround(symbolLength_ * lengthScale));
    const long gap = std::max<long>(1, std::lround(gapLength_ * gapScale));
    // Checked before any sample is written, so a refused symbol leaves no part of itself in the
    // output.
    if (!Fits(length + gap, error)) return false;
    // At 8000 Hz and D 640 this is min(40, 80) = 40 samples of fade at each end.
    const long ramp = std::max<long>(1, std::min<long>(std::lround(kRampSeconds * rate_), length / 8));
    const double lowStep = 2 * std::numbers::pi * low / rate_;
    const double highStep = 2 * std::numbers::pi * high / rate_;
    for (long n = 0; n < length; ++n) {
      double envelope = 1.0;
      // The fade-out mirrors the fade-in by counting down from length. The last sample (length - n
      // = 1) is near zero but not zero.
      if (n < ramp) envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(n) / ramp);
      else if (n >= length - ramp)
        envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(length - n) / ramp);
      const double value = lowAmplitude * std::sin(lowStep * n + lowPhase) + highAmplitude * std::sin(highStep * n + highPhase);
      out_.push_back(static_cast<float>(envelope * value));
    }
    out_.insert(out_.end(), static_cast<size_t>(gap), 0.0f);
    return true;
  }

 private:
  bool Fits(long more, std::string& error) {
    if (out_.size() + static_cast<size_t>(more) > options_.maxSamples) {
      error = "The spoken text would exceed " + std::to_string(options_.maxSamples) + " samples";
      return false;
    }
    return true;
  }

  int rate_;
  const EncodeOptions& options_;
  std::vector<float>& out_;
  long symbolLength_ = 0;
  long gapLength_ = 0;
  uint64_t index_ = 0;
};

// Amplitude of the tone at hz in windowed samples (Goertzel), scaled so that a
// sine of amplitude A at hz gives about A.
double ToneAmplitude(const std::vector<float>& windowed, double windowSum, double hz, int rate) {
  // Runs the Goertzel recurrence s0 = x + 2cos(ω)·s1 − s2 over the windowed samples.
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (float x : windowed) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Clamped at zero because rounding can make the power slightly negative, which would give a NaN
  // from sqrt.
  const double power = std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
  // Dividing by the window sum and doubling undoes the window's gain on a single sine.
  return 2.0 * std::sqrt(power) / windowSum;
}

// The symbol sounding in samples, or -1 when they are not two tones of the table.
int Classify(const float* samples, size_t count, int rate) {
  const size_t edge = static_cast<size_t>(kEdgeFraction * static_cast<double>(count));
  const size_t n = count - 2 * edge;
  // Fewer than 8 analysed samples cannot tell the tones apart.
  if (n < 8) return -1;
  std::vector<float> windowed(n);
  double windowSum = 0, windowSquares = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    // A Hann window with a half-sample offset, so no weight is exactly zero.
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / n);
    const double v = w * samples[edge + i];
    windowed[i] = static_cast<float>(v);
    windowSum += w;
    windowSquares += w * w;
    energy += v * v;
  }
  // Dividing by the window's squares estimates the unwindowed mean square. Zero or NaN energy
  // makes the next line reject the segment.
  const double meanSquare = energy / windowSquares;
  if (!(meanSquare > 0)) return -1;
  int bestLow = 0, bestHigh = 0;
  double low = -1, high = -1;
  for (size_t k = 0; k < kLowTones.size(); ++k) {
    const double a = ToneAmplitude(windowed, windowSum, kLowTones[k], rate);
    if (a > low) low = a, bestLow = static_cast<int>(k);
  }
  for (size_t k = 0; k < kHighTones.size(); ++k) {
    const double a = ToneAmplitude(windowed, windowSum, kHighTones[k], rate);
    if (a > high) high = a, bestHigh = static_cast<int>(k);
  }
  // Both tones present, and together most of the sound.
  if (std::min(low, high) < 0.25 * std::max(low, high)) return -1;
  // Two sines of amplitudes a and b have a mean square of (a² + b²) / 2. Broadband noise spreads
  // its energy and fails this half-share test.
  if ((low * low + high * high) / 2.0 < 0.5 * meanSquare) return -1;
  return bestLow * static_cast<int>(kHighTones.size()) + bestHigh;
}

}  // namespace

// On false, lowHz and highHz are left as they were.
bool SymbolTones(int symbol, double& lowHz, double& highHz) {
  if (symbol < 0 || symbol >= kSymbolCount) return false;
  lowHz = kLowTones[static_cast<size_t>(symbol) / kHighTones.size()];
  highHz = kHighTones[static_cast<size_t>(symbol) % kHighTones.size()];
  return true;
}

// The position in kAlphabet is also the symbol number; for example, 'A' gives 26.
int SymbolOf(char character) {
  const size_t at = kAlphabet.find(character);
  return at == std::string_view::npos || character == '\0' ? -1 : static_cast<int>(at);
}

bool Encode(std::string_view text, int sampleRate, const EncodeOptions& options, std::vector<float>& samples,
            std::string& error) {
  samples.clear();
  if (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate) {
    error = "Sample rate " + std::to_string(sampleRate) + " Hz is outside " + std::to_string(kMinSampleRate) +
            " to " + std::to_string(kMaxSampleRate) + " Hz";
    return false;
  }
  if (!(options.symbolSeconds >= kMinSymbolSeconds && options.symbolSeconds <= kMaxSymbolSeconds)) {
    error = "Symbol length " + std::to_string(options.symbolSeconds) + " s is outside " +
            std::to_string(kMinSymbolSeconds) + " to " + std::to_string(kMaxSymbolSeconds) + " s";
    return false;
  }
  if (!(options.level > 0 && options.level <= 0.5)) {
    error = "Level " + std::to_string(options.level) + " is outside (0, 0.5]";
    return false;
  }
  // Lead writes G of silence before the first symbol, so the first onset is preceded by quiet.
  Synthesiser synthesiser(sampleRate, options, samples);
  if (!synthesiser.Lead(error)) return false;
  for (size_t i = 0; i < text.size();) {
    const uint32_t c = NextCodePoint(text, i);
    if (IsWhitespace(c)) {
      if (!synthesiser.Space(error)) return false;
      continue;
    }
    // Only ASCII is looked up; any other code point, including U+FFFD from bad UTF-8, goes the
    // escape route.
    const int symbol = c < 0x80 ? SymbolOf(static_cast<char>(c)) : -1;
    if (symbol >= 0) {
      if (!synthesiser.Symbol(symbol, error)) return false;
      continue;
    }
    if (!synthesiser.Symbol(kEscapeSymbol, error)) return false;
    // Six nibbles from bit 20 down cover 24 bits, enough for U+10FFFF. U+00E9 becomes 0 0 0 0 e 9.
    for (int shift = 20; shift >= 0; shift -= 4) {
      const char digit = "0123456789abcdef"[(c >> shift) & 0xF];
      if (!synthesiser.Symbol(SymbolOf(digit), error)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding

StreamDecoder::StreamDecoder(int sampleRate) : rate_(std::clamp(sampleRate, kMinSampleRate, kMaxSampleRate)) {
  // At 8000 Hz a frame is 16 samples and maxSegment_ is 3600. decay_ = 0.5^(16/1200) halves the
  // peak every 75 frames, or 0.15 s.
  frameLength_ = std::max<size_t>(1, static_cast<size_t>(std::lround(kFrameSeconds * rate_)));
  maxSegment_ = static_cast<size_t>(kMaxSegmentSeconds * rate_);
  decay_ = std::pow(0.5, static_cast<double>(frameLength_) / (kPeakHalfLife * rate_));
  frame_.reserve(frameLength_);
}

// rate_ is already clamped, so the rebuilt decoder has the same frame length and decay.
void StreamDecoder::Reset() { *this = StreamDecoder(rate_); }

void StreamDecoder::Feed(const float* samples, size_t count) {
  if (samples == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    float x = samples[i];
    // A non-finite sample would otherwise make the frame energy, and then the peak, NaN or
    // infinite for the rest of the stream.
    if (!std::isfinite(x)) x = 0;
    frame_.push_back(x);
    frameEnergy_ += static_cast<double>(x) * x;
    ++position_;
    if (frame_.size() == frameLength_) EndFrame();
  }
}

void StreamDecoder::Skip(uint64_t count) {
  if (count == 0) return;
  // The partial frame and any open segment are closed first, so nothing spans the skipped stretch
  // and a symbol is never joined across it.
  if (!frame_.empty()) EndFrame();
  if (inSegment_) EndSegment();
  position_ += count;
  // Decays the peak as if count / frameLength_ silent frames had passed.
  peak_ *= std::pow(decay_, static_cast<double>(count) / static_cast<double>(frameLength_));
}

void StreamDecoder::Finish() {
  if (!frame_.empty()) EndFrame();
  if (inSegment_) EndSegment();
  // An escape still waiting for digits becomes U+FFFD spanning its ESC to the last symbol's end.
  if (escapeDigits_ >= 0) {
    AppendCodePoint(kReplacement, escapeStart_, lastEnd_);
    escapeDigits_ = -1;
  }
}

void StreamDecoder::EndFrame() {
  const size_t length = frame_.size();
  const double rms = std::sqrt(frameEnergy_ / static_cast<double>(length));
  peak_ = std::max(rms, peak_ * decay_);
  // With a recent peak of 0.1, a frame needs an RMS of at least 0.01, but never less than
  // kFloorRms.
  const bool voiced = rms >= std::max(kFloorRms, kRelativeThreshold * peak_);
  if (voiced || inSegment_) {
    if (!inSegment_) {
      inSegment_ = true;
      overlong_ = false;
      segment_.clear();
      // position_ already counts this frame, so subtracting its length gives its first sample.
      segmentStart_ = position_ - length;
    }
    if (!overlong_) {
      segment_.insert(segment_.end(), frame_.begin(), frame_.end());
      if (segment_.size() > maxSegment_) {
        overlong_ = true;  // a long sound is no symbol: passed over until silence
        segment_.clear();
        segment_.shrink_to_fit();
      }
    }
    if (voiced) {
      silentFrames_ = 0;
      // Only voiced frames move the end, so the trailing silent frames that close the segment are
      // left out of its span and of Classify's input.
      segmentEnd_ = position_;
      segmentVoicedLength_ = segment_.size();
    } else if (++silentFrames_ >= kSilentFramesToEnd) {
      EndSegment();
    }
  }
  frame_.clear();
  frameEnergy_ = 0;
}

void StreamDecoder::EndSegment() {
  inSegment_ = false;
  silentFrames_ = 0;
  const size_t voiced = segmentVoicedLength_;
  // At 8000 Hz at least 160 voiced samples are needed; shorter clicks are dropped.
  if (!overlong_ && voiced >= static_cast<size_t>(kMinSegmentSeconds * rate_)) {
    const int symbol = Classify(segment_.data(), std::min(voiced, segment_.size()), rate_);
    if (symbol >= 0) TakeSymbol(symbol, segmentStart_, segmentEnd_);
  }
  segment_.clear();
  segmentVoicedLength_ = 0;
  overlong_ = false;
}

void StreamDecoder::TakeSymbol(int symbol, uint64_t start, uint64_t end) {
  bool wordBreak = false;
  if (haveSymbol_) {
    // Segments arrive in time order, so start is never before lastEnd_. A gap is a word break when
    // it exceeds 0.75 × the mean of the two symbols' lengths.
    const double gap = static_cast<double>(start - lastEnd_);
    const double lengths = static_cast<double>((lastEnd_ - lastStart_) + (end - start)) / 2.0;
    wordBreak = gap > kWordGapFactor * lengths;
  }
  // A word break inside an escape closes it as U+FFFD before the break is placed.
  if (wordBreak && escapeDigits_ >= 0) {
    AppendCodePoint(kReplacement, escapeStart_, lastEnd_);
    escapeDigits_ = -1;
  }
  if (wordBreak) AppendBreak();
  haveSymbol_ = true;
  lastStart_ = start;
  lastEnd_ = end;

  if (escapeDigits_ >= 0) {
    const int digit = HexValue(symbol);
    if (digit >= 0) {
      escapeValue_ = (escapeValue_ << 4) | static_cast<uint32_t>(digit);
      if (++escapeDigits_ == 6) {
        escapeDigits_ = -1;
        const uint32_t c = escapeValue_;
        // Zero is refused along with surrogates and values above U+10FFFF; for example, digits 0 0
        // 0 0 e 9 give U+00E9.
        const bool valid = c != 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        AppendCodePoint(valid ? c : kReplacement, escapeStart_, end);
      }
      return;
    }
    // A non-hex symbol ends the escape as U+FFFD up to this symbol's start. The symbol itself is
    // then handled normally, so it may open a new escape.
    AppendCodePoint(kReplacement, escapeStart_, start);
    escapeDigits_ = -1;
  }
  if (symbol == kEscapeSymbol) {
    escapeDigits_ = 0;
    escapeValue_ = 0;
    escapeStart_ = start;
    return;
  }
  // The cast keeps a char from sign-extending into a huge code point.
  AppendCodePoint(static_cast<unsigned char>(kAlphabet[static_cast<size_t>(symbol)]), start, end);
}

void StreamDecoder::AppendBreak() { breakPending_ = true; }

// The space is written only when text already exists and a code point follows it, so the text
// never starts or ends with a space. char0 and char1 are byte offsets into the UTF-8 text.
void StreamDecoder::AppendCodePoint(uint32_t codePoint, uint64_t start, uint64_t end) {
  std::string& text = transcript_.text;
  if (breakPending_ && !text.empty()) {
    text += ' ';
    inWord_ = false;
  }
  breakPending_ = false;
  const double rate = static_cast<double>(rate_);
  if (!inWord_) {
    Word word;
    word.start = static_cast<double>(start) / rate;
    word.char0 = static_cast<int32_t>(text.size());
    transcript_.words.push_back(word);
    inWord_ = true;
  }
  AppendUtf8(text, codePoint);
  Word& word = transcript_.words.back();
  word.end = static_cast<double>(end) / rate;
  word.char1 = static_cast<int32_t>(text.size());
}

// Finish runs once at the end, so a symbol sounding up to the last sample and an unfinished escape
// are both taken.
Transcript Decode(const float* samples, size_t count, int sampleRate) {
  StreamDecoder decoder(sampleRate);
  decoder.Feed(samples, count);
  decoder.Finish();
  return decoder.transcript();
}

}  // namespace tonecodec
