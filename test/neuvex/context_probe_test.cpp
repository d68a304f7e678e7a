// The device probe of the effects context, on its own thread over the stand-in
// library: its states, its result, and that terminating, resetting or
// destroying the context ends a running probe instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "../lib/ends_within.h"
#include "../lib/test_files.h"

namespace {

using namespace std::chrono_literals;
using neuvex::Context;
using pellix_test::ReadFile;
using pellix_test::TempDir;
using pellix_test::WriteFile;

class ContextProbe : public ::testing::Test {
 protected:
  // A context initialised on a resource directory whose probe takes ms milliseconds.
  void Initialize(Context& context, int ms) {
    WriteFile(dir_ / "devices.json",
              R"({"devices": [{"name": "GPU", "acceleration": 13}, {"name": "Old GPU", "acceleration": 2, "probeFails": true}],
                 "probeMilliseconds": )" +
                  std::to_string(ms) + R"(, "probeLogFile": "probe.log"})");
    std::string error;
    ASSERT_TRUE(context.Initialize(dir_.str(), neuvex::OutputMode_Passthrough, error)) << error;
  }

  // Waits until the library has begun the probe (a terminate ends only a probe that runs).
  void WaitUntilProbing() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ReadFile(dir_ / "probe.log").find("probe started") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probe never started";
      std::this_thread::sleep_for(5ms);
    }
  }

  // Runs work on another thread and waits a generous time for it to end.
  static void FinishesSoon(const std::string& what, std::function<void()> work) {
    pellix_test::RunEndsWithin(60s, what, std::move(work));
  }

  TempDir dir_;
};

TEST_F(ContextProbe, StatesAndMessages) {
  Context context;
  std::string error;
  EXPECT_FALSE(context.ProbeDevices(true, 0, error));
  EXPECT_EQ(error, "Not initialized");
  Initialize(context, 10 * 60 * 1000);
  uint32_t mask = 7;
  std::string logs;
  EXPECT_FALSE(context.GetProbeDevicesResult(mask, logs, error));
  EXPECT_EQ(error, "Probe is not running");
  EXPECT_FALSE(context.TerminateDeviceProbes(error));
  EXPECT_EQ(error, "Probe is not running");

  ASSERT_TRUE(context.ProbeDevices(false, Context::kDefaultEnumerationFlags, error)) << error;
  EXPECT_FALSE(context.ProbeDevices(false, 0, error));
  EXPECT_EQ(error, "Probe is running already");
  EXPECT_FALSE(context.GetProbeDevicesResult(mask, logs, error));
  EXPECT_EQ(error, "Probe is not done yet");
  EXPECT_EQ(mask, 7u);  // untouched

  WaitUntilProbing();
  error.clear();
  FinishesSoon("the terminate of a running probe", [&] { EXPECT_TRUE(context.TerminateDeviceProbes(error)); });
  // A terminated probe leaves no result behind.
  EXPECT_FALSE(context.GetProbeDevicesResult(mask, logs, error));
  EXPECT_EQ(error, "Probe is not running");
}

