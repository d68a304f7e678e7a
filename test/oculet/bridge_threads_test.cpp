// The bridge's threads when the system gives it none, and when it has nothing for them.
// A thread that cannot start (the user's thread limit; made here by CameraThreads'
// refusal for tests, which fails a start as the system does) is an answer with the
// reason, never an abort, and the camera counts as not responding until a thread starts
// again. Threads that wait for nothing end: objects that connected once hold only the
// camera's shared threads. A connect to a camera service that takes no connection (its
// process stopped, its listen backlog full) is given up on at the platform's bound.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <set>

#include "camera_call_queue.h"
#include "camera_liveness.h"
#include "camera_service_manager.h"
#include "camera_threads.h"
#include "oculet_mac.h"
#include "bridge_test_support.h"
#include "oculet_test_support.h"

namespace oculet_test {
namespace {

using oculet::CameraCallQueue;
using oculet::CameraLiveness;
using oculet::CameraThreads;
using Outcome = CameraLiveness::Outcome;
using namespace std::chrono_literals;

const std::string kNoThread = "could not start a thread: Resource temporarily unavailable";
const std::string kNoThreadAnswer = "Camera is not responding: " + kNoThread;
constexpr oculet::LivenessTiming kTiming{800ms, 200ms, 20s};

// While it lives, every start of a thread of one of these names fails as under the
// user's thread limit.
class RefusedStarts {
 public:
  explicit RefusedStarts(std::set<std::string> names) {
    CameraThreads::RefuseStartsForTesting([names](const std::string& name) { return names.count(name) > 0; });
  }
  ~RefusedStarts() { CameraThreads::RefuseStartsForTesting(nullptr); }
};

// The names of the bridge's threads that run now.
std::vector<std::string> Running() {
  std::vector<std::string> running;
  CameraThreads::Drain(0ms, &running);
  return running;
}

::testing::AssertionResult NoneNamed(const std::string& name) {
  const auto running = Running();
  if (std::count(running.begin(), running.end(), name) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " still runs";
}

class BridgeThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CameraThreads::RefuseStartsForTesting(nullptr);
    EXPECT_TRUE(CameraThreadsEnded());
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(BridgeThreadsTest, AThreadThatCannotStartIsRefusedWithTheReasonAndLeavesNothing) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  std::thread thread;
  std::string why;
  {
    RefusedStarts refused({"test-refused"});
    EXPECT_FALSE(CameraThreads::Start("test-refused", [held = std::move(held)] { ADD_FAILURE() << "it ran"; },
                                      thread, why));
  }
  EXPECT_EQ(why, kNoThread);
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(weak.expired()) << "what the body held is gone";
  EXPECT_TRUE(CameraThreads::Drain(0ms)) << "a start that failed is not waited for";
}

// A call whose thread cannot start is not queued; the next call starts a thread. Idle,
// the thread ends while the queue lives, and a later call starts another.
TEST_F(BridgeThreadsTest, AQueueStartsItsThreadWithACallAndEndsItWhenIdle) {
  CameraCallQueue queue("test-calls");
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::string why;
  {
    RefusedStarts refused({"test-calls"});
    EXPECT_FALSE(queue.Post([ran] { *ran += 100; }, &why));
  }
  EXPECT_EQ(why, kNoThread);
  EXPECT_TRUE(queue.Idle()) << "nothing queued";
  EXPECT_TRUE(queue.Post([ran] { ++*ran; }));
  EXPECT_TRUE(WaitUntil([&] { return *ran == 1; }));
  EXPECT_TRUE(CameraThreadsEnded()) << "idle, the thread ended";
  EXPECT_TRUE(queue.Post([ran] { ++*ran; }));
  EXPECT_TRUE(WaitUntil([&] { return *ran == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return queue.Idle(); }));
  EXPECT_EQ(*ran, 2) << "the refused call never ran";
}

// The monitor of a liveness that probes always cannot start: the camera counts as not
// responding, with the reason, until a monitor starts and a probe is answered.
TEST_F(BridgeThreadsTest, ALivenessWithoutItsMonitorCountsTheCameraAsNotResponding) {
  CameraCallQueue calls("test-calls");
  auto answered = std::make_shared<std::atomic<int>>(0);
  std::optional<RefusedStarts> refused(std::in_place, std::set<std::string>{"oculet-liveness"});
  CameraLiveness liveness("test-alive", [answered] { return ++*answered > 0; }, CameraLiveness::Probing::kAlways,
                          kTiming, clock_);
  EXPECT_FALSE(liveness.Responding());
  std::string why;
  EXPECT_EQ(liveness.Run(calls, [] {}, &why), Outcome::kNotRun);
  EXPECT_EQ(why, kNoThread);
  std::string resumed;
  EXPECT_FALSE(liveness.Resume(&resumed));
  EXPECT_EQ(resumed, kNoThread);
  refused.reset();
  EXPECT_TRUE(liveness.Resume());
  ASSERT_TRUE(WaitUntil([&] { return liveness.Responding(); })) << "a probe was answered";
  why.clear();
  EXPECT_EQ(liveness.Run(calls, [] {}, &why), Outcome::kRan);
  EXPECT_EQ(why, "");
}

// Probes that cannot start are probes unanswered: past the deadline the camera does not
// respond, and says why, until a probe starts and is answered. A call whose own thread
// cannot start is answered with the reason while the camera responds.
TEST_F(BridgeThreadsTest, ProbesThatCannotStartLeaveTheCameraNotRespondingWithTheReason) {
  CameraCallQueue calls("test-calls");
  auto answered = std::make_shared<std::atomic<int>>(0);
  CameraLiveness liveness("test-alive", [answered] { return ++*answered > 0; }, CameraLiveness::Probing::kAlways,
                          kTiming, clock_);
  ASSERT_TRUE(WaitUntil([&] { return *answered == 1; }));
  std::string why;
  {
    RefusedStarts refused({"test-calls"});
    EXPECT_EQ(liveness.Run(calls, [] { ADD_FAILURE() << "it ran"; }, &why), Outcome::kNotRun);
    EXPECT_EQ(why, kNoThread);
    EXPECT_TRUE(liveness.Responding()) << "the camera itself answers";
  }
  // The probe thread, idle while the clock stands, ends; then none may start.
  ASSERT_TRUE(WaitUntil([] { return NoneNamed("test-alive"); }, 60));
  {
    RefusedStarts refused({"test-alive"});
    ASSERT_TRUE(WaitUntil([&] {
      if (clock_->Awaited(kTiming.interval)) clock_->Advance(kTiming.interval);
      return !liveness.Responding();
    })) << "no answer for the deadline";
    why.clear();
    EXPECT_EQ(liveness.Run(calls, [] {}, &why), Outcome::kNotRun);
    EXPECT_EQ(why, kNoThread);
    EXPECT_EQ(*answered, 1);
  }
  ASSERT_TRUE(WaitUntil([&] {
    if (clock_->Awaited(kTiming.interval)) clock_->Advance(kTiming.interval);
    return liveness.Responding();
  })) << "a probe started and was answered";
  EXPECT_EQ(liveness.Run(calls, [] {}), Outcome::kRan);
}

// A liveness that probes while called holds no thread between calls; a call starts them
// (the monitor refused: the call is answered with the reason).
TEST_F(BridgeThreadsTest, ALivenessThatProbesWhileCalledHoldsNoThreadBetweenCalls) {
  CameraCallQueue calls("test-calls");
  auto answered = std::make_shared<std::atomic<int>>(0);
  CameraLiveness liveness("test-alive", [answered] { return ++*answered > 0; },
                          CameraLiveness::Probing::kWhileCalled, kTiming, clock_);
  EXPECT_TRUE(CameraThreads::Drain(0ms)) << "none before a call";
  EXPECT_EQ(liveness.Run(calls, [] {}), Outcome::kRan);
  EXPECT_TRUE(CameraThreadsEnded()) << "none after it";
  std::string why;
  {
    RefusedStarts refused({"oculet-liveness"});
    EXPECT_EQ(liveness.Run(calls, [] { ADD_FAILURE() << "it ran"; }, &why), Outcome::kNotRun);
    EXPECT_EQ(why, kNoThread);
  }
  EXPECT_TRUE(liveness.Responding());
  EXPECT_EQ(liveness.Run(calls, [] {}), Outcome::kRan) << "the next call starts them again";
}

// ---- the camera client ---------------------------------------------------------------

class BridgeThreadsClientTest : public BridgeThreadsTest {
 protected:
  void SetUp() override {
    extension_ = std::make_unique<FakeExtension>(std::vector<std::pair<std::string, int>>{{"Pellix Camera", 2}});
    ASSERT_TRUE(extension_->started());
  }
  void TearDown() override {
    client_.reset();
    BridgeThreadsTest::TearDown();
    extension_.reset();
  }
  std::unique_ptr<OculetMac> NewClient() {
    return std::make_unique<OculetMac>(*system_, CameraServiceManager::sharedInstance(),
                                       oculet::LivenessSettings{kTiming, clock_});
  }
  // Moves the liveness clock on by the interval whenever the liveness waits for it, until
  // done holds.
  bool WhileProbing(const std::function<bool()>& done) {
    return WaitUntil([&] {
      if (clock_->Awaited(kTiming.interval)) clock_->Advance(kTiming.interval);
      return done();
    });
  }

