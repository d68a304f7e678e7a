// Binding the engine libraries, in a process of its own: one attempt per library
// per process. The ggml directory holds the real ggml, a libqwen.so that lacks
// qt_voice_ref_free and no libomnivoice.so.
#include <gtest/gtest.h>

#include <filesystem>

#include "ggml/ggml_runtime.h"
#include "ggml_test_support.h"
#include "ggml/tts/omnivoice_api.h"
#include "ggml/tts/omnivoice_engine.h"
#include "ggml/tts/qwen_api.h"
#include "ggml/tts/qwen_engine.h"

namespace {

TEST(EngineBinding, EachLibraryGetsOneAttempt) {
  ggml_test::TempDir dir;
  ggml_test::LinkRealGgml(dir.str());
  ggml_test::CopyFiles(PARTIAL_ENGINE_DIR, dir.str());
  ggml_test::ScopedEnv env("NEUVEX_GGML_DIR", dir.str());
  std::string error;
  ASSERT_TRUE(ggmlns::GgmlRuntime::instance().ensure(error)) << error;

  EXPECT_FALSE(ggmlns::QwenEngine::create("id", "m", "c", true, "", error));
  EXPECT_EQ(error, "qwen: missing symbol qt_voice_ref_free");
  EXPECT_EQ(ggmlns::qwenApi(error), nullptr);
  EXPECT_EQ(error, "qwen engine previously failed to load");

  EXPECT_FALSE(ggmlns::OmniVoiceEngine::create("id", "m", "c", false, "", error));
  const std::string prefix = "dlopen failed for " + dir.str() + "/libomnivoice.so: ";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_GT(error.size(), prefix.size());

  // Even once the library is there, the binding does not try again.
  std::filesystem::copy_file(RECORDING_ENGINES_DIR "/libomnivoice.so", dir / "libomnivoice.so");
  for (int again = 0; again < 2; ++again) {
    EXPECT_FALSE(ggmlns::OmniVoiceEngine::create("id", "m", "c", false, "", error));
    EXPECT_EQ(error, "omnivoice engine previously failed to load");
    EXPECT_FALSE(ggmlns::QwenEngine::create("id", "m", "c", true, "", error));
    EXPECT_EQ(error, "qwen engine previously failed to load");
  }
}

}  // namespace
