// The camera client OculetMac against a camera of the test's own making: lookup,
// custom properties, output configuration, client counts and their events, input,
// several clients of one camera, and a camera that ends or hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "camera_service_manager.h"
#include "oculet_mac.h"
#include "bridge_test_support.h"
#include "oculet_test_support.h"
#include "packed_frame.h"
#include "../lib/ends_within.h"

namespace oculet_test {
namespace {

// The events a camera client raised, in order.
class Recorder : public OculetEvents {
 public:
  void OnStateChanged(bool running) override { Add(running ? "running true" : "running false"); }
  void OnFormatChanged() override { Add("format_changed"); }
  void OnConnectedClientsChanged() override { Add("connected_clients_changed"); }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t count() { return events().size(); }
  // How often the event came.
  size_t Seen(const std::string& e) {
    auto all = events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), e));
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

class CameraClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    extension_ = std::make_unique<FakeExtension>(std::vector<std::pair<std::string, int>>{
        {"Pellix Camera", 2}, {"Three Streams", 3}});
    ASSERT_TRUE(extension_->started());
    source().AnnounceChanges(true);
    client_ = NewClient();
    client_->SetEvents(&events_);
  }
  void TearDown() override {
    client_.reset();
    EXPECT_TRUE(CameraThreadsEnded());
    extension_.reset();
  }
  // A client whose liveness goes by the test's clock: no deadline passes unless the test
  // moves the clock.
  std::unique_ptr<OculetMac> NewClient(oculet::LivenessTiming timing = oculet::LivenessTiming()) {
    return std::make_unique<OculetMac>(*system_, CameraServiceManager::sharedInstance(),
                                       oculet::LivenessSettings{timing, clock_});
  }
  FakeStream& source() { return extension_->camera(0).Source(); }
  void Connect() {
    std::string error;
    ASSERT_TRUE(client_->ConnectToCamera("Pellix Camera", error)) << error;
  }
  std::vector<cam::ObjectID> Streams(const std::string& name) {
    for (const auto& d : system_->DiscoverCaptureDevices({cam::CaptureDeviceType::kExternal}))
      if (d.localizedName == name) {
        cam::PropertyValue ids;
        system_->GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &ids);
        for (auto id : *ids.AsObjectList()) {
          cam::PropertyValue uid, streams;
          system_->GetPropertyData(id, {cam::kPropertyDeviceUID}, &uid);
          if (*uid.AsString() != d.uniqueID) continue;
          system_->GetPropertyData(id, {cam::kPropertyStreams}, &streams);
          return *streams.AsObjectList();
        }
      }
    return {};
  }

  ScopedPlatformDirs dirs_;
  // A camera a test holds answers when the test lets it go: no request gives up by the
  // real clock meanwhile (the platform's 30 s may pass on a busy machine).
  pellix_test::ScopedEnv requestTimeout_{"PELLIX_CAMERA_REQUEST_TIMEOUT_MS", "600000"};
  LogRecords log_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<cam::CameraSystem> system_ = std::make_unique<cam::CameraSystem>();
  std::unique_ptr<FakeExtension> extension_;
  Recorder events_;
  std::unique_ptr<OculetMac> client_;
};

TEST_F(CameraClientTest, ConnectsByExactNameAndKeepsAnEarlierConnectionOnFailure) {
  std::string error;
  EXPECT_FALSE(client_->ConnectToCamera("pellix camera", error));
  EXPECT_EQ(error, "Can't find camera with name 'pellix camera'");
  EXPECT_FALSE(client_->ConnectToCamera("Pellix Camera ", error));

  ASSERT_TRUE(client_->ConnectToCamera("Pellix Camera", error)) << error;
  auto streams = Streams("Pellix Camera");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(error, "SINK: " + std::to_string(streams[1]) + ", SOURCE: " + std::to_string(streams[0]));
  ASSERT_EQ(client_->GetCameraSinkResolutions().size(), 1u);
  EXPECT_EQ(client_->GetCameraSinkResolutions()[0].width, 1280);
  EXPECT_EQ(client_->GetCameraSinkResolutions()[0].height, 720);

  EXPECT_FALSE(client_->ConnectToCamera("Three Streams", error));
  EXPECT_EQ(error, "Invalid number of streams detected on camera. Number of streams is 3");
  EXPECT_TRUE(CameraServiceManager::sharedInstance().isPolling()) << "the old connection stays";
  source().Put(Custom("frmt"), cam::PropertyState("NV12"));
  std::string text;
  EXPECT_EQ(client_->GetCameraPixelFormat(text), AV_PIX_FMT_NV12) << "still reads the first camera";
  EXPECT_TRUE(text.empty());
}

TEST_F(CameraClientTest, PixelFormatIsNV12ForExactlyThatText) {
  std::string text;
  EXPECT_EQ(client_->GetCameraPixelFormat(text), AV_PIX_FMT_BGRA) << "not connected";
  Connect();
  const std::pair<const char*, AVPixelFormat> cases[] = {
      {"NV12", AV_PIX_FMT_NV12}, {"nv12", AV_PIX_FMT_BGRA}, {"NV12 ", AV_PIX_FMT_BGRA}, {"BGRA", AV_PIX_FMT_BGRA}};
  for (const auto& [value, format] : cases) {
    source().Put(Custom("frmt"), cam::PropertyState(value));
    EXPECT_TRUE(WaitUntil([&] { return client_->GetCameraPixelFormat(text) == format; })) << value;
  }
}

