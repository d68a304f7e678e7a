// The runtime over a fake ggml whose libraries both lack the backend loader.
#include <gtest/gtest.h>

#include "ggml/ggml_runtime.h"
#include "ggml_test_support.h"

using ggmlns::GgmlRuntime;

namespace {

TEST(FakeGgmlWithoutLoader, FailsAndStaysNotReady) {
  ggml_test::FakeGgmlDir ggml(FAKE_GGML_DIR);
  const ggml_test::TempDir& dir = ggml.dir();
  GgmlRuntime runtime;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_FALSE(runtime.ensure(error));
    EXPECT_EQ(error, "ggml_backend_load_all_from_path not found in ggml core");
    EXPECT_FALSE(runtime.ready());
  }
  // Both libraries stay open.
  EXPECT_TRUE(ggml_test::IsLoaded(dir / "libggml.so"));
  EXPECT_TRUE(ggml_test::IsLoaded(dir / "libggml-base.so"));

  std::string error;
  EXPECT_EQ(runtime.loadEngine("qwen", error), nullptr);
  EXPECT_EQ(error, "ggml runtime not initialized");
}

}  // namespace
