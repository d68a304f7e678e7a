// The runtime over a fake ggml whose core library has the loader, the device
// list and the texts, and whose base library has the device properties.
#include <gtest/gtest.h>

#include <thread>

#include "ggml/ggml_runtime.h"
#include "ggml_test_support.h"

using ggml_test::FakeGgmlDir;
using ggml_test::Probe;
using ggmlns::GgmlRuntime;

namespace {

// ensure must load the fake library and leave the runtime ready before devices() is read.
TEST(FakeGgmlDevices, ListsEveryDeviceInGgmlsOrder) {
  FakeGgmlDir ggml(FAKE_GGML_DIR);
  GgmlRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.ensure(error)) << error;
  ASSERT_TRUE(runtime.ready());

  // One row per device holds the values the runtime must report, in ggml's own order.
  struct Expected {
    const char* name;
    const char* description;
    const char* type;
    uint64_t total, free;
    const char* id;
    bool async, hostBuffer, bufferFromHostPtr, events;
  };
  // Type codes 1 and 2 are graphics processors, every other code (0, 3, 7, and a
  // null handle's 0) a processor. Texts that ggml answers with null are empty.
  const Expected expected[] = {
      {"CPU", "Fake processor", "cpu", 2000, 1000, "", false, true, false, false},
      {"GPU0", "Fake discrete graphics", "gpu", 4000, 3000, "0000:01:00.0", true, false, true, true},
      {"IGPU", "Fake integrated graphics", "gpu", 6000, 5000, "igpu-1", false, false, false, true},
      {"NPU", "Fake accelerator", "cpu", 8000, 7000, "", true, true, true, true},
      {"", "", "cpu", 0, 0, "", false, false, false, false},
      {"", "", "cpu", 0, 0, "", false, false, false, false},
  };
  const auto& devices = runtime.devices();
  // Six devices are expected, including the two without any properties.
  ASSERT_EQ(devices.size(), std::size(expected));
  for (size_t i = 0; i < devices.size(); ++i) {
    // Labels each failure with the device index.
    SCOPED_TRACE("device " + std::to_string(i));
    EXPECT_EQ(devices[i].name, expected[i].name);
    EXPECT_EQ(devices[i].description, expected[i].description);
    EXPECT_EQ(devices[i].type, expected[i].type);
    EXPECT_EQ(devices[i].memoryTotal, expected[i].total);
    EXPECT_EQ(devices[i].memoryFree, expected[i].free);
    EXPECT_EQ(devices[i].deviceId, expected[i].id);
    EXPECT_EQ(devices[i].caps.async, expected[i].async);
    EXPECT_EQ(devices[i].caps.hostBuffer, expected[i].hostBuffer);
    EXPECT_EQ(devices[i].caps.bufferFromHostPtr, expected[i].bufferFromHostPtr);
    EXPECT_EQ(devices[i].caps.events, expected[i].events);
  }
}

// The directory text reaches ggml exactly as given; the libraries are opened
// beneath it without a doubled separator.
TEST(FakeGgmlDevices, HandsTheDirectoryOverUnchanged) {
  // Runs once with no trailing separator and once with one, to check that neither is altered.
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(std::string("suffix '") + suffix + "'");
    FakeGgmlDir ggml(FAKE_GGML_DIR, suffix);
    const std::string directory = ggml.dir().str() + suffix;
    GgmlRuntime runtime;
    std::string error;
    ASSERT_TRUE(runtime.ensure(error)) << error;
    EXPECT_EQ(runtime.directory(), directory);
    // Probe looks up a function in the fake core library and calls it; it returns the path the
    // loader was handed.
    EXPECT_STREQ(Probe<const char* (*)()>(ggml.core(), "fake_ggml_load_path")(), directory.c_str());
    EXPECT_TRUE(ggml_test::IsLoaded(ggml.dir() / "libggml.so"));
    EXPECT_TRUE(ggml_test::IsLoaded(ggml.dir() / "libggml-base.so"));
  }
}

TEST(FakeGgmlDevices, LoadsAndEnumeratesOnlyOnce) {
  FakeGgmlDir ggml(FAKE_GGML_DIR);
  GgmlRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.ensure(error)) << error;
  // The vector's data address is kept to prove later that the list was not rebuilt.
  const auto* first = runtime.devices().data();
  const size_t count = runtime.devices().size();
  {
    // Once ready, the environment is not read again.
    ggml_test::ScopedEnv elsewhere("NEUVEX_GGML_DIR", "/nonexistent");
    ASSERT_TRUE(runtime.ensure(error)) << error;
  }
  EXPECT_EQ(runtime.devices().size(), count);
  EXPECT_EQ(runtime.devices().data(), first);
  EXPECT_EQ(runtime.devices()[1].name, "GPU0");
  // The fake counts its loader and count calls; each must have run exactly once.
  EXPECT_EQ(Probe<int (*)()>(ggml.core(), "fake_ggml_load_calls")(), 1);
  EXPECT_EQ(Probe<int (*)()>(ggml.core(), "fake_ggml_count_calls")(), 1);
}

TEST(FakeGgmlDevicesThreads, TwoThreadsLoadGgmlOnce) {
  FakeGgmlDir ggml(FAKE_GGML_DIR);
  GgmlRuntime runtime;
  bool ok[2] = {false, false};
  std::string errors[2];
  // Both threads call ensure on the same runtime at once; both must succeed while ggml is loaded
  // only once.
  std::thread a([&] { ok[0] = runtime.ensure(errors[0]); });
  std::thread b([&] { ok[1] = runtime.ensure(errors[1]); });
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]) << errors[0];
  EXPECT_TRUE(ok[1]) << errors[1];
  EXPECT_EQ(runtime.devices().size(), 6u);
  EXPECT_EQ(Probe<int (*)()>(ggml.core(), "fake_ggml_load_calls")(), 1);
  EXPECT_EQ(Probe<int (*)()>(ggml.core(), "fake_ggml_count_calls")(), 1);
}

TEST(FakeGgmlDevices, TheAddonsRuntimeIsOnePerProcess) {
  // instance() must return the same object on every call.
  EXPECT_EQ(&GgmlRuntime::instance(), &GgmlRuntime::instance());
}

}  // namespace
