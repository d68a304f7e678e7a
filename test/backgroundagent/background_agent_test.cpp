// The background agent against cameras published by this process: the search every 300
// seconds on a manual clock, the client count readings and when they start the desktop
// application (a bundle of the test's own whose program records its starts), and a
// camera extension that is restarted.
#include <gtest/gtest.h>

#include "background_agent.h"
#include "dispatch.h"
#include "lensward_test_support.h"

namespace lensward_test {
namespace {

namespace cam = platform::camera;
namespace dispatch = platform::dispatch;
using backgroundagent::BackgroundAgent;
using oculet_test::Custom;
using oculet_test::FakeExtension;

const char* const kDesktopId = "com.example.desktop";

class BackgroundAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launches_ = dirs_.path() + "/launches";
    const std::string app = dirs_.root() + "/Applications/Desktop.app";
    WriteInfo(app, {{"CFBundleIdentifier", kDesktopId}, {"CFBundleExecutable", "Desktop"}});
    WriteScript(app + "/Contents/MacOS/Desktop", "#!/bin/sh\necho $$ >> '" + launches_ + "'\nexec sleep 600\n");
  }

  std::unique_ptr<BackgroundAgent> MakeAgent() {
    return std::make_unique<BackgroundAgent>(
        cameras_,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        },
        kDesktopId);
  }
  std::vector<std::string> PrintedLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t Printed(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  size_t Callbacks() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) {
      return l.rfind("Callback called for objectID ", 0) == 0;
    }));
  }
  std::vector<pid_t> Launches() {
    std::vector<pid_t> pids;
    for (const auto& line : Lines(ReadFile(launches_))) pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
  }
  // Sets the camera's client count property and tells the listeners; waits until the
  // agent has read it.
  void Clients(FakeExtension& extension, cam::PropertyState value) {
    value.readOnly = true;
    extension.camera().Source().Put(Custom("clnt"), value);
    const size_t before = Callbacks();
    extension.camera().device->Streams()[0]->NotifyPropertiesChanged({{Custom("clnt"), value}});
    ASSERT_TRUE(WaitUntil([&] { return Callbacks() > before; }));
  }

  ScopedPlatformDirs dirs_;
  cam::CameraSystem cameras_;
  std::string launches_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(BackgroundAgentTest, ACameraThatShowsUpAfterEightMinutesIsFoundAtTheThirdSearch) {
  auto clock = dispatch::ManualClock::Install();
  const uint64_t start = clock->Now();
  auto agent = MakeAgent();
  std::thread main([&] { agent->Start(); });
  const std::string sleeping = "Camera stream not found, sleeping 5 min";
  ASSERT_TRUE(WaitUntil([&] { return Printed(sleeping) == 1 && clock->Sleepers() == 1; }));
  clock->AdvanceSeconds(300);
  ASSERT_TRUE(WaitUntil([&] { return Printed(sleeping) == 2 && clock->Sleepers() == 1; }));
  clock->AdvanceSeconds(180);
  FakeExtension extension({{"Pellix Camera", 2}});  // eight minutes after the start
  clock->AdvanceSeconds(120);
  EXPECT_TRUE(WaitUntil([&] { return agent->watchedStream().has_value(); }))
      << "the agent to find the camera at its third search";
  main.join();
  EXPECT_EQ(clock->Now() - start, 600 * dispatch::kNanosPerSecond);
  ASSERT_TRUE(agent->watchedStream());
  EXPECT_EQ(PrintedLines(),
            (std::vector<std::string>{"Can't find camera with name 'Pellix Camera'", sleeping,
                                      "Can't find camera with name 'Pellix Camera'", sleeping,
                                      "Listening to the client count of camera stream " +
                                          std::to_string(*agent->watchedStream())}));
  agent.reset();
  dispatch::ManualClock::Uninstall();
}

