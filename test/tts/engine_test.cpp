// The two speech engines over recording builds of their libraries: what the
// program writes into the libraries' blocks, and how it takes their answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "fixtures/recording_engine.h"
#include "ggml/ggml_runtime.h"
#include "ggml_test_support.h"
#include "ggml/tts/omnivoice_engine.h"
#include "ggml/tts/qwen_engine.h"

using ggmlns::ITtsEngine;
using ggmlns::OmniVoiceEngine;
using ggmlns::QwenEngine;
using ggmlns::TtsAudio;
using ggmlns::TtsSynthParams;
using ggmlns::TtsVoice;

namespace {

// One ggml directory for the process: the real ggml and the two recording libraries.
class EngineDirectory : public ::testing::Environment {
 public:
  // Runs once before any test: links the real ggml into a temporary directory, copies the
  // recording libraries beside it, points NEUVEX_GGML_DIR at it and requires GgmlRuntime to bind
  // it, so every engine created later loads its library from here.
  void SetUp() override {
    dir_ = std::make_unique<ggml_test::TempDir>();
    ggml_test::LinkRealGgml(dir_->str());
    ggml_test::CopyFiles(RECORDING_ENGINES_DIR, dir_->str());
    setenv("NEUVEX_GGML_DIR", dir_->str().c_str(), 1);
    std::string error;
    ASSERT_TRUE(ggmlns::GgmlRuntime::instance().ensure(error)) << error;
  }
  void TearDown() override { dir_.reset(); }
  // Names a file in the shared directory; it is usable only between SetUp and TearDown, because
  // dir_ is null outside them.
  static std::string Path(const std::string& name) { return *dir_ / name; }

 private:
  // Static, so the free function Library can reach the directory without holding the environment
  // object.
  static inline std::unique_ptr<ggml_test::TempDir> dir_;
};

// Probe yields the named library's recording_engine function, which is called to get the library's
// shared record; tests read the calls the library saw from it and set its answers on it.
recording::Engine& Library(const char* name) {
  return *ggml_test::Probe<recording::Engine* (*)()>(EngineDirectory::Path(name), "recording_engine")();
}

// One engine under test: the name used in test names, its library file, the prefix its error
// messages carry and the factory that creates it.
struct Kind {
  const char* name;
  const char* library;
  const char* prefix;
  std::unique_ptr<ITtsEngine> (*create)(const std::string&, const std::string&, const std::string&, bool,
                                        const std::string&, std::string&);
};
const Kind kQwen{"qwen", "libqwen.so", "qt_", &QwenEngine::create};
const Kind kOmniVoice{"omnivoice", "libomnivoice.so", "ov_", &OmniVoiceEngine::create};
// Lets gtest print a Kind by its name in failure messages.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class Engines : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string error;
    // Created with useFa true and an empty device; each test starts with this live engine, whose
    // creation is the last one the library recorded.
    engine_ = GetParam().create("model-id", "/m/model.bin", "/m/codec.bin", true, "", error);
    ASSERT_TRUE(engine_) << error;
    // Answers back to their defaults for every test.
    recording::Engine& lib = library();
    // The record is shared by every test in the process, so its answers are reset here; fields not
    // reset, such as failInit and initDelayMs, must be restored by the test that changes them.
    lib.lastError = nullptr;
    lib.synthStatus = 0;
    lib.samples = {0.5f, -0.5f, 0.25f};
    // With kOwnCount the Results test expects exactly the three samples set above.
    lib.sampleCount = recording::Engine::kOwnCount;
    lib.nullSamples = false;
    lib.sampleRate = 24000;
    lib.extractStatus = 0;
  }
  recording::Engine& library() { return Library(GetParam().library); }
  // Tells the kinds apart by name; the tests branch on it where the engines send or return fields
  // differently.
  bool qwen() const { return std::string(GetParam().name) == "qwen"; }

  std::unique_ptr<ITtsEngine> engine_;
};

