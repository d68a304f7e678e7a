// Calls into the host's capture-device functions (here the capture host
// library, linked into this test): how exceptions come back, and calls from
// many threads at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_backend.h"
#include "../lib/test_files.h"

namespace {

namespace fs = std::filesystem;

class CaptureBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    // The functions must be in the process: a real reference keeps the library linked.
    GetVideoCaptureDevicesFn volatile direct = &global_getVideoCaptureDevices;
    ASSERT_NE(direct, nullptr);
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
    // runtime_ then holds the unique folder it created.
    char dir[] = "/tmp/hostwise-backend-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    runtime_ = dir;
    // Overwrite is set so a value left by another test cannot take the place of this test's
    // folder.
    setenv("PELLIX_PLATFORM_RUNTIME", dir, 1);
    pellix_test::MakeDirs(runtime_ / "capturehost", 0700);
  }
  // The setting is dropped before the tree goes, so the next test starts with neither the variable
  // nor devices.json.
  void TearDown() override {
    unsetenv("PELLIX_PLATFORM_RUNTIME");
    fs::remove_all(runtime_);
  }
  // Each call truncates and rewrites devices.json; the temporary stream is closed, and so flushed,
  // at the end of the statement, before the next backend call.
  void Describe(const std::string& json) { std::ofstream(runtime_ / "capturehost" / "devices.json") << json; }

  fs::path runtime_;
};

// A fragment without its outer braces, so a test can append a "behaviour" member after it; cam-0
// carries one process and properties P0 to P3, one for each setting thread of the concurrency
// test.
const char* kTwoDevices = R"("devices": [
  {"id": "cam-0", "name": "Front", "processes": [{"processId": 7, "active": true, "path": "/bin/a"}],
   "properties": [{"property": "P0", "value": 0, "min": 0, "max": 1000},
                  {"property": "P1", "value": 0, "min": 0, "max": 1000},
                  {"property": "P2", "value": 0, "min": 0, "max": 1000},
                  {"property": "P3", "value": 0, "min": 0, "max": 1000}]},
  {"id": "cam-1", "name": "Back"}])";

// Every behaviour is applied to each of the three functions in turn: four cases times three
// functions, twelve runs, each with devices.json written afresh.
TEST_F(CaptureBackendTest, ExceptionsComeBackAsTextAndEmptyLists) {
  struct Case {
    const char* behaviour;
    // Tells an exception apart from an ordinary failure: "fail" makes the call return false with
    // its text but does not count as a throw.
    bool threw;
    std::string error;
  } cases[] = {
      {R"({"throw": "device lost"})", true, "device lost"},
      {R"({"throw": ""})", true, "The capture device backend threw an exception without a message"},
      {R"({"throwUnknown": true})", true, "The capture device backend threw an unknown exception"},
      {R"({"fail": "access denied"})", false, "access denied"},
  };
  for (const Case& c : cases) {
    for (const char* function :
         {"getVideoCaptureDevices", "getVideoCaptureDeviceProperties", "setVideoCaptureDeviceProperties"}) {
      // For example: {"devices": [...], "behaviour": {"getVideoCaptureDevices": {"throw": "device
      // lost"}}}.
      Describe(std::string("{") + kTwoDevices + R"(, "behaviour": {")" + function + R"(": )" + c.behaviour + "}}");
      std::string error;
      BackendCall call;
      std::string what = std::string(function) + " " + c.behaviour;
      if (std::string(function) == "getVideoCaptureDevices") {
        std::list<CVideoCaptureDevice> devices;
        call = CallGetVideoCaptureDevices(1, devices, error);
        EXPECT_TRUE(devices.empty()) << what;
      } else if (std::string(function) == "getVideoCaptureDeviceProperties") {
        std::list<CVideoCaptureDeviceProperty> properties;
        CVideoCaptureDevice device;
        call = CallGetVideoCaptureDeviceProperties("cam-0", properties, device, error);
        EXPECT_TRUE(properties.empty()) << what;
        EXPECT_TRUE(device.processes.empty()) << what;
      } else {
        call = CallSetVideoCaptureDeviceProperties("cam-0", {{"P0", 5, 0}}, error);
      }
      // No case returns a result; only threw and the error text tell the four behaviours apart.
      EXPECT_FALSE(call.result) << what;
      EXPECT_EQ(call.threw, c.threw) << what;
      EXPECT_EQ(error, c.error) << what;
    }
  }
}

// Listing threads and setting threads at once: every listing sees the whole
// device list, and no setting is lost to another one's write.
TEST_F(CaptureBackendTest, ConcurrentCallsFromManyThreads) {
  // With no "behaviour" member, every call is expected to succeed.
  Describe(std::string("{") + kTwoDevices + "}");
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // Each counter slot is written only by the thread with that index, so the threads share no
  // element and need no lock.
  std::vector<int> badListings(4, 0), failedSets(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes before the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::list<CVideoCaptureDevice> devices;
        std::string error;
        BackendCall call = CallGetVideoCaptureDevices(1, devices, error);
        if (!call.result || devices.size() != 2 || devices.front().id != "cam-0" ||
            devices.front().processes.size() != 1)
          ++badListings[t];
      }
    });
    threads.emplace_back([&, t] {
      // Rounds start at 1 so the last write of thread t is 100 * t + 25: thread 2 leaves P2 at 225
      // with flags 2.
      for (int round = 1; round <= kRounds; ++round) {
        std::string error;
        CVideoCaptureDeviceProperty property;
        property.property = "P" + std::to_string(t);
        property.value = 100 * t + round;
        property.flags = t;
        if (!CallSetVideoCaptureDeviceProperties("cam-0", {property}, error).result) ++failedSets[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::list<CVideoCaptureDeviceProperty> properties;
  CVideoCaptureDevice device;
  std::string error;
  // Read back only after every thread has joined, so only the last write of each thread can
  // remain.
  ASSERT_TRUE(CallGetVideoCaptureDeviceProperties("cam-0", properties, device, error).result) << error;
  int t = 0;
  // The loop relies on the properties coming back in the order P0 to P3, so t serves both as the
  // property's index and as the thread's index.
  for (const CVideoCaptureDeviceProperty& property : properties) {
    EXPECT_EQ(badListings[t], 0) << t;
    EXPECT_EQ(failedSets[t], 0) << t;
    EXPECT_EQ(property.value, 100 * t + kRounds) << property.property;
    EXPECT_EQ(property.flags, t) << property.property;
    ++t;
  }
  EXPECT_EQ(t, 4);
}

}  // namespace
