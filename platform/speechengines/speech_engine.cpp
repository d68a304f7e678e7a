/*
 * Implements the context behind both export sets. A context holds the parsed model and codec files
 * and a ggml backend; synthesis turns text into samples through the tone codec, shaped by a voice
 * taken from given codes or an embedding, from reference audio, or from defaults. Live handles sit
 * in a mutex-guarded set that every entry point checks first, and the selected device is shared
 * state read only by later Init calls. Errors are kept per thread for LastError, and each public
 * function runs inside Guarded.
 */
#include "speech_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ggml_devices.h"
#include "tone_alphabet.h"

namespace speechengines {

namespace {

// The longest audio a synthesis answers.
constexpr double kMaxAudioSeconds = 600;

struct Context {
  EngineKind kind;
  ModelFile model;
  CodecFile codec;
  bool useFa = false;
  // Null when the library runs without a ggml device; StopBackend accepts that.
  void* backend = nullptr;
  std::string device;
  // Working memory of the synthesis (one at a time per context), kept from run
  // to run so that a run does not fault in fresh pages.
  std::vector<float> speech;
  std::vector<float> piece;
};

// Kept per thread, so one thread's failure does not overwrite the message another thread is about
// to read. LastError's pointer stays valid until that thread's next failure.
thread_local std::string t_lastError;

// Guards both the selected device and the set of live contexts.
std::mutex g_mutex;
std::string g_selectedDevice;  // empty: ggml's first
std::set<const void*> g_contexts;

// Stores the message and returns -1, the failure value of the int entry points.
int Fail(std::string text) {
  t_lastError = std::move(text);
  return -1;
}

// The live context behind handle, or null with the error set.
Context* Live(void* handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Membership in the set decides, not the pointer's value, so a freed or foreign handle is
  // refused rather than dereferenced.
  if (handle == nullptr || g_contexts.count(handle) == 0) {
    t_lastError = "not a context of this library";
    return nullptr;
  }
  return static_cast<Context*>(handle);
}

// Lets a model file make an operation fail on purpose with a chosen text; returns true when the
// file has an entry for that operation.
bool Fails(const Context& context, const char* operation) {
  auto it = context.model.failures.find(operation);
  if (it == context.model.failures.end()) return false;
  t_lastError = it->second;
  return true;
}

// Scrambles all 64 bits so that inputs differing in one bit, such as consecutive chunk indices,
// give unrelated seeds.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Folds each value's four bytes into the hash in order, so the same codes or embedding always give
// the same fingerprint.
template <class T>
uint64_t Fingerprint(uint64_t hash, const T* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &values[i], sizeof bits);
    hash = Mix(hash ^ bits);
  }
  return hash;
}

// How a voice speaks: loudness, tempo (symbol length factor) and the shaping of
// its symbols.
struct Voice {
  double level = 0.1;
  double tempo = 1.0;
  uint64_t fingerprint = 0;
};

// Example: rms 0.8 is clamped to 0.5, and a pitch of 100 Hz gives tempo 1 + 50/1000 = 1.05. A
// non-positive rms or pitch keeps the defaults 0.1 and 1.0.
Voice VoiceOf(double rms, double pitchHz, uint64_t fingerprint) {
  Voice voice;
  if (rms > 0) voice.level = std::clamp(rms, 0.02, 0.5);
  // Deeper voices speak a little slower.
  if (pitchHz > 0) voice.tempo = std::clamp(1.0 + (150.0 - pitchHz) / 1000.0, 0.9, 1.1);
  voice.fingerprint = fingerprint;
  return voice;
}