TEST_P(Engines, CreationWritesThePathsAndSelectsTheBackend) {
  recording::Engine& lib = library();
  const recording::Creation& made = lib.creations.back();
  EXPECT_EQ(made.device, "(null)");  // an empty device name selects the library's default
  EXPECT_EQ(made.model, "/m/model.bin");
  EXPECT_EQ(made.codec, "/m/codec.bin");
  EXPECT_TRUE(made.useFa);
  // Fields the program does not write keep the library's defaults.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&made.block);
  // Offsets 0, 7, 25 and 31 of the creation block are sampled; each must still hold kDefaultByte,
  // so the program wrote none of these bytes.
  for (size_t i : {0u, 7u, 25u, 31u}) EXPECT_EQ(bytes[i], recording::kDefaultByte) << i;

  std::string error;
  // A second engine with the device "CPU" and useFa false checks that a named device reaches both
  // set_backend and the creation block and that the flag is written as given.
  auto other = GetParam().create("id2", "m2", "c2", false, "CPU", error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(lib.backends.back(), "CPU");
  EXPECT_EQ(lib.creations.back().device, "CPU");
  EXPECT_FALSE(lib.creations.back().useFa);
  EXPECT_EQ(other->modelId(), "id2");
  // engine() is 0 for qwen and 1 for omnivoice, the same numbers TtsVoice::engine carries in the
  // later tests; abiVersion is 3 and 5 respectively.
  EXPECT_EQ(other->engine(), qwen() ? 0 : 1);
  EXPECT_EQ(other->abiVersion(), qwen() ? 3 : 5);

  // Destruction frees the library's context.
  void* context = lib.creations.back().context;
  // Destroying the engine must free the very context its creation recorded, so the freed list ends
  // with it.
  other.reset();
  EXPECT_EQ(lib.freed.back(), context);
}

TEST_P(Engines, FailedCreationReportsTheLibrarysError) {
  recording::Engine& lib = library();
  // Each init failure reads as the engine's prefix, "init failed: " and the library's last error;
  // a null or empty last error becomes "unknown".
  const std::string step = std::string(GetParam().prefix) + "init failed: ";
  struct Case {
    const char* lastError;
    std::string expected;
  } cases[] = {{"no such model", step + "no such model"}, {nullptr, step + "unknown"}, {"", step + "unknown"}};
  lib.failInit = true;
  for (const Case& c : cases) {
    lib.lastError = c.lastError;
    std::string error;
    EXPECT_FALSE(GetParam().create("id", "m", "c", true, "", error));
    EXPECT_EQ(error, c.expected);
  }
  // SetUp does not reset failInit, so it is cleared here or later creations in this process would
  // fail.
  lib.failInit = false;
}

TEST_P(Engines, RequestFields) {
  recording::Engine& lib = library();
  TtsVoice voice;
  voice.engine = qwen() ? 0 : 1;
  voice.refText = "voice transcript";
  voice.embedding = {1.5f, 2.5f};
  voice.refCodes = {7, 8, 9, 10};
  voice.refCodesK = 2;
  voice.refCodesT = 2;
  voice.codes = {11, 12, 13, 14, 15, 16};
  voice.codesK = 2;
  voice.codesT = 3;
  voice.refRms = 0.75f;
  const std::vector<float> reference{0.1f, 0.2f, 0.3f, 0.4f};

  TtsSynthParams request;
  request.text = "hello there";
  request.seed = 1234567890123LL;
  request.speed = 1.5f;
  TtsAudio audio;
  std::string error;

  // Without a language: qwen sends "english", omnivoice the empty text. Without a
  // voice or reference text, the reference text keeps the library's default.
  request.refAudio = reference.data();
  // Reference audio goes out as pointer and count; with no voice set, the library records all four
  // samples.
  request.refAudioCount = 4;
  ASSERT_TRUE(engine_->synthesize(request, audio, error)) << error;
  EXPECT_EQ(lib.text, "hello there");
  EXPECT_EQ(lib.lang, qwen() ? "english" : "");
  EXPECT_EQ(lib.refText, "");
  EXPECT_EQ(lib.refSamples, reference);
  int64_t seed = 0;
  // The seed is read back as raw bytes of the synthesis block, at offset 64 for qwen and 80 for
  // omnivoice; memcpy avoids an unaligned read, and a change to either block layout moves these
  // offsets.
  std::memcpy(&seed, lib.synthesisBlock.data() + (qwen() ? 64 : 80), sizeof seed);
  EXPECT_EQ(seed, 1234567890123LL);
  if (!qwen()) {
    float speed = 0;
    // Only omnivoice's block is checked for speed, a float at offset 36.
    std::memcpy(&speed, lib.synthesisBlock.data() + 36, sizeof speed);
    EXPECT_EQ(speed, 1.5f);
  }

  // A voice wins over reference audio; its transcript stands in for an empty refText.
  request.lang = "german";
  request.voice = &voice;
  ASSERT_TRUE(engine_->synthesize(request, audio, error)) << error;
  EXPECT_EQ(lib.lang, "german");
  // With a voice set no reference audio is sent, even though refAudio still points at the four
  // samples.
  EXPECT_TRUE(lib.refSamples.empty());
  EXPECT_EQ(lib.refText, "voice transcript");
  EXPECT_EQ(lib.codesK, 2);
  // qwen sends the embedding and the voice's refCodes; omnivoice sends codes and writes refRms as
  // a float at offset 172.
  if (qwen()) {
    EXPECT_EQ(lib.embedding, voice.embedding);
    EXPECT_EQ(lib.codes, voice.refCodes);
  } else {
    EXPECT_EQ(lib.codes, voice.codes);
    float rms = 0;
    std::memcpy(&rms, lib.synthesisBlock.data() + 172, sizeof rms);
    EXPECT_EQ(rms, 0.75f);
  }

  // The request's own transcript wins over the voice's.
  request.refText = "request transcript";
  ASSERT_TRUE(engine_->synthesize(request, audio, error)) << error;
  EXPECT_EQ(lib.refText, "request transcript");

  // qwen: reference codes with T 0 are not sent, the embedding is.
  if (qwen()) {
    // With refCodesT 0 the qwen engine drops the codes but still sends the embedding.
    voice.refCodesT = 0;
    ASSERT_TRUE(engine_->synthesize(request, audio, error)) << error;
    EXPECT_EQ(lib.embedding, voice.embedding);
    EXPECT_TRUE(lib.codes.empty());
  }
}

// A voice whose codes are not T rows of K values is never handed to the library,
// which would read T rows of K values.
TEST_P(Engines, CodesThatAreNotKRowsOfTAreRefused) {
  recording::Engine& lib = library();
  // Cleared so the last check can tell whether synthesize reached the library, which would record
  // "never spoken".
  lib.text.clear();
  struct Case {
    int32_t K, T;
    size_t values;
  } cases[] = {{2, 3, 4}, {4, 3, 6}, {-2, -3, 6}};
  // {2, 3, 4} holds 4 values where 3 rows of 2 need 6, {4, 3, 6} holds 6 where 12 are needed, and
  // {-2, -3, 6} has a product of 6 yet negative sizes and is still refused.
  for (const Case& c : cases) {
    TtsVoice voice;
    voice.engine = qwen() ? 0 : 1;
    voice.embedding = {1.5f, 2.5f};
    std::vector<int32_t>& codes = qwen() ? voice.refCodes : voice.codes;
    codes.assign(c.values, 1);
    (qwen() ? voice.refCodesK : voice.codesK) = c.K;
    (qwen() ? voice.refCodesT : voice.codesT) = c.T;
    if (qwen() && c.T < 0) continue;  // qwen sends no codes without frames
    TtsSynthParams request;
    request.text = "never spoken";
    request.voice = &voice;
    TtsAudio audio;
    std::string error;
    EXPECT_FALSE(engine_->synthesize(request, audio, error));
    // The message gives the field name, the value count, T and K as set, for example "voice
    // 'codes' holds 4 values, not 3 rows of 2".
    EXPECT_EQ(error, std::string("voice '") + (qwen() ? "refCodes" : "codes") + "' holds " +
                         std::to_string(c.values) + " values, not " + std::to_string(c.T) + " rows of " +
                         std::to_string(c.K));
    EXPECT_EQ(lib.text, "") << "the library was called";
  }
}

TEST_P(Engines, Results) {
  recording::Engine& lib = library();
  TtsSynthParams request;
  request.text = "x";
  struct Case {
    const char* name;
    int rate;
    int count;
    bool null;
    int expectedRate;
    size_t expectedSamples;
  } cases[] = {
      {"samples at the library's rate", 16000, recording::Engine::kOwnCount, false, 16000, 3},
      {"a rate below 1 is 24000", 0, recording::Engine::kOwnCount, false, 24000, 3},
      {"a negative count is no audio", 24000, -7, false, 24000, 0},
      {"a count without samples is no audio", 24000, 5, true, 24000, 0},
  };
  // A rate of 0 becomes 24000, a negative count or a null sample pointer gives no samples, yet
  // every case must still succeed, free the library's audio once and leave progress at 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib.sampleRate = c.rate;
    lib.sampleCount = c.count;
    lib.nullSamples = c.null;
    // Taken per case so each run is held to exactly one audio_free.
    const int frees = lib.audioFrees;
    TtsAudio audio;
    std::string error;
    ASSERT_TRUE(engine_->synthesize(request, audio, error)) << error;
    EXPECT_EQ(audio.sampleRate, c.expectedRate);
    ASSERT_EQ(audio.samples.size(), c.expectedSamples);
    if (c.expectedSamples > 0) {
      EXPECT_EQ(audio.samples, lib.samples);
    }
    EXPECT_EQ(lib.audioFrees, frees + 1);
    EXPECT_EQ(engine_->progress(), 1.0f);
  }
}