  ScopedPlatformDirs dirs_;
  pellix_test::ScopedEnv requestTimeout_{"PELLIX_CAMERA_REQUEST_TIMEOUT_MS", "600000"};
  LogRecords log_;
  std::unique_ptr<cam::CameraSystem> system_ = std::make_unique<cam::CameraSystem>();
  std::unique_ptr<FakeExtension> extension_;
  std::unique_ptr<OculetMac> client_;
};

// Each thread a connect needs (the lookup, its liveness monitor, the polling), refused:
// the connect is answered with the reason, and once threads start again it connects.
TEST_F(BridgeThreadsClientTest, AConnectWhoseThreadCannotStartIsAnsweredWithTheReason) {
  for (const char* thread : {"oculet-lookup", "oculet-liveness", "oculet-polling"}) {
    SCOPED_TRACE(thread);
    client_ = NewClient();
    std::string error;
    {
      RefusedStarts refused({thread});
      EXPECT_FALSE(client_->ConnectToCamera("Pellix Camera", error));
      EXPECT_EQ(error, kNoThreadAnswer);
    }
    EXPECT_TRUE(client_->ConnectToCamera("Pellix Camera", error)) << error;
    std::vector<Oculet::Size> sizes = client_->GetCameraSinkResolutions();
    EXPECT_EQ(sizes.size(), 1u);
    client_.reset();
    EXPECT_TRUE(CameraThreadsEnded());
  }
}

// The camera's call thread refused: its methods answer with the reason. Its probe threads
// refused: past the deadline the camera does not respond, with the reason, until a probe
// starts and is answered.
TEST_F(BridgeThreadsClientTest, ACameraWhoseThreadsCannotStartIsNotRespondingWithTheReason) {
  client_ = NewClient();
  std::string error;
  int32_t count = -1;
  std::vector<std::string> paths;
  {
    RefusedStarts refused({"oculet-camera"});
    ASSERT_TRUE(client_->ConnectToCamera("Pellix Camera", error)) << error;
    EXPECT_FALSE(client_->GetCameraConnectedClients(count, paths, error));
    EXPECT_EQ(error, kNoThreadAnswer);
  }
  error.clear();
  EXPECT_TRUE(client_->GetCameraConnectedClients(count, paths, error)) << error;
  EXPECT_EQ(count, 0);

  ASSERT_TRUE(WaitUntil([] { return NoneNamed("oculet-alive"); }, 60)) << "idle while the clock stands";
  {
    RefusedStarts refused({"oculet-alive"});
    ASSERT_TRUE(WhileProbing([&] { return !client_->CameraResponding(); }));
    EXPECT_FALSE(client_->GetCameraConnectedClients(count, paths, error));
    EXPECT_EQ(error, kNoThreadAnswer);
    EXPECT_FALSE(client_->ConnectToCamera("Pellix Camera", error));
  }
  ASSERT_TRUE(WhileProbing([&] { return client_->CameraResponding(); }));
  error.clear();
  EXPECT_TRUE(client_->GetCameraConnectedClients(count, paths, error)) << error;
}

// 100 objects that each connected once: their lookups' threads end, and what stays is the
// camera's, shared: its call thread (polled every 0.5 s), its liveness monitor and the
// polling thread (its probe thread idles too while the test's clock stands).
TEST_F(BridgeThreadsClientTest, ObjectsThatConnectedOnceHoldOnlyTheCamerasSharedThreads) {
  std::vector<std::unique_ptr<OculetMac>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(NewClient());
    std::string error;
    ASSERT_TRUE(clients.back()->ConnectToCamera("Pellix Camera", error)) << i << ": " << error;
  }
  std::vector<std::string> running;
  EXPECT_TRUE(WaitUntil([&] {
    running = Running();
    return running.size() <= 3;
  }, 60)) << ::testing::PrintToString(running);
  const std::set<std::string> shared{"oculet-camera", "oculet-liveness", "oculet-polling"};
  for (const auto& name : running) EXPECT_EQ(shared.count(name), 1u) << name;
  clients.clear();
}

// A camera service whose process is stopped: its socket listens, nobody takes the
// connections, and its backlog is full. A lookup gives it up at the platform's bound
// (5 s) and finds the camera that runs.
TEST_F(BridgeThreadsClientTest, AServiceThatTakesNoConnectionIsGivenUpOnAtTheBound) {
  const std::string path = cam::CameraServiceDirectory(false) + "/a-stopped-camera.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> waiting;  // connections nobody takes, until there is no room for more
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      waiting.push_back(fd);
      continue;
    }
    const int error = errno;
    close(fd);
    ASSERT_EQ(error, EAGAIN) << std::strerror(error);
    break;
  }
  ASSERT_FALSE(waiting.empty());
  client_ = NewClient();
  auto lookup = std::async(std::launch::async, [this] {
    std::string error;
    const bool found = client_->ConnectToCamera("Pellix Camera", error);
    return std::make_pair(found, error);
  });
  // The test only gives up much later; closing the socket then lets a connect that still
  // waits go, so that the test ends either way.
  const bool ended = lookup.wait_for(60s) == std::future_status::ready;
  close(listener);
  unlink(path.c_str());
  for (int fd : waiting) close(fd);
  ASSERT_TRUE(ended) << "the connect waited past the bound";
  const auto [found, error] = lookup.get();
  EXPECT_TRUE(found) << error;
}

}  // namespace
}  // namespace oculet_test