// Checks the voice against the model and the codec and reads how it speaks.
bool ReadVoice(const Context& context, const VoiceInput& input, Voice& voice) {
  const int K = context.codec.codebooks;
  const int levels = context.codec.levels;
  // The most frames reference audio can yield: 30 seconds with 40 ms frames gives ceil(750) = 750.
  const int64_t maxFrames =
      static_cast<int64_t>(std::ceil(context.model.maxReferenceSeconds * 1000.0 / context.codec.frameMs));
  if (input.T < 0 || input.T > maxFrames) {
    t_lastError = "voice has " + std::to_string(input.T) + " code frames, this model takes 0 to " +
                  std::to_string(maxFrames);
    return false;
  }
  if (input.codes == nullptr && input.T > 0) {
    t_lastError = "voice has code frames but no codes";
    return false;
  }
  // Rows of another width than the codec's would be read past their end.
  if (input.T > 0 && input.K != K) {
    t_lastError = "voice codes have " + std::to_string(input.K) + " values per frame, this codec has " +
                  std::to_string(K);
    return false;
  }
  const size_t codeCount = input.codes != nullptr ? static_cast<size_t>(input.T) * K : 0;
  for (size_t i = 0; i < codeCount; ++i) {
    if (input.codes[i] < 0 || input.codes[i] >= levels) {
      t_lastError = "voice code " + std::to_string(input.codes[i]) + " is outside 0 to " + std::to_string(levels - 1);
      return false;
    }
  }
  // For both engines the fingerprint starts from the codes, then takes in the embedding (qwen) or
  // the given rms (omnivoice).
  uint64_t fingerprint = Fingerprint(0x5eed, input.codes, codeCount);
  double rms = input.rms;
  double pitch = 0;
  if (context.kind == EngineKind::kQwen) {
    if (input.embedding == nullptr || input.embeddingLength != context.model.embeddingSize) {
      t_lastError = "voice embedding has " + std::to_string(input.embedding ? input.embeddingLength : 0) +
                    " values, this model uses " + std::to_string(context.model.embeddingSize);
      return false;
    }
    for (int32_t i = 0; i < input.embeddingLength; ++i) {
      if (!std::isfinite(input.embedding[i])) {
        t_lastError = "voice embedding holds a value that is not a number";
        return false;
      }
    }
    // The first value is read as the level and the second as pitch in thousands of Hz, so 0.12
    // gives 120 Hz.
    rms = input.embedding[0];
    pitch = input.embedding[1] * 1000.0;
    fingerprint = Fingerprint(fingerprint, input.embedding, static_cast<size_t>(input.embeddingLength));
  } else {
    // Level and pitch as the codes carry them, frame by frame.
    double levelSum = 0;
    std::vector<double> pitches;
    for (int32_t t = 0; t < input.T; ++t) {
      const int32_t* row = input.codes + static_cast<size_t>(t) * K;
      levelSum += LevelOfCode(row[kLevelColumn], levels);
      if (row[kPitchColumn] > 0) pitches.push_back(PitchOfCode(row[kPitchColumn], levels));
    }
    // The negated test also catches NaN. With no frames the level becomes -1, which VoiceOf treats
    // as no level given.
    if (!(rms >= 0)) rms = input.T > 0 ? levelSum / input.T : -1;
    if (!pitches.empty()) {
      // Takes the median of the voiced frames, so a few outliers do not set the tempo; frames
      // whose pitch code is 0 are left out.
      std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
      pitch = pitches[pitches.size() / 2];
    }
    fingerprint = Fingerprint(fingerprint, &input.rms, 1);
  }
  voice = VoiceOf(rms, pitch, fingerprint);
  return true;
}

// Chunks of at most max bytes, split after whitespace where possible and never
// inside a UTF-8 sequence.
std::vector<std::string_view> Chunks(std::string_view text, size_t max) {
  std::vector<std::string_view> chunks;
  size_t start = 0;
  while (start < text.size()) {
    // Example: "hello world" with max 8 first ends at 8, then walks back past "wo" to just after
    // the space, giving "hello " and then "world".
    size_t end = std::min(text.size(), start + max);
    if (end < text.size()) {
      size_t cut = end;
      while (cut > start && text[cut - 1] != ' ' && text[cut - 1] != '\n' && text[cut - 1] != '\t') --cut;
      // With no whitespace in reach, end backs off over UTF-8 continuation bytes so the cut lands
      // on a sequence start. It never goes below one byte, which keeps the loop moving.
      if (cut > start) {
        end = cut;
      } else {
        while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      }
    }
    chunks.push_back(text.substr(start, end - start));
    start = end;
  }
  return chunks;
}

// Nothing may leave the library's C functions as an exception.
template <class Result, class Body>
Result Guarded(Result failed, Body body) {
  // Any exception from body becomes the thread's last error and yields the failure value.
  try {
    return body();
  } catch (const std::exception& error) {
    t_lastError = error.what();
  } catch (...) {
    t_lastError = "internal error";
  }
  return failed;
}

int SetBackendUnguarded(const char* deviceName) {
  const std::string name = deviceName != nullptr ? deviceName : "";
  std::string error;
  // An empty name is accepted without a lookup and means ggml's first device; an unknown name
  // leaves the previous selection in place.
  if (!name.empty() && !FindDevice(name, error)) return Fail(error);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only contexts made after this call use the new device; existing contexts keep their backend.
  g_selectedDevice = name;
  return 0;
}

