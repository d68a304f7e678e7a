// The stand-in speech engine libraries, called through their C functions as the
// addon calls them, on the real ggml.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "ggml/ggml_runtime.h"
#include "ggml/tts/tts_library.h"
#include "ggml_test_support.h"
#include "tone_alphabet.h"

namespace {

using QwenTable = ggmlns::TtsLibraryApi<qt_tts_params, qt_voice_ref>;
using OmniTable = ggmlns::TtsLibraryApi<ov_tts_params, ov_voice_ref>;

// ggml made ready once for the process, as the addon does before any engine.
class Ggml : public ::testing::Environment {
 public:
  // Makes ggml ready before any library is bound through Qwen() or Omni(): links the real ggml
  // into a temporary directory, points NEUVEX_GGML_DIR at it and requires GgmlRuntime to bind it.
  void SetUp() override {
    dir_ = std::make_unique<ggml_test::TempDir>();
    ggml_test::LinkRealGgml(dir_->str());
    setenv("NEUVEX_GGML_DIR", dir_->str().c_str(), 1);
    std::string error;
    ASSERT_TRUE(ggmlns::GgmlRuntime::instance().ensure(error)) << error;
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<ggml_test::TempDir> dir_;
};

template <class Table>
Table Bind(const char* path, const char* prefix) {
  // RTLD_NOW makes unresolved symbols fail at dlopen rather than on first call; RTLD_GLOBAL makes
  // the library's symbols available to libraries loaded afterwards.
  void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) throw std::runtime_error(dlerror());
  const char* names[] = {"init_default_params", "init",       "free",       "set_backend",       "tts_default_params",
                         "synthesize",          "audio_free", "last_error", "extract_voice_ref", "voice_ref_free"};
  void* entries[10];
  for (int i = 0; i < 10; ++i) {
    // Each of the ten names is looked up with the prefix, for example "qt_synthesize"; the first
    // missing one throws with its full name.
    entries[i] = dlsym(handle, (std::string(prefix) + names[i]).c_str());
    if (entries[i] == nullptr) throw std::runtime_error(std::string("missing ") + prefix + names[i]);
  }
  Table table;
  // The table must be exactly ten function pointers; memcpy fills its members in the order of
  // names, so that order must match the member order of TtsLibraryApi.
  static_assert(sizeof table == sizeof entries);
  std::memcpy(&table, entries, sizeof table);
  return table;
}

const QwenTable& Qwen() {
  // A function-local static binds once per process on first use; if Bind throws, the exception
  // reaches the test that asked and the next call tries again.
  static const QwenTable table = Bind<QwenTable>(QWEN_LIBRARY, "qt_");
  return table;
}
const OmniTable& Omni() {
  static const OmniTable table = Bind<OmniTable>(OMNIVOICE_LIBRARY, "ov_");
  return table;
}

// A model directory with a model and a codec file for an engine.
struct Model {
  ggml_test::TempDir dir;
  // Members are initialized in declaration order, so dir must stay declared before the two paths
  // built from it.
  std::string model = dir / "model.json";
  std::string codec = dir / "codec.json";
  Model(const char* engine, const std::string& extra = "") {
    // The model file names its kind and engine, with extra inserted before the closing brace, so
    // extra must begin with a comma; the codec file declares 6 codebooks.
    ggml_test::WriteFile(model, std::string(R"({"kind":"speech-model","engine":")") + engine + "\"" + extra + "}");
    ggml_test::WriteFile(codec, std::string(R"({"kind":"speech-codec","engine":")") + engine + R"(","codebooks":6})");
  }
};

template <class Table>
void* Init(const Table& api, const std::string& model, const std::string& codec) {
  tts_init_params params;
  // Defaults are filled first so every field not set here keeps the library's default; the path
  // strings must outlive the call, because params holds their c_str pointers.
  api.init_default_params(&params);
  params.model_path = model.c_str();
  params.codec_path = codec.c_str();
  params.use_fa = true;
  return api.init(&params);
}

// A voice-like reference: a pitch and its harmonics, falling with their number by
// tilt, for seconds at 24000 Hz.
std::vector<float> Speaker(double pitch, double tilt, double level, double seconds = 1.0) {
  // seconds at 24000 Hz, so the default 1.0 gives 24000 samples.
  std::vector<float> samples(static_cast<size_t>(seconds * 24000));
  for (size_t n = 0; n < samples.size(); ++n) {
    double value = 0;
    // Eight harmonics of pitch, harmonic h weighted by tilt to the power h - 1; with tilt 0.5 the
    // weights run 1, 0.5, 0.25 and so on, and level scales the sum.
    for (int h = 1; h <= 8; ++h) value += std::pow(tilt, h - 1) * std::sin(2 * std::numbers::pi * pitch * h * n / 24000.0);
    samples[n] = static_cast<float>(level * value);
  }
  return samples;
}

struct Progress {
  std::vector<float> values;
  int cancelAfter = -1;  // answer true once this many reports came
  static void Report(float value, void* data) { static_cast<Progress*>(data)->values.push_back(value); }
  // Answers true once more reports have come than cancelAfter; with cancelAfter 2 it answers true
  // after the third report, and with -1 never.
  static bool Cancel(void* data) {
    auto* self = static_cast<Progress*>(data);
    return self->cancelAfter >= 0 && static_cast<int>(self->values.size()) > self->cancelAfter;
  }
};

std::vector<float> Take(const QwenTable& api, tts_audio& audio) {
  // The samples are copied before audio_free releases the block they point into.
  std::vector<float> samples(audio.samples, audio.samples + audio.n_samples);
  api.audio_free(&audio);
  return samples;
}

TEST(SpeechEngineFiles, InitChecksTheModelAndCodecFiles) {
  const QwenTable& api = Qwen();
  Model good("qwen");
  Model other("omnivoice");
  ggml_test::TempDir dir;
  ggml_test::WriteFile(dir / "text.json", "not json");
  ggml_test::WriteFile(dir / "range.json", R"({"kind":"speech-model","engine":"qwen","sampleRate":4})");
  struct Case {
    std::string model, codec, error;
  } cases[] = {
      {dir / "none.json", good.codec, "cannot open " + (dir / "none.json") + ": No such file or directory"},
      {dir / "text.json", good.codec, (dir / "text.json") + " is not a speech-model file"},
      {good.codec, good.codec, good.codec + " is not a speech-model file"},
      {other.model, good.codec, other.model + " is a speech-model file for another engine (expected qwen)"},
      {good.model, other.codec, other.codec + " is a speech-codec file for another engine (expected qwen)"},
      {dir / "range.json", good.codec,
       (dir / "range.json") + ": 'sampleRate' must be a number from 8000.000000 to 192000.000000"},
      {dir.str(), good.codec, "cannot read " + dir.str() + ": it is a directory, not a regular file"},
  };
  // Each refused init returns null and leaves an exact message in last_error: a missing file, text
  // that is not JSON, a codec given as model, either file made for another engine, a sampleRate of
  // 4, and a directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(Init(api, c.model, c.codec), nullptr);
    EXPECT_EQ(api.last_error(), c.error);
  }
  void* context = Init(api, good.model, good.codec);
  ASSERT_NE(context, nullptr) << api.last_error();
  api.free(context);
}

TEST(SpeechEngineFiles, BackendsAreGgmlsDevices) {
  const OmniTable& api = Omni();
  // The first device ggml lists must be accepted; at throws if ggml lists none.
  const std::string device = ggmlns::GgmlRuntime::instance().devices().at(0).name;
  EXPECT_EQ(api.set_backend(device.c_str()), 0) << api.last_error();
  // An unknown device is refused with a message naming it, and a null name is accepted afterwards.
  EXPECT_NE(api.set_backend("NoSuchDevice"), 0);
  EXPECT_STREQ(api.last_error(), "ggml lists no device called 'NoSuchDevice'");
  Model model("omnivoice");
  void* context = Init(api, model.model, model.codec);
  EXPECT_NE(context, nullptr) << api.last_error();
  api.free(context);
  EXPECT_EQ(api.set_backend(nullptr), 0);
}

TEST(SpeechEngineVoices, DifferentSpeakersGiveDifferentVoices) {
  const QwenTable& api = Qwen();
  Model model("qwen");
  void* context = Init(api, model.model, model.codec);
  ASSERT_NE(context, nullptr) << api.last_error();
  // The two speakers differ in pitch (120 against 240 Hz), harmonic tilt and level.
  const std::vector<float> low = Speaker(120, 0.7, 0.05);
  const std::vector<float> high = Speaker(240, 0.3, 0.1);

  auto extract = [&](const std::vector<float>& samples) {
    qt_voice_ref ref{};
    EXPECT_EQ(api.extract_voice_ref(context, samples.data(), static_cast<int>(samples.size()), &ref), 0)
        << api.last_error();
    // The embedding and T * K codes are copied before voice_ref_free; T is widened to size_t
    // before multiplying.
    std::pair<std::vector<float>, std::vector<int32_t>> voice{
        {ref.embedding, ref.embedding + ref.n_embedding},
        {ref.codes, ref.codes + static_cast<size_t>(ref.T) * ref.K}};
    EXPECT_EQ(ref.T, 25);  // 1 s in 40 ms frames
    EXPECT_EQ(ref.K, 6);
    api.voice_ref_free(&ref);
    return voice;
  };
  const auto a = extract(low);
  const auto b = extract(high);
  ASSERT_EQ(a.first.size(), 16u);
  // Element 1 of the embedding holds the pitch divided by 1000 and element 0 grows with level; a
  // and b differ in both, and repeating an extraction gives the same voice.
  EXPECT_NEAR(a.first[1] * 1000, 120, 6);  // pitch
  EXPECT_NEAR(b.first[1] * 1000, 240, 12);
  EXPECT_LT(a.first[0], b.first[0]);  // level
  EXPECT_NE(a.first, b.first);
  EXPECT_NE(a.second, b.second);
  EXPECT_EQ(extract(low), a);  // deterministic
  // Strong harmonics do not halve the pitch found.
  for (double pitch : {90.0, 130.0, 200.0, 310.0}) EXPECT_NEAR(extract(Speaker(pitch, 0.8, 0.05)).first[1] * 1000, pitch, pitch * 0.05);
  // Every code must lie from 0 to 1023.
  for (int32_t code : a.second) EXPECT_TRUE(code >= 0 && code < 1024);

  struct Case {
    std::vector<float> samples;
    const char* error;
  } refusals[] = {
      {{}, "reference audio is empty"},
      {std::vector<float>(100, 0.1f), "reference audio is too short: 100 samples, at least 960"},
      {std::vector<float>(24000, 0.0f), "reference audio is silent"},
  };
  for (const Case& c : refusals) {
    qt_voice_ref ref{};
    EXPECT_NE(api.extract_voice_ref(context, c.samples.data(), static_cast<int>(c.samples.size()), &ref), 0);
    EXPECT_STREQ(api.last_error(), c.error);
  }
  api.free(context);
}

// Speech transcribes back to its text, whatever the voice, seed or speed.
TEST(SpeechEngineSynthesis, SpeaksTheTextInTheToneAlphabet) {
  const QwenTable& api = Qwen();
  // The model's sampleRate of 16000 sets the rate of every synthesis, checked in speak.
  Model model("qwen", R"(,"sampleRate":16000)");
  void* context = Init(api, model.model, model.codec);
  ASSERT_NE(context, nullptr) << api.last_error();
  const std::vector<float> reference = Speaker(150, 0.5, 0.08);
  const std::string text = "Hello from the stand-in, a sentence long enough for several steps.";

  auto speak = [&](int64_t seed, bool withReference, Progress* progress = nullptr) {
    qt_tts_params params;
    api.tts_default_params(&params);
    params.text = text.c_str();
    params.lang = "english";
    params.seed = seed;
    if (withReference) {
      params.ref_samples = reference.data();
      params.n_ref_samples = static_cast<int32_t>(reference.size());
    }
    if (progress) {
      params.progress_callback = &Progress::Report;
      params.progress_data = progress;
      params.cancel_callback = &Progress::Cancel;
      params.cancel_data = progress;
    }
    tts_audio audio{};
    const int status = api.synthesize(context, &params, &audio);
    EXPECT_EQ(status, 0) << api.last_error();
    EXPECT_EQ(audio.sample_rate, 16000);
    // Samples are taken only on success; a failed run returns an empty vector.
    return status == 0 ? Take(api, audio) : std::vector<float>();
  };

  Progress progress;
  const std::vector<float> first = speak(42, true, &progress);
  // Decoding at 16000 Hz must give back the text exactly.
  EXPECT_EQ(tonecodec::Decode(first.data(), first.size(), 16000).text, text);
  // At least four reports: 0 first, then one per step, never decreasing and ending at 1.
  ASSERT_GE(progress.values.size(), 4u);  // 0, then one report per step
  EXPECT_EQ(progress.values.front(), 0.0f);
  EXPECT_EQ(progress.values.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));