TEST_P(Engines, FailuresAndCancel) {
  recording::Engine& lib = library();
  TtsSynthParams request;
  request.text = "x";
  const int frees = lib.audioFrees;
  const std::string step = std::string(GetParam().prefix) + "synthesize: ";
  TtsAudio audio;
  std::string error;

  // A status of -1 fails synthesis; the error is the prefix, "synthesize: " and the last error, or
  // "unknown" once that is null.
  lib.synthStatus = -1;
  lib.lastError = "decoder failed";
  EXPECT_FALSE(engine_->synthesize(request, audio, error));
  EXPECT_EQ(error, step + "decoder failed");
  lib.lastError = nullptr;
  EXPECT_FALSE(engine_->synthesize(request, audio, error));
  EXPECT_EQ(error, step + "unknown");
  lib.synthStatus = 0;

  // A cancel request makes the library stop with -5; progress keeps its last report.
  engine_->requestCancel();
  // After requestCancel, synthesize fails with "cancelled" and progress stays at 0.25, the last
  // value reported before the library stopped.
  EXPECT_FALSE(engine_->synthesize(request, audio, error));
  EXPECT_EQ(error, "cancelled");
  EXPECT_EQ(engine_->progress(), 0.25f);
  EXPECT_EQ(lib.audioFrees, frees);  // nothing to free after a failure

  // clearCancel sets progress back to 0, and only then is the next synthesize expected to succeed.
  engine_->clearCancel();
  EXPECT_EQ(engine_->progress(), 0.0f);
  EXPECT_TRUE(engine_->synthesize(request, audio, error)) << error;
}