TEST_F(BackgroundAgentTest, ACameraWithOneStreamIsNotTakenAndTheSearchGoesOn) {
  auto clock = dispatch::ManualClock::Install();
  auto agent = MakeAgent();
  auto wrong = std::make_unique<FakeExtension>(std::vector<std::pair<std::string, int>>{{"Pellix Camera", 1}});
  std::thread main([&] { agent->Start(); });
  ASSERT_TRUE(WaitUntil([&] { return clock->Sleepers() == 1; }));
  EXPECT_EQ(PrintedLines(), (std::vector<std::string>{"Invalid number of streams detected on camera. Number of streams is 1",
                                                      "Camera stream not found, sleeping 5 min"}));
  wrong.reset();
  FakeExtension right({{"Pellix Camera", 2}});
  // The next search must meet only the camera with two streams: the one that ended may
  // still be listed until the system has noticed its end.
  ASSERT_TRUE(WaitUntil([&] {
    cam::PropertyValue devices;
    if (cameras_.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &devices) != cam::kNoError) return false;
    const auto* ids = devices.AsObjectList();
    if (!ids || ids->size() != 1) return false;
    cam::PropertyValue streams;
    if (cameras_.GetPropertyData(ids->front(), {cam::kPropertyStreams}, &streams) != cam::kNoError) return false;
    return streams.AsObjectList() && streams.AsObjectList()->size() == 2;
  }));
  clock->AdvanceSeconds(300);
  EXPECT_TRUE(WaitUntil([&] { return agent->watchedStream().has_value(); }))
      << "the agent to take the camera with two streams at its second search";
  main.join();
  agent.reset();
  dispatch::ManualClock::Uninstall();
}

TEST_F(BackgroundAgentTest, EachRiseFromZeroStartsTheDesktopApplicationAfterEndingTheOneBefore) {
  FakeExtension extension({{"Pellix Camera", 2}});
  auto agent = MakeAgent();
  agent->Start();
  ASSERT_TRUE(agent->watchedStream());
  const std::string app = dirs_.root() + "/Applications/Desktop.app/Contents/MacOS/Desktop";
  const struct {
    cam::PropertyState value;
    size_t launches;
    int64_t last;
    std::string printed;  // besides the callback line
  } steps[] = {
      {cam::PropertyState("0"), 0, 0, ""},
      {cam::PropertyState("1"), 1, 1, "App path: " + app},
      {cam::PropertyState("2"), 1, 2, ""},
      {cam::PropertyState("0"), 1, 0, ""},
      {cam::PropertyState("1"), 2, 1, "App path: " + app},
      {cam::PropertyState("+2"), 2, 2, ""},
      // Not a number as text, nor a number: the reading fails and the count stays.
      {cam::PropertyState("two"), 2, 2, "Failed to get connected clients: Failed to get numeric property value or wrong type."},
      {cam::PropertyState("3 "), 2, 2, "Failed to get connected clients: Failed to get numeric property value or wrong type."},
      // A number object is read as a number.
      {cam::PropertyState(int64_t{0}), 2, 0, ""},
      {cam::PropertyState(int64_t{3}), 3, 3, "App path: " + app},
  };
  for (const auto& step : steps) {
    const size_t before = PrintedLines().size();
    const std::vector<std::string> expected =
        step.printed.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.printed};
    auto printed = [&] {
      std::vector<std::string> lines = PrintedLines();
      lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(lines.size(), before + 1)));
      return lines;
    };
    Clients(extension, step.value);
    // The reading is done on the camera framework's thread: wait for all of its outcome.
    WaitUntil([&] {
      return Launches().size() == step.launches && agent->lastClientCount() == step.last && printed() == expected;
    });
    EXPECT_EQ(Launches().size(), step.launches);
    EXPECT_EQ(agent->lastClientCount(), step.last);
    EXPECT_EQ(printed(), expected);
  }
  // Before each new start the one started before was asked to end.
  const std::vector<pid_t> launched = Launches();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(launched[0]) && !Alive(launched[1]); }));
  EXPECT_TRUE(Alive(launched[2]));
  EXPECT_EQ(agent->launchedTask()->ProcessIdentifier(), launched[2]);
  agent.reset();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(launched[2]); }));
}