  // The same seed repeats the samples exactly; another seed, or no reference, changes the samples
  // while the text still decodes.
  EXPECT_EQ(speak(42, true), first);  // deterministic
  const std::vector<float> otherSeed = speak(7, true);
  EXPECT_NE(otherSeed, first);
  EXPECT_EQ(tonecodec::Decode(otherSeed.data(), otherSeed.size(), 16000).text, text);
  const std::vector<float> ownVoice = speak(42, false);
  EXPECT_NE(ownVoice, first);
  EXPECT_EQ(tonecodec::Decode(ownVoice.data(), ownVoice.size(), 16000).text, text);

  // A cancel request stops the run at the next step.
  Progress cancelling;
  // Cancel answers true after the third report, so the run stops with kTtsStatusCancelled, hands
  // back no samples, and its last report lies strictly between 0 and 1.
  cancelling.cancelAfter = 2;
  qt_tts_params params;
  api.tts_default_params(&params);
  params.text = text.c_str();
  params.cancel_callback = &Progress::Cancel;
  params.cancel_data = &cancelling;
  params.progress_callback = &Progress::Report;
  params.progress_data = &cancelling;
  tts_audio audio{};
  EXPECT_EQ(api.synthesize(context, &params, &audio), kTtsStatusCancelled);
  EXPECT_EQ(audio.samples, nullptr);
  EXPECT_GT(cancelling.values.back(), 0.0f);
  EXPECT_LT(cancelling.values.back(), 1.0f);
  api.free(context);
}