// 'frmt' is read once and then only after the camera announced a change: its own, one
// another client wrote, or this client's write; and again when the camera went away.
TEST_F(CameraClientTest, PixelFormatFollowsAnnouncedChangesWithoutAReadPerUse) {
  Connect();
  std::string text;
  EXPECT_EQ(client_->GetCameraPixelFormat(text), AV_PIX_FMT_BGRA);
  const int reads = source().Reads(Custom("frmt"));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(client_->GetCameraPixelFormat(text), AV_PIX_FMT_BGRA);
  EXPECT_EQ(source().Reads(Custom("frmt")), reads) << "no read while nothing changed";

  source().Put(Custom("frmt"), cam::PropertyState("NV12"));  // the camera's own change
  EXPECT_TRUE(WaitUntil([&] { return client_->GetCameraPixelFormat(text) == AV_PIX_FMT_NV12; }));

  cam::CameraSystem other;  // another process
  auto devices = other.DiscoverCaptureDevices({cam::CaptureDeviceType::kExternal});
  ASSERT_FALSE(devices.empty());
  cam::PropertyValue ids, streams;
  other.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &ids);
  other.GetPropertyData(ids.AsObjectList()->front(), {cam::kPropertyStreams}, &streams);
  ASSERT_EQ(other.SetPropertyData(streams.AsObjectList()->front(), {cam::FourCC("frmt")}, std::string("BGRA")),
            cam::kNoError);
  EXPECT_TRUE(WaitUntil([&] { return client_->GetCameraPixelFormat(text) == AV_PIX_FMT_BGRA; }));

  Oculet::COutputConfiguration configuration;
  configuration.Formats = {"NV12"};
  configuration.Resolutions = {{1280, 720}};
  std::string error;
  ASSERT_TRUE(client_->SetCameraOutputConfiguration(configuration, error)) << error;
  EXPECT_EQ(client_->GetCameraPixelFormat(text), AV_PIX_FMT_NV12) << "its own write, at once";

  extension_.reset();
  EXPECT_TRUE(WaitUntil([&] { return client_->GetCameraPixelFormat(text) == AV_PIX_FMT_BGRA; }))
      << "a camera gone has no format to read";
}

TEST_F(CameraClientTest, OutputConfigurationFromSupportedFormatsAndResolutions) {
  Oculet::COutputConfiguration configuration;
  std::string error;
  Connect();
  cam::PropertyState state;
  state.readOnly = true;
  const std::pair<const char*, std::vector<std::pair<int, int>>> cases[] = {
      {"1280x720,1920x1080", {{1280, 720}, {1920, 1080}}},
      {"1280*720", {{1280, 720}}},
      {"640x480,", {{640, 480}}},
      {" 320 x 240,bad", {{320, 240}, {1280, 720}}},
  };
  for (const auto& [text, sizes] : cases) {
    state.value = std::string(text);
    source().Put(Custom("sres"), state);
    ASSERT_TRUE(client_->GetCameraOutputConfiguration(configuration, error)) << error;
    ASSERT_EQ(configuration.Resolutions.size(), sizes.size()) << text;
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(configuration.Resolutions[i].width, sizes[i].first) << text;
      EXPECT_EQ(configuration.Resolutions[i].height, sizes[i].second) << text;
    }
  }
  EXPECT_EQ(configuration.Formats, (std::vector<std::string>{"BGRA", "NV12"}));
  source().Remove(Custom("sres"));
  EXPECT_FALSE(client_->GetCameraOutputConfiguration(configuration, error));
  EXPECT_EQ(error, "Oculet version does not support this api.");
  EXPECT_EQ(OculetMac::SplitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(OculetMac::SplitString("", ',').empty());
}

TEST_F(CameraClientTest, SettingTheConfigurationWritesFormatThenResolution) {
  std::string error;
  Oculet::COutputConfiguration configuration;
  configuration.Formats = {"NV12"};
  EXPECT_FALSE(client_->SetCameraOutputConfiguration(configuration, error));
  EXPECT_EQ(error, "Invalid configuration.");
  Connect();
  configuration.Resolutions = {{1920, 1080}, {640, 480}};
  ASSERT_TRUE(client_->SetCameraOutputConfiguration(configuration, error)) << error;
  EXPECT_EQ(source().Writes(), (std::vector<std::string>{Custom("frmt"), Custom("resl")}));
  EXPECT_EQ(source().Text(Custom("frmt")), "NV12");
  EXPECT_EQ(source().Text(Custom("resl")), "1920x1080");
}