TEST_P(Engines, ReferenceEncoding) {
  recording::Engine& lib = library();
  const std::vector<float> samples{0.25f, -0.25f, 0.5f};
  TtsVoice voice;
  std::string error;
  const int frees = lib.voiceRefFrees;
  // The engine passes the samples on, frees the library's voice reference once, and fills the
  // voice's engine, the model id given at creation and the transcript; qwen keeps the embedding
  // and refCodes, omnivoice the codes and refRms.
  ASSERT_TRUE(engine_->encodeReference(samples.data(), 3, "the transcript", voice, error)) << error;
  EXPECT_EQ(lib.extractSamples, samples);
  EXPECT_EQ(lib.voiceRefFrees, frees + 1);
  EXPECT_EQ(voice.engine, qwen() ? 0 : 1);
  EXPECT_EQ(voice.model, "model-id");
  EXPECT_EQ(voice.refText, "the transcript");
  if (qwen()) {
    EXPECT_EQ(voice.embedding, lib.refEmbedding);
    EXPECT_EQ(voice.refCodes, lib.refCodes);
    EXPECT_EQ(voice.refCodesK, 2);
    EXPECT_EQ(voice.refCodesT, 3);
    EXPECT_TRUE(voice.codes.empty());
  } else {
    EXPECT_EQ(voice.codes, lib.refCodes);
    EXPECT_EQ(voice.codesK, 2);
    EXPECT_EQ(voice.codesT, 3);
    EXPECT_EQ(voice.refRms, 0.125f);
    EXPECT_TRUE(voice.embedding.empty());
  }

  // A failure leaves the voice alone and frees nothing.
  lib.extractStatus = 3;
  // A nonzero extractStatus fails encoding with the prefix, "extract_voice_ref: " and the last
  // error; the voice keeps its earlier transcript and the free count does not move.
  lib.lastError = "reference too short";
  EXPECT_FALSE(engine_->encodeReference(samples.data(), 3, "other", voice, error));
  EXPECT_EQ(error, std::string(GetParam().prefix) + "extract_voice_ref: reference too short");
  EXPECT_EQ(voice.refText, "the transcript");
  EXPECT_EQ(lib.voiceRefFrees, frees + 1);
}

// Two creations at once each get the device they selected.
TEST_P(Engines, ConcurrentCreationsKeepTheirDevices) {
  recording::Engine& lib = library();
  // A 20 ms delay is set while both threads create, so the two creations can overlap and one
  // thread's device choice could reach the other's creation.
  lib.initDelayMs = 20;
  std::unique_ptr<ITtsEngine> made[2];
  std::string errors[2];
  std::thread a([&] { made[0] = GetParam().create("a", "model-A", "c", true, "DevA", errors[0]); });
  std::thread b([&] { made[1] = GetParam().create("b", "model-B", "c", true, "DevB", errors[1]); });
  a.join();
  b.join();
  // Cleared before the asserts, since a failed ASSERT returns at once and SetUp does not reset the
  // delay.
  lib.initDelayMs = 0;
  ASSERT_TRUE(made[0]) << errors[0];
  ASSERT_TRUE(made[1]) << errors[1];
  // The creations list is read under the library's own mutex.
  std::lock_guard<std::mutex> lock(lib.mutex);
  int seen = 0;
  // Creations from earlier tests stay in the list, so only the two models made here are counted.
  for (const recording::Creation& creation : lib.creations) {
    if (creation.model == "model-A" || creation.model == "model-B") {
      EXPECT_EQ(creation.device, creation.model == "model-A" ? "DevA" : "DevB");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

// One instantiation per kind, each test named after Kind::name.
INSTANTIATE_TEST_SUITE_P(Tts, Engines, ::testing::Values(kQwen, kOmniVoice),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new EngineDirectory);
  return RUN_ALL_TESTS();
}
