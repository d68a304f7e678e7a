// The camera's calls and how long they are waited for. The queue runs calls in order on
// its thread and ends without waiting for one that hangs. The liveness waits for a call
// while the camera answers its probes (however long the call takes, up to the ceiling),
// gives up on it when a probe goes unanswered for the deadline, asks again, then answers
// at once until a probe is answered again. The liveness goes by a clock the test moves,
// and every call and probe that must not end yet is held by a gate: a deadline is met or
// missed because the test says so. Probes and calls own their gates (they may run on
// after the test's liveness), and each test ends with every thread of the bridge joined.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "camera_call_queue.h"
#include "camera_liveness.h"
#include "camera_threads.h"
#include "bridge_test_support.h"
#include "oculet_test_support.h"
#include "../lib/ends_within.h"

namespace oculet_test {
namespace {

using oculet::CameraCallQueue;
using oculet::CameraLiveness;
using Outcome = CameraLiveness::Outcome;
using namespace std::chrono_literals;

// A call that runs until the test lets it go. A test opens its gates as it ends, however
// it ends (OnScopeExit); a gate left closed all the same is given up on after a bound
// far past any wait of the tests, as a failure, so that nothing waits for ever.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::minutes(5), [this] { return open_; }))
      ADD_FAILURE() << "a gate was never opened";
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

// The camera's side of the probes: answered at once while the gate is open, held while
// it is closed. Shared with the probes, which may outlive the test's liveness.
struct Probes {
  Gate gate;
  std::atomic<int> begun{0};
  std::atomic<int> answered{0};
  Probes() { gate.Open(); }
  static CameraLiveness::Probe Probe(const std::shared_ptr<Probes>& probes) {
    return [probes] {
      ++probes->begun;
      probes->gate.Wait();
      ++probes->answered;
      return true;
    };
  }
};

TEST(CameraCallQueue, CallsRunInOrder) {
  {
    CameraCallQueue queue("test-calls");
    auto order = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    for (int i = 0; i < 5; ++i)
      queue.Post([order, mu, i] {
        std::lock_guard<std::mutex> lock(*mu);
        order->push_back(i);
      });
    ASSERT_TRUE(WaitUntil([&] { return queue.Idle(); }));
    std::lock_guard<std::mutex> lock(*mu);
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  EXPECT_TRUE(CameraThreadsEnded());
}

// The queue goes while a call hangs: its destruction returns (the call still held), the
// thread runs what was queued after it once the call ends, and is then joined.
TEST(CameraCallQueue, TheQueueEndsWithoutWaitingForAHungCall) {
  auto gate = std::make_shared<Gate>();
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_unique<CameraCallQueue>("test-calls");
  queue->Post([gate] { gate->Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return gate->Entered() == 1; }));
  queue->Post([late] { *late = true; });
  auto destroyed = std::async(std::launch::async, [&] { queue.reset(); });
  pellix_test::OnScopeExit opened([gate] { gate->Open(); });  // a destruction that waits for the call ends
  ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready) << "the destruction waited for the hung call";
  EXPECT_FALSE(*late);
  EXPECT_FALSE(oculet::CameraThreads::Drain(0ms)) << "the hung call's thread goes on";
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return late->load(); })) << "and runs what was queued after it";
  EXPECT_TRUE(CameraThreadsEnded()) << "then ends";
}

class CameraLivenessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    probes_->gate.Open();
    held_->Open();
    queue_.reset();
    EXPECT_TRUE(CameraThreadsEnded());
  }
  // Runs job through liveness on queue_ on a thread of its own.
  std::future<Outcome> RunAsync(CameraLiveness& liveness, std::function<void()> job) {
    return std::async(std::launch::async, [&liveness, this, job] { return liveness.Run(*queue_, job); });
  }
  // count probes, each once the interval after the one before has passed: the camera
  // answers them all.
  void AnswerProbes(int count) {
    for (int i = 0; i < count; ++i) {
      const int before = probes_->answered;
      ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.interval)) << "probe " << i;
      ASSERT_TRUE(WaitUntil([&] { return probes_->answered > before; })) << "probe " << i;
    }
  }

  // Moves the clock by the interval whenever the liveness waits for it, until done. The
  // next probe begins an interval after the last probe ended, and a probe asked again
  // before it may end after the test moved the clock: its end moves that start on.
  ::testing::AssertionResult AdvanceIntervalsUntil(const std::function<bool()>& done) {
    if (WaitUntil([&] {
          if (clock_->Awaited(kTiming.interval)) clock_->Advance(kTiming.interval);
          return done();
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not so while the clock moved on by intervals";
  }

  static constexpr oculet::LivenessTiming kTiming{800ms, 200ms, 20s};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Probes> probes_ = std::make_shared<Probes>();
  std::shared_ptr<Gate> held_ = std::make_shared<Gate>();
  std::unique_ptr<CameraCallQueue> queue_ = std::make_unique<CameraCallQueue>("test-calls");
};

// The call takes many deadlines' worth of time while the camera answers its probes: it
// is waited for, and its result counts.
TEST_F(CameraLivenessTest, ALongCallOnACameraThatAnswersIsWaitedFor) {
  CameraLiveness liveness("test-alive", Probes::Probe(probes_), CameraLiveness::Probing::kAlways, kTiming, clock_);
  auto call = std::make_shared<Gate>();
  auto run = RunAsync(liveness, [call] { call->Wait(); });
  pellix_test::OnScopeExit opened([call] { call->Open(); });
  ASSERT_TRUE(WaitUntil([&] { return call->Entered() == 1; }));
  AnswerProbes(15);  // three seconds: several deadlines, the camera answering every probe
  EXPECT_TRUE(liveness.Responding());
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "still waited for";
  call->Open();
  EXPECT_EQ(run.get(), Outcome::kRan);
  EXPECT_EQ(liveness.Call<int>(*queue_, [] { return 7; }), std::optional<int>(7));
}

// The camera stops answering its probes while a call runs: the call is given up on (it
// ran: its outcome is unknown), a call queued behind it is dropped (it never runs),
// later calls answer at once without being queued, and once a probe is answered again
// calls run again.
TEST_F(CameraLivenessTest, ACameraThatStopsAnsweringIsAnsweredForAtOnceUntilItAnswers) {
  CameraLiveness liveness("test-alive", Probes::Probe(probes_), CameraLiveness::Probing::kAlways, kTiming, clock_);
  ASSERT_TRUE(WaitUntil([&] { return probes_->answered == 1; }));
  auto call = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto first = RunAsync(liveness, [call] { call->Wait(); });
  pellix_test::OnScopeExit openedForTheFirst([call] { call->Open(); });
  ASSERT_TRUE(WaitUntil([&] { return call->Entered() == 1; }));
  auto second = RunAsync(liveness, [ran] { ++*ran; });
  pellix_test::OnScopeExit openedForTheSecond([call] { call->Open(); });
  probes_->gate.Close();  // the camera's process is stopped
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.interval));     // the next probe begins, and is held
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.deadline / 2));  // asked again, and held
  ASSERT_TRUE(WaitUntil([&] { return probes_->begun == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return clock_->Awaited(kTiming.deadline / 2); })) << "the deadline is awaited";
  clock_->Advance(kTiming.deadline / 2 - 100ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "not yet: the deadline has not passed";
  EXPECT_TRUE(liveness.Responding());
  clock_->Advance(100ms);
  EXPECT_EQ(first.get(), Outcome::kGivenUp);
  EXPECT_EQ(second.get(), Outcome::kNotRun);
  EXPECT_FALSE(liveness.Responding());
  EXPECT_EQ(liveness.Run(*queue_, [ran] { ++*ran; }), Outcome::kNotRun) << "answered at once";

  call->Open();
  ASSERT_TRUE(WaitUntil([&] { return queue_->Idle(); }));
  EXPECT_EQ(*ran, 0) << "calls given up on before they began never run";
  EXPECT_FALSE(liveness.Responding()) << "the calls' end says nothing: only a probe's answer";
  probes_->gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return liveness.Responding(); }));
  EXPECT_EQ(liveness.Run(*queue_, [ran] { ++*ran; }), Outcome::kRan);
  EXPECT_EQ(*ran, 1);
}

// A call that never ends on a camera that answers its probes ends at the ceiling; until
// it ends, the camera's calls answer at once.
TEST_F(CameraLivenessTest, ACallPastTheCeilingIsGivenUpOn) {
  constexpr oculet::LivenessTiming timing{800ms, 500ms, 5s};
  CameraLiveness liveness("test-alive", Probes::Probe(probes_), CameraLiveness::Probing::kAlways, timing, clock_);
  auto call = std::make_shared<Gate>();
  auto run = RunAsync(liveness, [call] { call->Wait(); });
  pellix_test::OnScopeExit opened([call] { call->Open(); });
  ASSERT_TRUE(WaitUntil([&] { return call->Entered() == 1 && clock_->Awaited(timing.ceiling); }));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(clock_->AdvanceWhenAwaited(timing.interval)) << i;  // 4.5 s
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "not yet: the ceiling has not passed";
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(timing.interval));
  EXPECT_EQ(run.get(), Outcome::kGivenUp);
  EXPECT_FALSE(liveness.Responding());
  auto ran = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(liveness.Run(*queue_, [ran] { ++*ran; }), Outcome::kNotRun);
  call->Open();
  ASSERT_TRUE(WaitUntil([&] { return liveness.Responding(); }));
  EXPECT_EQ(liveness.Run(*queue_, [ran] { ++*ran; }), Outcome::kRan);
  EXPECT_EQ(*ran, 1);
}