// A write the extension refuses after reporting the property settable is a failure with
// the status in its text; 'resl' is then not written.
TEST_F(CameraClientTest, AFailedWriteIsAFailure) {
  std::string error;
  EXPECT_FALSE(client_->SetOfflineImage("x", error));
  EXPECT_EQ(error, "Property '1868982637' not found") << "not connected";
  Connect();
  source().FailWrites(true);
  EXPECT_FALSE(client_->SetOfflineImage("data:image/png;base64,AAAA", error));
  EXPECT_EQ(error, "Can't set Property '1868982637'. Error: " + std::to_string(cam::kErrIllegalOperation));
  Oculet::COutputConfiguration configuration;
  configuration.Formats = {"NV12"};
  configuration.Resolutions = {{1920, 1080}};
  EXPECT_FALSE(client_->SetCameraOutputConfiguration(configuration, error));
  EXPECT_EQ(error, "Can't set Property '1718775156'. Error: " + std::to_string(cam::kErrIllegalOperation));
  source().FailWrites(false);
  EXPECT_TRUE(source().Writes().empty());
  cam::PropertyState readOnly("x");
  readOnly.readOnly = true;
  source().Put(Custom("ofim"), readOnly);
  EXPECT_FALSE(client_->SetOfflineImage("x", error));
  EXPECT_EQ(error, "Property '1868982637' is not settable");
}

TEST_F(CameraClientTest, OfflineImageTextIsUtf8EndToEnd) {
  Connect();
  std::string error;
  const std::string text = "data:image/png;base64,Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xB7";
  ASSERT_TRUE(client_->SetOfflineImage(text, error)) << error;
  EXPECT_EQ(source().Text(Custom("ofim")), text);
  ASSERT_TRUE(client_->SetOfflineImage("", error));
  EXPECT_EQ(source().Text(Custom("ofim")), "");
}

TEST_F(CameraClientTest, ClientCountAsTextOrNumber) {
  int32_t count = -5;
  std::vector<std::string> paths;
  std::string error;
  Connect();
  struct Case {
    cam::PropertyState state;
    bool ok;
    int32_t count;
    const char* error;
  } cases[] = {
      {cam::PropertyState("3"), true, 3, ""},
      {cam::PropertyState("  +12 clients"), true, 12, ""},
      {cam::PropertyState("many"), false, 0, "Property '1668050548' is not a number: 'many'"},
      {cam::PropertyState("99999999999"), false, 0, "Property '1668050548' is not a number: '99999999999'"},
      {cam::PropertyState(int64_t{2}), true, 2, ""},
      {cam::PropertyState(int64_t{-1}), false, 0, "Property '1668050548' is out of range"},
  };
  for (auto& c : cases) {
    source().Put(Custom("clnt"), c.state);
    error.clear();
    EXPECT_EQ(client_->GetCameraConnectedClients(count, paths, error), c.ok);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(error, c.error);
  }
  source().Remove(Custom("clnt"));
  EXPECT_FALSE(client_->GetCameraConnectedClients(count, paths, error));
  EXPECT_EQ(error, "Property '1668050548' not found");
  EXPECT_TRUE(paths.empty());
}

// Counts 0, 2, 0 in three polls: three count changes (the first from -1) and the running
// states true, then false.
TEST_F(CameraClientTest, PollingTurnsClientCountsIntoEvents) {
  Connect();
  ASSERT_TRUE(WaitUntil([&] { return events_.count() >= 1; }));
  source().Put(Custom("clnt"), cam::PropertyState("2"));
  ASSERT_TRUE(WaitUntil([&] { return events_.count() >= 3; }));
  source().Put(Custom("clnt"), cam::PropertyState("0"));
  ASSERT_TRUE(WaitUntil([&] { return events_.count() >= 5; }));
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"connected_clients_changed", "running true",
                                                        "connected_clients_changed", "running false",
                                                        "connected_clients_changed"}));
  // A failing read is logged and counts as 0 clients.
  source().Remove(Custom("clnt"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& t : log_.Texts(""))
      if (t == "Property '1668050548' not found") return true;
    return false;
  }));
  EXPECT_EQ(events_.count(), 5u);
}

