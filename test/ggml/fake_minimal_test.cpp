// The runtime over a fake ggml of one library that only loads backends: no base
// library, no device functions.
#include <gtest/gtest.h>

#include "ggml/ggml_runtime.h"
#include "ggml_test_support.h"

using ggmlns::GgmlRuntime;

namespace {

TEST(FakeGgmlMinimal, ReadyWithoutBaseLibraryOrDevices) {
  ggml_test::FakeGgmlDir ggml(FAKE_GGML_DIR);
  const ggml_test::TempDir& dir = ggml.dir();
  GgmlRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.ensure(error)) << error;
  EXPECT_TRUE(runtime.devices().empty());
  EXPECT_STREQ(ggml_test::Probe<const char* (*)()>(dir / "libggml.so", "fake_ggml_load_path")(), dir.str().c_str());

  // Engines are opened from the same directory.
  void* engine = runtime.loadEngine("qwen", error);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(error.rfind("dlopen failed for " + dir.str() + "/libqwen.so: ", 0), 0u) << error;
}

}  // namespace