void* InitUnguarded(EngineKind kind, const tts_init_params* params) {
  if (params == nullptr || params->model_path == nullptr || params->codec_path == nullptr) {
    Fail("no model or codec file given");
    return nullptr;
  }
  // The unique_ptr deletes the context on every early return; only a fully started context is
  // released to the caller.
  auto context = std::make_unique<Context>();
  context->kind = kind;
  context->useFa = params->use_fa;
  std::string error;
  if (!ReadModelFile(params->model_path, kind, context->model, error) ||
      !ReadCodecFile(params->codec_path, kind, context->codec, error)) {
    Fail(error);
    return nullptr;
  }
  // Checked only after both files parse, so a planned init failure needs valid files to take
  // effect.
  if (Fails(*context, "init")) return nullptr;
  std::string device;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied under the lock and used outside it, so a slow backend start does not hold the mutex.
    device = g_selectedDevice;
  }
  if (!StartBackend(device, context->backend, context->device, error)) {
    Fail(error);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Registered last, so Live never sees a context whose backend has not started.
  g_contexts.insert(context.get());
  return context.release();
}

int ExtractVoiceUnguarded(void* handle, const float* samples, int count, VoiceProfile& voice) {
  Context* context = Live(handle);
  if (context == nullptr) return -1;
  if (Fails(*context, "extract_voice_ref")) return -1;
  std::string error;
  // Reference audio is mono at 24000 Hz, whatever rate the model speaks at.
  if (!AnalyseReference(samples, count, 24000, context->model, context->codec, voice, error)) return Fail(error);
  return 0;
}

