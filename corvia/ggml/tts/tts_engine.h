// The speech engine interface the JavaScript classes use, and the records that
// cross it: a cloned voice, a synthesis request and its audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ggmlns {

constexpr int kEngineQwen = 0;
constexpr int kEngineOmniVoice = 1;

// A voice cloned from reference audio.
struct TtsVoice {
  int engine = kEngineQwen;  // engine code of the engine that cloned it
  std::string model;         // that engine's model identifier
  std::string refText;       // transcript of the reference audio
  // qwen
  std::vector<float> embedding;
  std::vector<int32_t> refCodes;  // refCodesT rows of refCodesK values
  int32_t refCodesK = 0;
  int32_t refCodesT = 0;
  // omnivoice
  std::vector<int32_t> codes;  // codesT rows of codesK values
  int32_t codesK = 0;
  int32_t codesT = 0;
  float refRms = -1.0f;
};

// One synthesis request. It does not own the voice or the samples.
struct TtsSynthParams {
  std::string text;
  std::string lang;
  int64_t seed = 42;
  float speed = 1.0f;  // omnivoice only
  const TtsVoice* voice = nullptr;
  const float* refAudio = nullptr;  // mono 24000 Hz, used only without a voice
  int32_t refAudioCount = 0;
  std::string refText;  // empty: the voice's
};

struct TtsAudio {
  std::vector<float> samples;  // mono
  int sampleRate = 24000;
};

class ITtsEngine {
 public:
  virtual ~ITtsEngine() = default;
  virtual int engine() const = 0;  // kEngineQwen or kEngineOmniVoice
  virtual const std::string& modelId() const = 0;
  virtual int abiVersion() const = 0;
  // On success voice is replaced by the voice cloned from samples (mono float, 24000 Hz).
  virtual bool encodeReference(const float* samples, int32_t count, const std::string& refText, TtsVoice& voice,
                               std::string& error) = 0;
  // Runs on a worker thread; requestCancel and progress may be called meanwhile.
  virtual bool synthesize(const TtsSynthParams& request, TtsAudio& audio, std::string& error) = 0;
  virtual void requestCancel() = 0;
  virtual void clearCancel() = 0;
  virtual float progress() const = 0;
};

// Whether count values are exactly T rows of K values, neither of them negative:
// what an engine hands to its library, which reads T rows of K values.
inline bool CodesFit(uint64_t count, int32_t K, int32_t T) {
  return K >= 0 && T >= 0 && count == static_cast<uint64_t>(K) * static_cast<uint64_t>(T);
}

// The same for the codes of a voice; otherwise error says so.
inline bool CodesFit(const char* name, const std::vector<int32_t>& codes, int32_t K, int32_t T, std::string& error) {
  if (CodesFit(codes.size(), K, T)) return true;
  error = std::string("voice '") + name + "' holds " + std::to_string(codes.size()) + " values, not " +
          std::to_string(T) + " rows of " + std::to_string(K);
  return false;
}

// "qwen" for code 0, "omnivoice" for any other code.
inline const char* EngineName(int engine) { return engine == kEngineQwen ? "qwen" : "omnivoice"; }

}  // namespace ggmlns