TEST_F(CameraClientTest, InputStartsOnlyWhenConnectedAndDropsWhenTheQueueIsFull) {
  std::string error;
  EXPECT_FALSE(client_->InitCameraInput(1280, 720, error));
  EXPECT_EQ(error, "You need to connect to camera first");
  EXPECT_FALSE(client_->GetCameraRunning(error));
  EXPECT_EQ(error, "Camera is not running.");
  std::vector<uint8_t> frame(1280 * 4 * 720, 0x40);
  EXPECT_FALSE(client_->EnqueueFrame(frame.data(), 1280, 720, 5120, frame.size(), AV_PIX_FMT_BGR0, "", error));
  EXPECT_EQ(error, "Stream has not been started yet. Dropping frame");

  Connect();
  EXPECT_FALSE(client_->InitCameraInput(0, 720, error));
  EXPECT_EQ(error, "Invalid input size 0x720: the camera takes 1 to 8192 pixels a side");
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  error.clear();
  EXPECT_TRUE(client_->GetCameraRunning(error));
  EXPECT_EQ(extension_->camera(0).Sink().Starts(), 1);

  // The test's sink never consumes: the queue fills to its capacity.
  std::shared_ptr<media::SimpleQueue> queue;
  ASSERT_EQ(system_->CopyStreamBufferQueue(Streams("Pellix Camera")[1], nullptr, &queue), cam::kNoError);
  const media::Time before = media::HostClockNow();
  int enqueued = 0;
  while (client_->EnqueueFrame(frame.data(), 1280, 720, 5120, frame.size(), AV_PIX_FMT_BGR0, "", error)) ++enqueued;
  EXPECT_EQ(enqueued, queue->Capacity());
  EXPECT_EQ(error, "Max queue capacity reached. Dropping frame");
  media::SampleBufferRef sample = queue->Dequeue();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->FormatDescription()->MediaSubType(), video::kPixelFormat32BGRA) << "BGR0 goes to the BGRA pool";
  EXPECT_FALSE(sample->DecodeTimeStamp().IsValid());
  EXPECT_FALSE(sample->Duration().IsValid());
  EXPECT_GE(sample->PresentationTimeStamp().Seconds(), before.Seconds());
  EXPECT_LE(sample->PresentationTimeStamp().Seconds(), media::HostClockNow().Seconds());
}

// The extension restarts: a new connect finds other ids, stops the old input and tells
// a listener that was told "running" that the camera no longer runs.
TEST_F(CameraClientTest, ReconnectAfterTheExtensionRestarted) {
  Connect();
  std::string error;
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  source().Put(Custom("clnt"), cam::PropertyState("1"));
  ASSERT_TRUE(WaitUntil([&] {
    auto e = events_.events();
    return std::find(e.begin(), e.end(), "running true") != e.end();
  }));
  extension_.reset();
  extension_ = std::make_unique<FakeExtension>(std::vector<std::pair<std::string, int>>{{"Pellix Camera", 2}});
  ASSERT_TRUE(extension_->started());
  ASSERT_TRUE(WaitUntil([&] { return client_->ConnectToCamera("Pellix Camera", error); })) << error;
  // Told once that the camera no longer runs: by the poll that found it gone, or by the
  // reconnect, whichever came first.
  std::vector<std::string> running;
  for (const auto& e : events_.events())
    if (e.rfind("running", 0) == 0) running.push_back(e);
  EXPECT_EQ(running, (std::vector<std::string>{"running true", "running false"}));
  EXPECT_FALSE(client_->GetCameraRunning(error)) << "the old input is over";
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  EXPECT_EQ(extension_->camera(0).Sink().Starts(), 1);
  client_.reset();
  EXPECT_TRUE(WaitUntil([&] { return extension_->camera(0).Sink().Stops() == 1; })) << "destruction stops the new input";
}


// Two clients of one camera share its polling and its sink stream; each gives back only
// its own share when it goes, and a client that never connected gives back nothing.
TEST_F(CameraClientTest, ClientsOfOneCameraEachGiveBackOnlyTheirShare) {
  Recorder otherEvents, neverEvents;
  auto other = NewClient();
  other->SetEvents(&otherEvents);
  auto never = NewClient();
  never->SetEvents(&neverEvents);
  std::string error;
  Connect();
  ASSERT_TRUE(other->ConnectToCamera("Pellix Camera", error)) << error;
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  ASSERT_TRUE(other->InitCameraInput(1280, 720, error)) << error;
  source().Put(Custom("clnt"), cam::PropertyState("1"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Seen("running true") && otherEvents.Seen("running true"); }));

  never.reset();
  client_.reset();
  source().Put(Custom("clnt"), cam::PropertyState("0"));
  ASSERT_TRUE(WaitUntil([&] { return otherEvents.Seen("running false") == 1; })) << "the other is still polled";
  EXPECT_EQ(extension_->camera(0).Sink().Stops(), 0) << "its sink stream still runs";
  EXPECT_TRUE(other->GetCameraRunning(error));
  std::vector<uint8_t> frame(1280 * 4 * 720, 0x40);
  EXPECT_TRUE(other->EnqueueFrame(frame.data(), 1280, 720, 5120, frame.size(), AV_PIX_FMT_BGRA, "", error)) << error;
  EXPECT_TRUE(neverEvents.events().empty());

  other.reset();
  EXPECT_TRUE(WaitUntil([&] { return extension_->camera(0).Sink().Stops() == 1; })) << "stopped with the last start";
  EXPECT_FALSE(CameraServiceManager::sharedInstance().isPolling()) << "nobody left to poll for";
}