TEST(SpeechEngineSynthesis, VoiceCodesAndSpeedShapeOmnivoiceSpeech) {
  const OmniTable& api = Omni();
  // The model lists english and german, which the later calls and the "klingon" refusal rely on.
  Model model("omnivoice", R"(,"languages":["english","german"])");
  void* context = Init(api, model.model, model.codec);
  ASSERT_NE(context, nullptr) << api.last_error();
  const std::vector<float> reference = Speaker(110, 0.6, 0.06);
  ov_voice_ref ref{};
  ASSERT_EQ(api.extract_voice_ref(context, reference.data(), static_cast<int>(reference.size()), &ref), 0);
  // The codes are copied before the free.
  std::vector<int32_t> codes(ref.codes, ref.codes + static_cast<size_t>(ref.T) * ref.K);
  const int32_t T = ref.T;
  // Each harmonic sine has mean square half its squared weight, so with weights 0.6 to the power h
  // - 1 the sum of squares is (1 - 0.36^8) / (1 - 0.36), about 1.558, and the expected rms is 0.06
  // * sqrt(0.779), about 0.053.
  EXPECT_NEAR(ref.rms, 0.06 * std::sqrt(0.5 * (1 - std::pow(0.36, 8)) / (1 - 0.36)), 0.005);
  api.voice_ref_free(&ref);
  EXPECT_EQ(ref.codes, nullptr);

  const std::string text = "speak faster";
  // K is read from ref after voice_ref_free, which is expected to clear only the code pointer.
  const int32_t K = ref.K;
  auto speak = [&](float speed, const char* lang, const int32_t* voiceCodes, int32_t frames, std::string* error,
                   int32_t rowWidth) {
    ov_tts_params params;
    api.tts_default_params(&params);
    params.text = text.c_str();
    params.lang = lang;
    params.speed = speed;
    params.voice_codes = voiceCodes;
    params.voice_codes_T = frames;
    params.voice_codes_K = rowWidth;
    params.voice_ref_rms = 0.06f;
    tts_audio audio{};
    std::vector<float> samples;
    if (api.synthesize(context, &params, &audio) == 0) {
      samples.assign(audio.samples, audio.samples + audio.n_samples);
      api.audio_free(&audio);
    } else if (error) {
      *error = api.last_error();
    }
    return samples;
  };
  // An empty language is accepted here.
  const std::vector<float> normal = speak(1.0f, "", codes.data(), T, nullptr, K);
  const std::vector<float> fast = speak(1.5f, "german", codes.data(), T, nullptr, K);
  EXPECT_EQ(tonecodec::Decode(normal.data(), normal.size(), 24000).text, text);
  EXPECT_EQ(tonecodec::Decode(fast.data(), fast.size(), 24000).text, text);
  // Speed 1.5 must give about 1 / 1.5 as many samples as speed 1, within 0.05.
  EXPECT_NEAR(static_cast<double>(fast.size()) / normal.size(), 1 / 1.5, 0.05);

  // Voices that do not fit the model are refused. Rows of another width than the
  // codec's K are refused before a code is read: the narrow voice holds only its
  // own T rows of K / 2 codes.
  std::vector<int32_t> outOfRange = codes;
  // 5000 lies outside the code range 0 to 1023.
  outOfRange[3] = 5000;
  // narrow holds only T rows of K / 2 codes; with K 6 that is 3 codes per row, so reading K per
  // row would run past its end.
  const std::vector<int32_t> narrow(codes.begin(), codes.begin() + T * (K / 2));
  const auto rows = [&](int32_t width) {
    return "voice codes have " + std::to_string(width) + " values per frame, this codec has " + std::to_string(K);
  };
  struct Case {
    const char* name;
    float speed;
    const char* lang;
    const int32_t* codes;
    int32_t T;
    int32_t K;
    std::string error;
  } refusals[] = {
      {"unknown language", 1.0f, "klingon", codes.data(), T, K, "language 'klingon' is not spoken by this model"},
      {"speed", 0.0f, "", codes.data(), T, K, "speed must be from 0.25 to 4"},
      {"negative frames", 1.0f, "", codes.data(), -1, K, "voice has -1 code frames, this model takes 0 to 750"},
      {"too many frames", 1.0f, "", codes.data(), 751, K, "voice has 751 code frames, this model takes 0 to 750"},
      {"frames without codes", 1.0f, "", nullptr, 3, K, "voice has code frames but no codes"},
      {"a code out of range", 1.0f, "", outOfRange.data(), T, K, "voice code 5000 is outside 0 to 1023"},
      {"narrower rows", 1.0f, "", narrow.data(), T, K / 2, rows(K / 2)},
      {"wider rows", 1.0f, "", codes.data(), T / 2, K * 2, rows(K * 2)},
      {"rows of no width", 1.0f, "", codes.data(), T, 0, rows(0)},
  };
  // Each refusal gives no samples and an exact error: the language, a speed outside 0.25 to 4,
  // frames outside 0 to 750, frames with no codes, a code out of range, and any row width other
  // than the codec's K.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_TRUE(speak(c.speed, c.lang, c.codes, c.T, &error, c.K).empty());
    EXPECT_EQ(error, c.error);
  }
  api.free(context);
}

