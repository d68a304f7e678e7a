// The runtime over a fake ggml that lists devices and their types but offers no
// texts and no properties.
#include <gtest/gtest.h>

#include "ggml/ggml_runtime.h"
#include "ggml_test_support.h"

using ggmlns::GgmlRuntime;

namespace {

TEST(FakeGgmlWithoutProperties, DevicesKeepTheirFallbackValues) {
  ggml_test::FakeGgmlDir ggml(FAKE_GGML_DIR);
  GgmlRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.ensure(error)) << error;
  const auto& devices = runtime.devices();
  ASSERT_EQ(devices.size(), 6u);
  const char* types[] = {"cpu", "gpu", "gpu", "cpu", "cpu", "cpu"};
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    EXPECT_EQ(devices[i].type, types[i]);
    EXPECT_EQ(devices[i].name, "");
    EXPECT_EQ(devices[i].description, "");
    EXPECT_EQ(devices[i].memoryTotal, 0u);
    EXPECT_EQ(devices[i].memoryFree, 0u);
    EXPECT_EQ(devices[i].deviceId, "");
    EXPECT_FALSE(devices[i].caps.async || devices[i].caps.hostBuffer || devices[i].caps.bufferFromHostPtr ||
                 devices[i].caps.events);
  }
}

}  // namespace