// The extension's process ends: the polls fail, the client is told once that the camera
// no longer runs, and its input is over.
TEST_F(CameraClientTest, ACameraWhoseProcessEndedNoLongerRuns) {
  Connect();
  std::string error;
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  source().Put(Custom("clnt"), cam::PropertyState("1"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Seen("running true"); }));
  extension_.reset();
  ASSERT_TRUE(WaitUntil([&] { return events_.Seen("running false"); }));
  error.clear();
  EXPECT_FALSE(client_->GetCameraRunning(error));
  EXPECT_EQ(error, "Camera is not running.");
  // The failure is logged once; later polls fail as well and tell nothing new (they
  // come every 0.5 s: a few of them).
  auto logged = [&] {
    auto texts = log_.Texts("");
    return std::count(texts.begin(), texts.end(), "Property '1668050548' not found");
  };
  ASSERT_TRUE(WaitUntil([&] { return logged() >= 1; }));
  // Three more rounds of the polling (a block of the test's own runs after the camera's
  // in each round), and the polls they queued have run (a call of the camera runs after
  // them).
  std::atomic<int> rounds{0};
  CameraServiceManager& manager = CameraServiceManager::sharedInstance();
  const auto token = manager.startEventsPollingTimerWithBlock([&] { ++rounds; });
  ASSERT_TRUE(WaitUntil([&] { return rounds >= 4; }));
  manager.stopEventsPollingTimer(token);
  int32_t count = -1;
  std::vector<std::string> paths;
  EXPECT_FALSE(client_->GetCameraConnectedClients(count, paths, error));
  EXPECT_EQ(logged(), 1);
  EXPECT_EQ(events_.Seen("running false"), 1u);
}

// The last application leaves and the client connects again before the next poll: the
// next poll still tells it that the camera no longer runs.
TEST_F(CameraClientTest, AReconnectDoesNotHideAChangeThatCameBefore) {
  Connect();
  source().Put(Custom("clnt"), cam::PropertyState("1"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Seen("running true"); }));
  source().Put(Custom("clnt"), cam::PropertyState("0"));
  Connect();
  ASSERT_TRUE(WaitUntil([&] { return events_.Seen("running false"); }));
  EXPECT_EQ(events_.Seen("running true"), 1u);
}

// The camera's work takes several times the liveness deadline (the test holds it), while
// its process answers the liveness probe: every call is waited for and answers as the
// camera does. A method of several camera calls is one job. (A camera whose process does
// not answer at all is the JavaScript suite's: it stops the extension's process.)
TEST_F(CameraClientTest, ACameraBusyLongerThanTheDeadlineIsWaitedFor) {
  Connect();
  std::string error;
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  Oculet::COutputConfiguration configuration;
  configuration.Formats = {"NV12"};
  configuration.Resolutions = {{640, 360}};

  source().Hold();
  cam::PropertyValue alive;
  const cam::ObjectID device = [&] {
    cam::PropertyValue ids;
    system_->GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &ids);
    return ids.AsObjectList()->front();
  }();
  ASSERT_EQ(system_->GetPropertyData(device, {cam::kPropertyDeviceIsAlive}, &alive), cam::kNoError)
      << "the busy camera answers its liveness";
  EXPECT_EQ(*alive.AsInteger(), 1);

  std::atomic<bool> answered{false};
  std::string configured;
  auto call = std::async(std::launch::async, [&] {
    std::string e;
    const bool ok = client_->SetCameraOutputConfiguration(configuration, e);
    configured = e;
    answered = true;
    return ok;
  });
  ASSERT_TRUE(WaitUntil([&] { return source().Holding() >= 1; }));
  // Three deadlines and more, a probe of the camera each interval, each answered.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(clock_->AdvanceWhenAwaited(oculet::kLivenessInterval)) << i;
  ASSERT_TRUE(WaitUntil([&] { return clock_->Awaited(oculet::kLivenessInterval); })) << "the last probe answered";
  EXPECT_TRUE(client_->CameraResponding());
  EXPECT_FALSE(answered) << "still waited for";
  source().Release();
  EXPECT_TRUE(call.get()) << configured;
  EXPECT_EQ(source().Text(Custom("frmt")), "NV12");
  EXPECT_EQ(source().Text(Custom("resl")), "640x360");
  int32_t count = -1;
  std::vector<std::string> paths;
  EXPECT_TRUE(client_->GetCameraConnectedClients(count, paths, error)) << error;
  EXPECT_TRUE(client_->SetOfflineImage("", error)) << error;
}

// A client destroyed while its camera's thread is busy (a poll the camera holds) does not
// wait for the camera: its destruction returns while the camera still holds the poll.
// The sink stream is stopped after the poll, once the camera answers, and the camera's
// thread then ends.
TEST_F(CameraClientTest, DestroyingAClientOfABusyCameraDoesNotWaitForIt) {
  Connect();
  std::string error;
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  source().Hold();
  ASSERT_TRUE(WaitUntil([&] { return source().Holding() >= 1; })) << "a poll waits for the camera";
  auto destroyed = std::async(std::launch::async, [&] { client_.reset(); });
  const bool returned = destroyed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the destruction waited for the camera";
  EXPECT_EQ(extension_->camera(0).Sink().Stops(), 0);
  EXPECT_FALSE(oculet::CameraThreads::Drain(std::chrono::milliseconds(0))) << "the camera's thread still runs";
  source().Release();
  destroyed.wait();
  EXPECT_TRUE(WaitUntil([&] { return extension_->camera(0).Sink().Stops() == 1; }));
  EXPECT_TRUE(CameraThreadsEnded()) << "the camera's thread ended";
}

}  // namespace
}  // namespace oculet_test