int SynthesizeUnguarded(void* handle, const SynthesisInput& input, tts_audio* audio) {
  Context* context = Live(handle);
  if (context == nullptr) return -1;
  if (audio == nullptr || input.text == nullptr) return Fail("no text or audio block given");
  if (Fails(*context, "synthesize")) return -1;
  const ModelFile& model = context->model;
  const std::string lang = input.lang != nullptr ? input.lang : "";
  // An empty language, or a model that lists none, accepts the request; otherwise the language
  // must match a listed name exactly.
  if (!lang.empty() && !model.languages.empty() &&
      std::find(model.languages.begin(), model.languages.end(), lang) == model.languages.end()) {
    return Fail("language '" + lang + "' is not spoken by this model");
  }
  // Written as a negated range so that NaN also fails.
  if (!(input.speed >= 0.25f && input.speed <= 4.0f)) return Fail("speed must be from 0.25 to 4");
  if (input.refSampleCount < 0 || (input.refSampleCount > 0 && input.refSamples == nullptr)) {
    return Fail("reference audio block is inconsistent");
  }

  // The voice: the one given, else one cloned from the reference audio, else the model's own.
  Voice voice;
  if (input.hasVoice) {
    if (!ReadVoice(*context, input.voice, voice)) return -1;
  } else if (input.refSampleCount > 0) {
    VoiceProfile profile;
    std::string error;
    if (!AnalyseReference(input.refSamples, input.refSampleCount, 24000, model, context->codec, profile, error)) {
      return Fail(error);
    }
    // A cloned voice is fingerprinted from the profile's embedding, so the same reference audio
    // gives the same fingerprint.
    voice = VoiceOf(profile.rms, profile.pitchHz, Fingerprint(0x5eed, profile.embedding.data(), profile.embedding.size()));
  }

  tonecodec::EncodeOptions options;
  // Example: symbolMs 80, tempo 1.05 and speed 2 give 0.08 × 1.05 / 2 = 0.042 s per symbol, which
  // is then kept within the codec's bounds.
  options.symbolSeconds = std::clamp(context->codec.symbolMs / 1000.0 * voice.tempo / input.speed,
                                     tonecodec::kMinSymbolSeconds, tonecodec::kMaxSymbolSeconds);
  options.level = voice.level;
  const uint64_t shaping = Mix(static_cast<uint64_t>(input.seed)) ^ voice.fingerprint;
  // At 24000 Hz this is 14,400,000 samples; even at the 192000 Hz ceiling the total still fits the
  // int32 count below.
  const size_t maxSamples = static_cast<size_t>(kMaxAudioSeconds * model.sampleRate);

  const std::vector<std::string_view> chunks =
      Chunks(input.text, static_cast<size_t>(std::max<int32_t>(1, input.maxChunkChars)));
  // Room for the whole speech at once: a character takes at most its symbol,
  // lengthened by a tenth, and a gap lengthened by three tenths.
  std::vector<float>& speech = context->speech;
  std::vector<float>& piece = context->piece;
  speech.clear();
  // Example: 10 bytes of text with 0.08 s symbols at 24000 Hz reserve (10 + 2) × 1.45 × 0.08 ×
  // 24000 ≈ 33408 samples, capped at maxSamples.
  speech.reserve(std::min(maxSamples, static_cast<size_t>((std::strlen(input.text) + 2) * 1.45 *
                                                           options.symbolSeconds * model.sampleRate)));
  if (input.progress) input.progress(0.0f, input.progressData);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Checked before each chunk; a cancel returns without touching audio.
    if (input.cancel && input.cancel(input.cancelData)) return kTtsStatusCancelled;
    options.seed = Mix(shaping + i) | 1;  // never 0: every symbol is shaped
    // Each chunk may only use what earlier chunks left of the overall limit.
    options.maxSamples = maxSamples - std::min(maxSamples, speech.size());
    std::string error;
    if (!tonecodec::Encode(chunks[i], model.sampleRate, options, piece, error)) return Fail(error);
    speech.insert(speech.end(), piece.begin(), piece.end());
    if (model.stepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(model.stepMs));
    if (input.progress) input.progress(static_cast<float>(i + 1) / static_cast<float>(chunks.size()), input.progressData);
  }
  // Empty text gives no chunks, so the codec is still asked once and progress still ends at 1.
  if (chunks.empty()) {
    std::string error;
    if (!tonecodec::Encode("", model.sampleRate, options, speech, error)) return Fail(error);
    if (input.progress) input.progress(1.0f, input.progressData);
  }

  const int32_t count = static_cast<int32_t>(speech.size());
  // At least one float is allocated, so empty speech still gets a non-null block for AudioFree.
  float* samples = static_cast<float*>(std::malloc(std::max<size_t>(1, speech.size()) * sizeof(float)));
  if (samples == nullptr) return Fail("out of memory");
  std::copy(speech.begin(), speech.end(), samples);
  // Above 4,194,304 floats (16 MiB), both buffers are released instead of kept for the next run.
  if (speech.capacity() > (size_t{1} << 22)) {  // long speech: not kept
    std::vector<float>().swap(speech);
    std::vector<float>().swap(piece);
  }
  audio->samples = samples;
  audio->n_samples = count;
  // The model file's audioFaults settings apply only here, to the block handed out, after the real
  // samples were made.
  audio->sample_rate = model.reportRate ? model.sampleRate : model.reportedRate;
  if (model.samplesFault == "negativeCount") {
    audio->n_samples = -count;
  } else if (model.samplesFault == "null") {
    std::free(samples);
    audio->samples = nullptr;
  }
  return 0;
}

}  // namespace

const char* LastError() { return t_lastError.c_str(); }

void Free(void* handle) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Erasing under the lock makes a second Free of the same handle do nothing, and Live refuses
    // the handle from then on.
    if (handle == nullptr || g_contexts.erase(handle) == 0) return;
  }
  auto* context = static_cast<Context*>(handle);
  StopBackend(context->backend);
  delete context;
}

// The engine kind is not used; one device selection serves every context this code makes.
int SetBackend(EngineKind, const char* deviceName) {
  return Guarded(-1, [&] { return SetBackendUnguarded(deviceName); });
}

void* Init(EngineKind kind, const tts_init_params* params) {
  return Guarded<void*>(nullptr, [&] { return InitUnguarded(kind, params); });
}

int ExtractVoice(void* context, const float* samples, int count, VoiceProfile& voice) {
  return Guarded(-1, [&] { return ExtractVoiceUnguarded(context, samples, count, voice); });
}

int Synthesize(void* context, const SynthesisInput& input, tts_audio* audio) {
  return Guarded(-1, [&] { return SynthesizeUnguarded(context, input, audio); });
}

void AudioFree(tts_audio* audio) {
  // sample_rate is left as it was; samples and count are reset, so a second call frees nothing.
  if (audio == nullptr) return;
  std::free(audio->samples);
  audio->samples = nullptr;
  audio->n_samples = 0;
}

}  // namespace speechengines
