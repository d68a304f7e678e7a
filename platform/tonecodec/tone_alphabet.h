// The tone alphabet: the "speech" of the stand-in voice and speech libraries.
//
// Every character of a text is spoken as a symbol of two simultaneous tones, one
// from a low group of 8 and one from a high group of 10, all between 400 and
// 3200 Hz, so that a symbol survives resampling down to 8 kHz and 8-bit samples.
// A decoder finds the symbols again with Goertzel filters and answers the text and
// the time range of every word. Real work on real audio, deterministic, and
// small enough to run faster than real time by orders of magnitude.
//
// Layout of spoken text (D = symbol length, G = D / 4):
//   G of silence, then per character: D of its two tones (raised-cosine edges)
//   followed by G of silence. Whitespace (space, tab, CR, LF) is D + G of silence.
//
// The alphabet (80 symbols, symbol = low * 10 + high):
//   a-z, A-Z, 0-9 and . , ? ! ' " - : ; ( ) / & + * # @  (79 characters)
//   ESC: any other code point is spoken as ESC followed by its six lowercase hex
//        digits (U+00E9 -> ESC 0 0 0 0 e 9); invalid UTF-8 is spoken as U+FFFD.
//
// What decoding answers: the text with runs of whitespace as one space and none
// at either end, and one Word per run of non-space characters with its start
// and end in seconds and its byte offsets [char0, char1) into the text.
// Sound that is not a symbol (noise, a long tone) is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tonecodec {

// Lowest sample rate the tones survive in (the highest tone is 3200 Hz).
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 768000;
// Limits of the symbol length.
inline constexpr double kMinSymbolSeconds = 0.05;
inline constexpr double kMaxSymbolSeconds = 0.25;

struct EncodeOptions {
  // Length of one character's tones, kMinSymbolSeconds to kMaxSymbolSeconds.
  double symbolSeconds = 0.08;
  // RMS of a symbol's steady part, full scale 1.0; above 0 and at most 0.5 (the
  // peak of the two tones then stays within full scale).
  double level = 0.1;
  // 0: every symbol alike. Otherwise the seed shapes each symbol (loudness
  // 0.75-1.0 of level, balance of its two tones, length +-10 %, gap -10..+30 %,
  // phases) in a way the decoder still reads.
  uint64_t seed = 0;
  // Refusal limit for the output, in samples.
  size_t maxSamples = size_t{1} << 26;
};

// Speaks text at sampleRate into samples (float, full scale +-1.0; replaced).
// False with error for a sample rate outside kMinSampleRate..kMaxSampleRate, a
// symbol length or level out of range, or an output above maxSamples.
bool Encode(std::string_view text, int sampleRate, const EncodeOptions& options, std::vector<float>& samples,
            std::string& error);

struct Word {
  double start = 0;  // seconds from the first sample the decoder saw
  double end = 0;
  int32_t char0 = 0;  // byte offset of the word's first byte in the text
  int32_t char1 = 0;  // byte offset just past its last byte
};

struct Transcript {
  std::string text;
  std::vector<Word> words;
};

// Decodes a stream piece by piece. The transcript only ever grows: a symbol is
// taken once the silence after it is heard, and a space only when the next
// word begins, so every transcript is a prefix of the later ones.
class StreamDecoder {
 public:
  // sampleRate: kMinSampleRate..kMaxSampleRate (clamped into that range).
  explicit StreamDecoder(int sampleRate);

  // Samples (float, full scale +-1.0) that follow the ones already seen.
  void Feed(const float* samples, size_t count);
  // Samples passed over (counted as silence): keeps the time line right when a
  // caller only feeds the parts a voice activity detector marked.
  void Skip(uint64_t count);
  // Takes a symbol still sounding and ends an unfinished escape (as U+FFFD).
  // The stream may go on afterwards.
  void Finish();
  // Back to the start of a new stream at the same rate.
  void Reset();

  const Transcript& transcript() const { return transcript_; }
  int sampleRate() const { return rate_; }
  // Samples seen or skipped so far.
  uint64_t position() const { return position_; }

 private:
  void EndFrame();
  void EndSegment();
  void TakeSymbol(int symbol, uint64_t start, uint64_t end);
  void AppendCodePoint(uint32_t codePoint, uint64_t start, uint64_t end);
  void AppendBreak();

  int rate_;
  size_t frameLength_;      // samples per energy frame (2 ms)
  size_t maxSegment_;       // longest segment taken as a symbol
  uint64_t position_ = 0;   // samples seen or skipped
  std::vector<float> frame_;  // samples of the frame being filled
  double frameEnergy_ = 0;
  double peak_ = 0;         // decaying peak of the frame RMS
  double decay_ = 1;        // per frame
  // The voiced segment being heard.
  bool inSegment_ = false;
  bool overlong_ = false;
  uint64_t segmentStart_ = 0;
  uint64_t segmentEnd_ = 0;  // end of its last voiced frame
  int silentFrames_ = 0;
  std::vector<float> segment_;
  size_t segmentVoicedLength_ = 0;  // samples of segment_ up to its last voiced frame
  // The symbols taken.
  bool haveSymbol_ = false;
  uint64_t lastStart_ = 0;
  uint64_t lastEnd_ = 0;
  bool breakPending_ = false;
  int escapeDigits_ = -1;  // -1: no escape open; else hex digits read so far
  uint32_t escapeValue_ = 0;
  uint64_t escapeStart_ = 0;
  bool inWord_ = false;
  Transcript transcript_;
};

// The whole of a recording at once.
Transcript Decode(const float* samples, size_t count, int sampleRate);

// The tones of a symbol (for tests and tools): false for an index outside 0..79.
bool SymbolTones(int symbol, double& lowHz, double& highHz);
// The symbol of a character of the alphabet, -1 for any other (ESC is 79).
int SymbolOf(char character);
inline constexpr int kEscapeSymbol = 79;

}  // namespace tonecodec