namespace oculet_test {
namespace {

// Conversions land in the camera's pixel buffer: straight when the frame has the input's
// size, through the cached target frame (then cut or filled) when it has another; a frame
// the full queue would drop is refused before it is converted.
TEST_F(CameraClientTest, ConvertedFramesReachThePixelBufferAtAnySize) {
  Connect();
  std::string error;
  ASSERT_TRUE(client_->InitCameraInput(16, 8, error)) << error;
  std::shared_ptr<media::SimpleQueue> queue;
  ASSERT_EQ(system_->CopyStreamBufferQueue(Streams("Pellix Camera")[1], nullptr, &queue), cam::kNoError);
  oculet::FrameSubmitter submitter;
  bool refused = false;
  auto submit = [&](const PackedFrame& frame, AVPixelFormat target) {
    media::SampleBufferRef sample;
    if (!submitter.Submit(frame.source, target, *client_, "", error, refused)) return sample;
    sample = queue->Dequeue();
    sample->ImageBuffer()->LockBaseAddress(video::kLockReadOnly);
    return sample;
  };

  for (const auto& [w, h] : {std::pair<int, int>{16, 8}, {8, 4}, {20, 10}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const PackedFrame i420(AV_PIX_FMT_YUV420P, w, h);
    ASSERT_TRUE(i420.ok);
    media::SampleBufferRef sample = submit(i420, AV_PIX_FMT_NV12);
    ASSERT_TRUE(sample) << error;
    const auto& pixels = sample->ImageBuffer();
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t luma = pixels->BaseAddressOfPlane(0)[y * pixels->BytesPerRowOfPlane(0) + x];
        ASSERT_EQ(luma, x < w && y < h ? i420.At(0, x, y) : 16) << x << "," << y;
        if (y >= 4 || x >= 8) continue;
        const uint8_t* cbcr = pixels->BaseAddressOfPlane(1) + y * pixels->BytesPerRowOfPlane(1) + 2 * x;
        const bool inside = x < (w + 1) / 2 && y < (h + 1) / 2;
        ASSERT_EQ(cbcr[0], inside ? i420.At(1, x, y) : 128) << x << "," << y;
        ASSERT_EQ(cbcr[1], inside ? i420.At(2, x, y) : 128) << x << "," << y;
      }
  }

  const PackedFrame rgba(AV_PIX_FMT_RGBA, 16, 8);
  ASSERT_TRUE(rgba.ok);
  media::SampleBufferRef sample = submit(rgba, AV_PIX_FMT_BGRA);
  ASSERT_TRUE(sample) << error;
  const auto& pixels = sample->ImageBuffer();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint8_t* bgra = pixels->BaseAddress() + y * pixels->BytesPerRow() + 4 * x;
      const uint8_t* in = &rgba.bytes[static_cast<size_t>(y) * 64 + 4 * x];
      ASSERT_EQ((std::vector<uint8_t>{bgra[0], bgra[1], bgra[2], bgra[3]}),
                (std::vector<uint8_t>{in[2], in[1], in[0], in[3]}))
          << x << "," << y;
    }

  // The test's sink never consumes: once its queue is full, frames are refused unconverted.
  sample.reset();
  while (submitter.Submit(rgba.source, AV_PIX_FMT_BGRA, *client_, "", error, refused)) {
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(error, "Max queue capacity reached. Dropping frame");
  EXPECT_EQ(queue->Count(), queue->Capacity());
}

}  // namespace
}  // namespace oculet_test

namespace oculet_test {
namespace {

// The camera ends this process's connection while its process runs (as it does with a
// client it gives up on): the client connects again by itself. The device keeps its id,
// nobody is told that the camera stopped while an application still streams, the counts
// and the properties answer again, and the sink stream, which stopped with the old
// connection, is started again, so that frames reach the camera.
TEST_F(CameraClientTest, AConnectionTheCameraEndsIsMadeAgainByItself) {
  std::string error;
  ASSERT_TRUE(client_->ConnectToCamera("Pellix Camera", error)) << error;
  const std::string ids = error;
  ASSERT_TRUE(client_->InitCameraInput(1280, 720, error)) << error;
  source().Put(Custom("clnt"), cam::PropertyState("1"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Seen("running true"); }));
  FakeStream& sink = extension_->camera(0).Sink();
  ASSERT_EQ(sink.Starts(), 1);

  ASSERT_GE(EndCameraConnections(), 1);
  ASSERT_TRUE(WaitUntil([&] { return sink.Stops() == 1; })) << "the camera stopped what the connection started";
  ASSERT_TRUE(WaitUntil([&] { return sink.Starts() == 2; })) << "the sink stream started again";
  int32_t count = 0;
  std::vector<std::string> paths;
  ASSERT_TRUE(WaitUntil([&] { return client_->GetCameraConnectedClients(count, paths, error); })) << error;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(client_->GetCameraRunning(error)) << error;
  EXPECT_TRUE(client_->SetOfflineImage("x", error)) << error;
  EXPECT_EQ(source().Text(Custom("ofim")), "x");