// A probe answered after the deadline but before anyone looked is an answer: the camera
// responds. One that the platform gave up on (false) is none.
TEST_F(CameraLivenessTest, OnlyAnAnswerMakesTheCameraRespondAgain) {
  auto answers = std::make_shared<std::atomic<bool>>(false);
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto timedOut = std::make_shared<std::atomic<int>>(0);
  CameraLiveness liveness("test-alive", [answers, held = held_, asked, timedOut] {
    if (*answers) return true;
    ++*asked;
    held->Wait();
    ++*timedOut;
    return false;  // the platform's time-out
  }, CameraLiveness::Probing::kAlways, kTiming, clock_);
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.deadline / 2));
  ASSERT_TRUE(WaitUntil([&] { return held_->Entered() == 2; })) << "asked again";
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.deadline / 2));
  ASSERT_TRUE(WaitUntil([&] { return !liveness.Responding(); }));
  held_->Open();
  ASSERT_TRUE(WaitUntil([&] { return *timedOut >= 2; }));
  for (int i = 0; i < 3; ++i) {
    const int before = *asked;
    ASSERT_TRUE(AdvanceIntervalsUntil([&] { return *asked > before && *timedOut == *asked; }))
        << "probes that time out go on (" << i << ")";
  }
  EXPECT_FALSE(liveness.Responding());
  *answers = true;
  ASSERT_TRUE(AdvanceIntervalsUntil([&] { return liveness.Responding(); }));
}

// The camera's answer to a probe is lost: that probe waits for as long as the platform
// waits. It is asked again at half the deadline on the second probe thread, and the
// answer to that comes before the deadline: the camera never stops responding.
TEST_F(CameraLivenessTest, AProbeWhoseAnswerIsLostIsAskedAgain) {
  auto lost = std::make_shared<std::atomic<bool>>(true);
  CameraLiveness liveness("test-alive", [lost, held = held_] {
    if (lost->exchange(false)) {
      held->Wait();  // the answer that never comes, until the platform gives up
      return false;
    }
    return true;
  }, CameraLiveness::Probing::kAlways, kTiming, clock_);
  const auto seen = liveness.Observer();
  ASSERT_TRUE(WaitUntil([&] { return held_->Entered() == 1; }));
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.deadline / 2));
  // Asked again and answered: the monitor then waits for the interval after that answer.
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.interval));
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.interval));
  EXPECT_EQ(seen().silences, 0u);
  EXPECT_TRUE(seen().responding);
  auto ran = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(liveness.Run(*queue_, [ran] { ++*ran; }), Outcome::kRan);
  EXPECT_EQ(*ran, 1);
  EXPECT_EQ(held_->Entered(), 1) << "the first probe still waits";
}

// A liveness that probes while it is called: a call starts the probes; a camera that
// stopped answering is probed without a call until it answers.
TEST_F(CameraLivenessTest, ProbingWhileCalledGoesOnUntilTheCameraAnswers) {
  auto stopped = std::make_shared<std::atomic<bool>>(true);
  auto begun = std::make_shared<std::atomic<int>>(0);
  CameraLiveness liveness("test-alive", [stopped, begun, held = held_] {
    ++*begun;
    if (!*stopped) return true;
    held->Wait();
    return false;  // the platform's time-out
  }, CameraLiveness::Probing::kWhileCalled, kTiming, clock_);
  auto call = std::make_shared<Gate>();
  auto run = RunAsync(liveness, [call] { call->Wait(); });
  pellix_test::OnScopeExit opened([call] { call->Open(); });
  ASSERT_TRUE(WaitUntil([&] { return *begun == 1 && call->Entered() == 1; })) << "a call starts the probes";
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.deadline / 2));
  ASSERT_TRUE(WaitUntil([&] { return *begun == 2; })) << "asked again";
  ASSERT_TRUE(clock_->AdvanceWhenAwaited(kTiming.deadline / 2));
  EXPECT_EQ(run.get(), Outcome::kGivenUp);
  EXPECT_FALSE(liveness.Responding());
  call->Open();
  *stopped = false;
  held_->Open();  // both time out
  // Probed again with no call (asked again, or after the interval): the camera answers.
  ASSERT_TRUE(WaitUntil([&] {
    if (clock_->Awaited(kTiming.interval)) clock_->Advance(kTiming.interval);
    return liveness.Responding();
  })) << "probed again with no call";
}

}  // namespace
}  // namespace oculet_test