TEST_F(ContextProbe, AFinishedProbeIsFetchedOnce) {
  Context context;
  Initialize(context, 0);
  std::string error;
  ASSERT_TRUE(context.ProbeDevices(false, Context::kDefaultEnumerationFlags, error)) << error;
  uint32_t mask = 0;
  std::string logs;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!context.GetProbeDevicesResult(mask, logs, error)) {
    ASSERT_EQ(error, "Probe is not done yet");
    // Done but not fetched still counts as running.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probe never finished";
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(mask, 1u);  // the second device's probe fails
  EXPECT_EQ(logs, "GPU: usable\nOld GPU: probe failed\n");
  EXPECT_FALSE(context.GetProbeDevicesResult(mask, logs, error));
  EXPECT_EQ(error, "Probe is not running");

  // A second probe after the first was fetched, with only the list asked for.
  ASSERT_TRUE(context.ProbeDevices(true, Context::kDefaultEnumerationFlags, error));
  const auto secondDeadline = std::chrono::steady_clock::now() + 60s;
  while (!context.GetProbeDevicesResult(mask, logs, error)) {
    ASSERT_LT(std::chrono::steady_clock::now(), secondDeadline) << "the second probe never finished: " << error;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(mask, 3u);
}

TEST_F(ContextProbe, ResetAndDestructionEndARunningProbe) {
  Context context;
  Initialize(context, 10 * 60 * 1000);
  std::string error;
  ASSERT_TRUE(context.ProbeDevices(true, 0, error));
  WaitUntilProbing();
  FinishesSoon("the reset of a probing context", [&] { context.Reset(); });
  EXPECT_FALSE(context.IsUsable());
  EXPECT_EQ(context.GetVersion(), -1);
  EXPECT_TRUE(context.AvailableDevices().empty());

  // A context destroyed while its probe runs.
  WriteFile(dir_ / "probe.log", "");
  auto owned = std::make_unique<Context>();
  Initialize(*owned, 10 * 60 * 1000);
  ASSERT_TRUE(owned->ProbeDevices(true, 0, error));
  WaitUntilProbing();
  FinishesSoon("the destruction of a probing context", [&] { owned.reset(); });
}

// Stopped at once after it was started, before the library has begun probing
// (which a single terminate of the library would not reach).
TEST_F(ContextProbe, AProbeStoppedJustAfterItsStartEnds) {
  std::string error;
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<Context>&)>>> stops = {
      {"terminate", [&](auto& context) { EXPECT_TRUE(context->TerminateDeviceProbes(error)) << error; }},
      {"reset", [](auto& context) { context->Reset(); }},
      {"destruction", [](auto& context) { context.reset(); }},
  };
  for (const auto& [what, stop] : stops) {
    SCOPED_TRACE(what);
    for (int round = 0; round < 20; ++round) {
      auto context = std::make_unique<Context>();
      Initialize(*context, 10 * 60 * 1000);
      ASSERT_TRUE(context->ProbeDevices(true, 0, error)) << error;
      FinishesSoon(std::string(what) + " in round " + std::to_string(round), [&] { stop(context); });
    }
  }
}

// The probe lasts until it is terminated: every run below overlaps it.
TEST_F(ContextProbe, TheEngineKeepsWorkingWhileItProbes) {
  Context context;
  Initialize(context, 10 * 60 * 1000);
  WriteFile(dir_ / "model.json", R"({"segmentation": {"rule": "luma"}})");
  std::string error;
  ASSERT_TRUE(context.LoadModel(dir_ / "model.json", error)) << error;
  context.UpdateDevices(Context::kDefaultEnumerationFlags);
  ASSERT_TRUE(context.OpenDevice(neuvex::DeviceDescriptor(), neuvex::DeviceDescriptor(), error)) << error;
  ASSERT_TRUE(context.SetOutputMode(neuvex::OutputMode_Blur, error));

  uint8_t pixels[16 * 8 * 4] = {};
  Context::VideoFrame input;
  input.plane0 = pixels;
  input.width = 16;
  input.height = 8;
  input.stride = 64;
  input.pixelFormat = neuvex::PixelFormat_BGRA;
  std::vector<uint8_t> out(16 * 8 * 4 + 64);
  ASSERT_TRUE(context.ProbeDevices(false, Context::kDefaultEnumerationFlags, error));
  WaitUntilProbing();
  for (int run = 0; run < 20; ++run) {
    Context::VideoFrame output;
    ASSERT_TRUE(context.Run(input, output, error)) << error;
    output.plane0 = out.data();
    ASSERT_TRUE(context.GetOutput(output, error)) << error;
    context.UpdateDevices(Context::kDefaultEnumerationFlags);
    uint32_t mask = 0;
    std::string logs;
    ASSERT_FALSE(context.GetProbeDevicesResult(mask, logs, error)) << "run " << run;
    ASSERT_EQ(error, "Probe is not done yet") << "run " << run;
  }
  FinishesSoon("the terminate of the probe", [&] { EXPECT_TRUE(context.TerminateDeviceProbes(error)) << error; });
}

}  // namespace