  // Frames go into the queue of the new connection's stream.
  std::shared_ptr<media::SimpleQueue> queue;
  ASSERT_EQ(system_->CopyStreamBufferQueue(Streams("Pellix Camera")[1], nullptr, &queue), cam::kNoError);
  std::vector<uint8_t> frame(1280 * 4 * 720, 0x40);
  ASSERT_TRUE(client_->EnqueueFrame(frame.data(), 1280, 720, 5120, frame.size(), AV_PIX_FMT_BGRA, "", error)) << error;
  ASSERT_TRUE(queue->Dequeue());
  EXPECT_EQ(events_.Seen("running false"), 0u);
  EXPECT_TRUE(client_->ConnectToCamera("Pellix Camera", error)) << error;
  EXPECT_EQ(error, ids) << "the same device and streams";

  source().Put(Custom("clnt"), cam::PropertyState("0"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Seen("running false"); })) << "the polling goes on";
  client_.reset();
  EXPECT_TRUE(WaitUntil([&] { return sink.Stops() == 2; })) << "destruction stops the input started again";
}

// A write the camera has taken up when the client gives up on it (here at the ceiling, on
// a camera whose work takes longer) may still take effect: its answer says that the
// outcome is unknown. A write given up on before the camera had it never runs: the camera
// is just not responding. The first then takes effect once the camera lets it go.
TEST_F(CameraClientTest, AWriteGivenUpOnWhileTheCameraHasItMayStillTakeEffect) {
  client_ = NewClient({oculet::kLivenessDeadline, oculet::kLivenessInterval, std::chrono::seconds(1)});
  Connect();
  source().HoldWrites();
  std::string firstError, secondError;
  auto first = std::async(std::launch::async, [&] { return client_->SetOfflineImage("first", firstError); });
  ASSERT_TRUE(WaitUntil([&] { return source().HoldingWrites() == 1; })) << "the camera has the first write";
  auto second = std::async(std::launch::async, [&] { return client_->SetOfflineImage("second", secondError); });
  // The second waits behind the first; both wait for their ceiling.
  ASSERT_TRUE(WaitUntil([&] { return clock_->Awaited(std::chrono::seconds(1)); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(clock_->AdvanceWhenAwaited(oculet::kLivenessInterval)) << i;
  EXPECT_FALSE(first.get());
  EXPECT_EQ(firstError, "Camera is not responding; the outcome of the write is unknown (it may still take effect)");
  EXPECT_FALSE(second.get());
  EXPECT_EQ(secondError, "Camera is not responding");
  source().ReleaseWrites();
  EXPECT_TRUE(WaitUntil([&] { return source().Text(Custom("ofim")) == "first"; })) << "the first took effect";
  std::string error;
  ASSERT_TRUE(WaitUntil([&] { return client_->CameraResponding(); }));
  EXPECT_TRUE(client_->SetOfflineImage("third", error)) << error;
  EXPECT_EQ(source().Writes().size(), 2u) << "the second never ran";
}

// A lookup the camera holds is given up on at its ceiling; until it ends, later lookups
// of the client answer at once, and none makes a thread of its own.
TEST_F(CameraClientTest, ALookupLeftHangingMakesTheNextOnesAnswerAtOnce) {
  client_ = NewClient({oculet::kLivenessDeadline, oculet::kLivenessInterval, std::chrono::seconds(1)});
  // This process is connected to the camera first: the lookup then waits in a request,
  // which only the hold ends, not in the connection's welcome, which the platform gives
  // up on after 5 s of the real clock (the lookup would then end by itself).
  ASSERT_EQ(Streams("Pellix Camera").size(), 2u);
  // Another process's read of the source stream holds the camera, whose requests are
  // served one after another: the lookup's wait behind it.
  source().Hold();
  auto other = std::async(std::launch::async, [] {
    cam::CameraSystem system;
    cam::PropertyValue devices, streams, value;
    system.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &devices);
    system.GetPropertyData(devices.AsObjectList()->front(), {cam::kPropertyStreams}, &streams);
    return system.GetPropertyData(streams.AsObjectList()->front(), {cam::FourCC("frmt")}, &value);
  });
  pellix_test::OnScopeExit releasedForTheRead([&] { source().Release(); });
  ASSERT_TRUE(WaitUntil([&] { return source().Holding() >= 1; }));
  std::string error;
  auto lookup = std::async(std::launch::async, [&] { return client_->ConnectToCamera("Pellix Camera", error); });
  pellix_test::OnScopeExit releasedForTheLookup([&] { source().Release(); });
  ASSERT_TRUE(WaitUntil([&] { return clock_->Awaited(std::chrono::seconds(1)); })) << "the lookup waits";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(clock_->AdvanceWhenAwaited(oculet::kLivenessInterval)) << i;
  pellix_test::EndsWithin(lookup, std::chrono::seconds(60), "the lookup past its ceiling");
  EXPECT_FALSE(lookup.get());
  EXPECT_EQ(error, "Camera is not responding");
  std::vector<std::string> before;
  EXPECT_FALSE(oculet::CameraThreads::Drain(std::chrono::milliseconds(0), &before));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(client_->ConnectToCamera("Pellix Camera", error));
    EXPECT_EQ(error, "Camera is not responding");
  }
  std::vector<std::string> after;
  EXPECT_FALSE(oculet::CameraThreads::Drain(std::chrono::milliseconds(0), &after));
  EXPECT_LE(after.size(), before.size()) << "no thread per lookup";
  source().Release();
  pellix_test::EndsWithin(other, std::chrono::seconds(60), "the other process's read once the camera was released");
  ASSERT_TRUE(WaitUntil([&] { return client_->ConnectToCamera("Pellix Camera", error); })) << error;
}

// A name echoed in a description is cut: a camera name of many megabytes comes back as
// its first bytes (never half a character), not whole.
TEST_F(CameraClientTest, AnUnknownNameIsEchoedCut) {
  std::string name(OculetMac::kEchoLimit - 1, 'a');
  name += "\xC3\xBC";  // a character across the limit
  name.append(4 << 20, 'b');
  std::string error;
  EXPECT_FALSE(client_->ConnectToCamera(name, error));
  EXPECT_EQ(error, "Can't find camera with name '" + std::string(OculetMac::kEchoLimit - 1, 'a') + "...'");
  EXPECT_EQ(OculetMac::Echo("short"), "short");
  EXPECT_EQ(OculetMac::Echo(std::string(OculetMac::kEchoLimit, 'c')), std::string(OculetMac::kEchoLimit, 'c'));
}

// A configuration write is taken whole or not at all. The camera leaves the pixel format
// write unanswered for longer than the platform waits (its process stopped, say; here the
// test holds the write in the camera): the resolution is never sent, and the camera may
// still take the format once it runs again. The format it had is written right after it,
// and the camera, serving the connection's requests in order, ends with the configuration
// it had: never the new format with the old resolution.
TEST_F(CameraClientTest, AFormatWriteLeftUnansweredIsTakenBackNotHalfApplied) {
  // The platform waits 2 s here. The test's requests that are not held are answered long
  // before that unless the machine is very busy: an attempt in which one of them was not
  // (nothing was written then) is made again.
  client_.reset();
  pellix_test::ScopedEnv shortWait{"PELLIX_CAMERA_REQUEST_TIMEOUT_MS", "2000"};
  system_ = std::make_unique<cam::CameraSystem>();
  client_ = NewClient();
  source().Put(Custom("frmt"), cam::PropertyState("NV12"));
  Connect();
  Oculet::COutputConfiguration configuration;
  configuration.Formats = {"BGRA"};
  configuration.Resolutions = {{640, 360}};
  const std::string unanswered = "Can't set Property '1718775156'. Error: " + std::to_string(cam::kErrTimeout);
  std::string error;
  for (int attempt = 0; attempt < 5 && error != unanswered; ++attempt) {
    std::string ignored;
    // The format it had, known to the client (read, else it would count as BGRA).
    if (client_->GetCameraPixelFormat(ignored) != AV_PIX_FMT_NV12) continue;
    source().HoldWrites();
    error.clear();
    EXPECT_FALSE(client_->SetCameraOutputConfiguration(configuration, error));
    source().ReleaseWrites();
    if (error != unanswered) {
      EXPECT_TRUE(source().Writes().empty()) << "an attempt refused before its write: " << error;
      EXPECT_EQ(source().Text(Custom("frmt")), "NV12");
    }
  }
  ASSERT_EQ(error, unanswered);
  ASSERT_TRUE(WaitUntil([&] { return source().Writes().size() >= 2; })) << "the camera runs its writes";
  EXPECT_EQ(source().Writes(), (std::vector<std::string>{Custom("frmt"), Custom("frmt")})) << "no 'resl' sent";
  EXPECT_EQ(source().Text(Custom("frmt")), "NV12");
  EXPECT_EQ(source().Text(Custom("resl")), "1280x720");

  // A camera that answers takes both.
  ASSERT_TRUE(client_->SetCameraOutputConfiguration(configuration, error)) << error;
  EXPECT_EQ(source().Text(Custom("frmt")), "BGRA");
  EXPECT_EQ(source().Text(Custom("resl")), "640x360");
}

// A resolution the camera refuses takes the format it had back; the camera keeps both.
TEST_F(CameraClientTest, ARefusedResolutionTakesTheFormatBack) {
  Connect();
  source().RefuseWritesOf(Custom("resl"));
  Oculet::COutputConfiguration configuration;
  configuration.Formats = {"NV12"};
  configuration.Resolutions = {{640, 360}};
  std::string error;
  EXPECT_FALSE(client_->SetCameraOutputConfiguration(configuration, error));
  EXPECT_EQ(error, "Can't set Property '1919251308'. Error: " + std::to_string(cam::kErrIllegalOperation));
  EXPECT_EQ(source().Writes(), (std::vector<std::string>{Custom("frmt"), Custom("frmt")}));
  EXPECT_EQ(source().Text(Custom("frmt")), "RGBA");
  EXPECT_EQ(source().Text(Custom("resl")), "1280x720");
}

}  // namespace
}  // namespace oculet_test