TEST(SpeechEngineSynthesis, QwenVoiceEmbeddingMustFitTheModel) {
  const QwenTable& api = Qwen();
  Model model("qwen");
  void* context = Init(api, model.model, model.codec);
  ASSERT_NE(context, nullptr) << api.last_error();
  // Eight values where the model uses sixteen.
  const std::vector<float> embedding(8, 0.1f);
  qt_tts_params params;
  api.tts_default_params(&params);
  params.text = "x";
  params.voice_embedding = embedding.data();
  params.n_voice_embedding = 8;
  tts_audio audio{};
  EXPECT_NE(api.synthesize(context, &params, &audio), 0);
  EXPECT_STREQ(api.last_error(), "voice embedding has 8 values, this model uses 16");
  api.free(context);
}

// Failures and faulty audio blocks come from the model file.
TEST(SpeechEngineFaults, ModelFileFaults) {
  const QwenTable& api = Qwen();
  // The model file's failures object makes init fail with the message given.
  Model failing("qwen", R"(,"failures":{"init":"weights are corrupt"})");
  EXPECT_EQ(Init(api, failing.model, failing.codec), nullptr);
  EXPECT_STREQ(api.last_error(), "weights are corrupt");

  Model faulty("qwen",
               R"(,"failures":{"extract_voice_ref":"encoder failed"},"audioFaults":{"reportedRate":0,"samples":"negativeCount"})");
  void* context = Init(api, faulty.model, faulty.codec);
  ASSERT_NE(context, nullptr) << api.last_error();
  const std::vector<float> reference = Speaker(150, 0.5, 0.1);
  qt_voice_ref ref{};
  EXPECT_NE(api.extract_voice_ref(context, reference.data(), 24000, &ref), 0);
  EXPECT_STREQ(api.last_error(), "encoder failed");
  qt_tts_params params;
  api.tts_default_params(&params);
  params.text = "abc";
  tts_audio audio{};
  ASSERT_EQ(api.synthesize(context, &params, &audio), 0) << api.last_error();
  EXPECT_EQ(audio.sample_rate, 0);
  EXPECT_LT(audio.n_samples, 0);
  // The faulty block is still handed back to audio_free.
  api.audio_free(&audio);

  // A context the library did not make is refused.
  int notAContext = 0;
  // An address the library never returned from init is refused with an error rather than used as a
  // context.
  EXPECT_NE(api.synthesize(&notAContext, &params, &audio), 0);
  EXPECT_STREQ(api.last_error(), "not a context of this library");
  api.free(context);
  api.free(context);  // a second free is ignored
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Ggml);
  return RUN_ALL_TESTS();
}
