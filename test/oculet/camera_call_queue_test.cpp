// The camera's calls and how long they are waited for. The queue runs calls in order on
// its thread and ends without waiting for one that hangs. The liveness waits for a call
// while the camera answers its probes (however long the call takes, up to the ceiling),
// gives up on it when a probe goes unanswered for the deadline, then answers at once
// until a probe is answered again. Every deadline here is met or missed because the test
// holds a gate: a call or a probe that runs until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "camera_call_queue.h"
#include "camera_liveness.h"
#include "oculet_test_support.h"

namespace oculet_test {
namespace {

using oculet::CameraCallQueue;
using oculet::CameraLiveness;
using namespace std::chrono_literals;

// A call that runs until the test lets it go.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// The camera's side of the probes: answered at once while open, held while closed.
struct Probes {
  Gate gate;
  std::atomic<int> answered{0};
  Probes() { gate.Open(); }
  CameraLiveness::Probe Probe() {
    return [this] {
      gate.Wait();
      ++answered;
      return true;
    };
  }
};

TEST(CameraCallQueue, CallsRunInOrder) {
  CameraCallQueue queue("test-calls");
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i)
    queue.Post([&, i] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
  EXPECT_TRUE(WaitUntil([&] { return queue.Idle(); }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(CameraCallQueue, TheQueueEndsWithoutWaitingForAHungCall) {
  Gate gate;
  std::atomic<bool> late{false};
  auto queue = std::make_unique<CameraCallQueue>("test-calls");
  queue->Post([&] { gate.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return gate.Entered() == 1; }));
  queue->Post([&] { late = true; });
  queue.reset();  // returns although the call still runs
  EXPECT_EQ(ThreadsNamed("test-calls"), 1) << "the hung call's thread goes on";
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return late.load(); })) << "and runs what was queued after it";
  EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed("test-calls") == 0; })) << "then ends";
}

class CameraLivenessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    probes_.gate.Open();
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("test-alive") == 0; }));
  }
  // Runs job through liveness on queue_ on a thread of its own.
  std::future<bool> RunAsync(CameraLiveness& liveness, std::function<void()> job) {
    return std::async(std::launch::async, [&liveness, this, job] { return liveness.Run(queue_, job); });
  }

  Probes probes_;
  // For probes of a test's own making (they may run on briefly after the test's liveness).
  std::atomic<bool> answers_{false};
  Gate held_;
  CameraCallQueue queue_{"test-calls"};
};

// The call takes many deadlines' worth of time while the camera answers its probes: it
// is waited for, and its result counts.
TEST_F(CameraLivenessTest, ALongCallOnACameraThatAnswersIsWaitedFor) {
  // The deadline leaves the probes' thread ample time to be scheduled on a busy machine.
  CameraLiveness liveness("test-alive", probes_.Probe(), {500ms, 5ms, 60s});
  Gate call;
  auto run = RunAsync(liveness, [&] { call.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return call.Entered() == 1; }));
  const auto begun = std::chrono::steady_clock::now();
  const int before = probes_.answered;
  // Held for three deadlines, and while probes were answered meanwhile.
  ASSERT_TRUE(WaitUntil([&] {
    return std::chrono::steady_clock::now() - begun > 1500ms && probes_.answered >= before + 10;
  }));
  EXPECT_TRUE(liveness.Responding());
  call.Open();
  EXPECT_TRUE(run.get());
  EXPECT_EQ(liveness.Call<int>(queue_, [] { return 7; }), std::optional<int>(7));
}

// The camera stops answering its probes while a call runs: the call is given up on, a
// call queued behind it is dropped, later calls answer at once without being queued,
// and once a probe is answered again calls run again.
TEST_F(CameraLivenessTest, ACameraThatStopsAnsweringIsAnsweredForAtOnceUntilItAnswers) {
  CameraLiveness liveness("test-alive", probes_.Probe(), {50ms, 5ms, 60s});
  ASSERT_TRUE(WaitUntil([&] { return probes_.answered >= 1; }));
  Gate call;
  std::atomic<int> ran{0};
  auto first = RunAsync(liveness, [&] { call.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return call.Entered() == 1; }));
  auto second = RunAsync(liveness, [&] { ++ran; });
  probes_.gate.Close();  // the camera's process is stopped
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(liveness.Responding());
  EXPECT_FALSE(liveness.Run(queue_, [&] { ++ran; })) << "answered at once";

  call.Open();
  ASSERT_TRUE(WaitUntil([&] { return queue_.Idle(); }));
  EXPECT_EQ(ran, 0) << "calls given up on before they began never run";
  EXPECT_FALSE(liveness.Responding()) << "the calls' end says nothing: only a probe's answer";
  probes_.gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return liveness.Responding(); }));
  EXPECT_TRUE(liveness.Run(queue_, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

// A call that never ends on a camera that answers its probes ends at the ceiling; until
// it ends, the camera's calls answer at once.
TEST_F(CameraLivenessTest, ACallPastTheCeilingIsGivenUpOn) {
  CameraLiveness liveness("test-alive", probes_.Probe(), {60s, 5ms, 100ms});
  Gate call;
  auto run = RunAsync(liveness, [&] { call.Wait(); });
  EXPECT_FALSE(run.get());
  EXPECT_EQ(call.Entered(), 1);
  EXPECT_FALSE(liveness.Responding());
  std::atomic<int> ran{0};
  EXPECT_FALSE(liveness.Run(queue_, [&] { ++ran; }));
  call.Open();
  ASSERT_TRUE(WaitUntil([&] { return liveness.Responding(); }));
  EXPECT_TRUE(liveness.Run(queue_, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

// A probe answered after the deadline but before anyone looked is an answer: the camera
// responds. One that the platform gave up on (false) is none.
TEST_F(CameraLivenessTest, OnlyAnAnswerMakesTheCameraRespondAgain) {
  CameraLiveness liveness("test-alive", [this] {
    if (answers_) return true;
    held_.Wait();
    return false;  // the platform's time-out
  }, {50ms, 5ms, 60s});
  ASSERT_TRUE(WaitUntil([&] { return !liveness.Responding(); }));
  held_.Open();
  ASSERT_TRUE(WaitUntil([&] { return held_.Entered() >= 3; })) << "probes that time out go on";
  EXPECT_FALSE(liveness.Responding());
  answers_ = true;
  ASSERT_TRUE(WaitUntil([&] { return liveness.Responding(); }));
}

}  // namespace
}  // namespace oculet_test