TEST_F(BackgroundAgentTest, AClientAlreadyThereStartsNothingUntilANotificationSaysSo) {
  FakeExtension extension({{"Pellix Camera", 2}});
  cam::PropertyState three("3");
  three.readOnly = true;
  extension.camera().Source().Put(Custom("clnt"), three);
  auto agent = MakeAgent();
  agent->Start();
  EXPECT_FALSE(agent->launchedTask());
  // The first notification reads 3: a rise from the 0 the agent started with. The
  // desktop application is started after that reading, never before it.
  Clients(extension, cam::PropertyState("3"));
  ASSERT_TRUE(WaitUntil([&] { return Launches().size() == 1; })) << "the desktop application to start";
  EXPECT_EQ(agent->lastClientCount(), 3);
  const std::vector<std::string> printed = PrintedLines();
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0].rfind("Listening to the client count of camera stream ", 0), 0u) << printed[0];
  EXPECT_EQ(printed[1].rfind("Callback called for objectID ", 0), 0u) << printed[1];
  EXPECT_EQ(printed[2].rfind("App path: ", 0), 0u) << printed[2];
}

TEST_F(BackgroundAgentTest, NoDesktopApplicationRegisteredStartsNothing) {
  fs::remove_all(dirs_.root() + "/Applications/Desktop.app");
  FakeExtension extension({{"Pellix Camera", 2}});
  auto agent = MakeAgent();
  agent->Start();
  Clients(extension, cam::PropertyState("1"));
  EXPECT_TRUE(WaitUntil([&] { return agent->lastClientCount() == 1; }));
  EXPECT_FALSE(agent->launchedTask());
  EXPECT_EQ(PrintedLines().size(), 2u);  // the listening line and the callback line only
}

TEST_F(BackgroundAgentTest, ASourceStreamWithoutAClientCountIsNotListenedTo) {
  FakeExtension extension({{"Pellix Camera", 2}});
  extension.camera().Source().Remove(Custom("clnt"));
  auto agent = MakeAgent();
  agent->Start();  // returns: the agent idles
  EXPECT_EQ(PrintedLines(), std::vector<std::string>{"Property '1668050548' not found"});
}

TEST_F(BackgroundAgentTest, TheDesktopApplicationIsASettingAndCodesAreFourLetters) {
  EXPECT_EQ(backgroundagent::MainApplicationBundleIdentifier(), "com.nordquill.pellix");
  platform::foundation::UserDefaults(backgroundagent::kSettingsDomain)
      .SetString(backgroundagent::kMainApplicationSetting, "com.example.other");
  EXPECT_EQ(backgroundagent::MainApplicationBundleIdentifier(), "com.example.other");

  std::vector<std::string> printed;
  auto print = [&](const std::string& line) { printed.push_back(line); };
  EXPECT_EQ(backgroundagent::fourCharCodeFromText("clnt", print), 1668050548u);
  EXPECT_FALSE(backgroundagent::fourCharCodeFromText("cln", print));
  EXPECT_FALSE(backgroundagent::fourCharCodeFromText("clnt ", print));
  EXPECT_EQ(printed, std::vector<std::string>(2, "String must be exactly four characters"));
}

TEST_F(BackgroundAgentTest, ARestartedCameraExtensionIsFollowedToItsNewStream) {
  auto first = std::make_unique<FakeExtension>(std::vector<std::pair<std::string, int>>{{"Pellix Camera", 2}});
  auto agent = MakeAgent();
  agent->Start();
  const std::optional<cam::ObjectID> before = agent->watchedStream();
  ASSERT_TRUE(before);
  Clients(*first, cam::PropertyState("1"));
  ASSERT_TRUE(WaitUntil([&] { return Launches().size() == 1; }));

  // The extension goes: its clients with it.
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return Printed("Camera stream gone") == 1; }));
  EXPECT_FALSE(agent->watchedStream());
  EXPECT_EQ(agent->lastClientCount(), 0);

  // It comes back with new ids; the agent listens to the new stream, and the next first
  // video application starts the desktop application again.
  FakeExtension second({{"Pellix Camera", 2}});
  ASSERT_TRUE(WaitUntil([&] { return agent->watchedStream().has_value(); }));
  EXPECT_NE(agent->watchedStream(), before);
  EXPECT_EQ(Printed("Listening to the client count of camera stream " + std::to_string(*agent->watchedStream())), 1u);
  Clients(second, cam::PropertyState("1"));
  ASSERT_TRUE(WaitUntil([&] { return Launches().size() == 2; }));
}

}  // namespace
}  // namespace lensward_test
