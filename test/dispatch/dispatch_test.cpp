// Queues and timers whose last reference goes away on a thread of the dispatch
// stand-in itself: in a work item of the queue, or as the clock fires the timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "application.h"
#include "dispatch.h"

namespace {

namespace dispatch = platform::dispatch;
using Clock = std::chrono::steady_clock;

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SerialQueue, AQueueReleasedByItsOwnWorkItemFinishesItsWorkAndEnds) {
  auto queue = dispatch::Queue::CreateSerial("self-release");
  std::weak_ptr<dispatch::Queue> weak = queue;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> goneBefore{false}, laterRan{false};
  // The first item holds the only reference once the test lets go of the queue.
  queue->Async([queue, open] { open.wait(); });
  queue->Async([&, weak] {
    goneBefore = weak.expired();
    laterRan = true;
  });
  queue.reset();
  gate.set_value();
  ASSERT_TRUE(WaitUntil([&] { return laterRan.load(); }));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(goneBefore) << "work queued before the release still runs, after it";
}

// Sync, as every queue has it: from another thread it runs the work on the queue
// and returns once it ran; from a work item of the queue it runs the work in place.
TEST(QueueSync, WaitsForTheWorkOnTheQueueAndRunsInPlaceFromIt) {
  auto main = platform::foundation::MainQueue::Create();
  std::thread runner([main] { main->Run(); });
  const std::vector<std::shared_ptr<dispatch::Queue>> queues = {dispatch::Queue::CreateSerial("sync"), main};
  for (const auto& queue : queues) {
    SCOPED_TRACE(queue->Label());
    bool ranOnQueue = false, done = false;
    queue->Sync([&] {
      ranOnQueue = queue->IsCurrent();
      done = true;
    });
    EXPECT_TRUE(done) << "Sync returned before the work ran";
    EXPECT_TRUE(ranOnQueue);
    std::promise<std::vector<int>> order;
    queue->Async([&] {
      std::vector<int> steps{1};
      queue->Sync([&] { steps.push_back(2); });
      steps.push_back(3);
      order.set_value(steps);
    });
    auto result = order.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Sync waited for itself";
    EXPECT_EQ(result.get(), (std::vector<int>{1, 2, 3}));
  }
  main->Stop();
  runner.join();
}

class ManualClockRelease : public ::testing::Test {
 protected:
  void SetUp() override { clock_ = dispatch::ManualClock::Install(); }
  void TearDown() override { dispatch::ManualClock::Uninstall(); }
  std::shared_ptr<dispatch::ManualClock> clock_;
};

TEST_F(ManualClockRelease, NothingOfAFiredTimerIsStillHeldOnItsQueueWhenAdvanceReturns) {
  auto queue = dispatch::Queue::CreateSerial("advance");
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> weakProbe = probe;
  std::weak_ptr<dispatch::TimerSource> weak;
  {
    auto timer = dispatch::TimerSource::Create(queue, true);
    timer->SetEventHandler([probe] { ++*probe; });
    timer->SetTimer(clock_->Now() + 10, 100, 0);
    timer->Resume();
    weak = timer;
  }
  probe.reset();
  for (int i = 0; i < 200; ++i) {
    clock_->Advance(100);
    ASSERT_FALSE(weakProbe.expired());
  }
  weak.lock()->Cancel();  // the service let go, and so did this statement's reference
  EXPECT_TRUE(weak.expired()) << "a work item of the queue still held the timer";
  EXPECT_TRUE(weakProbe.expired()) << "a work item of the queue still held the handler";
}

// The shape of a test that once ended in a use-after-free on the queue's thread: the
// timer is released without being cancelled, fires, is cancelled through a weak
// reference, and the queue is let go right away, over and over while other threads
// do the same.
TEST_F(ManualClockRelease, TimersAndQueuesLetGoRightAfterFiringUnderLoad) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i)
    load.emplace_back([&] {
      while (!stop) {
        auto q = dispatch::Queue::CreateSerial("load");
        for (int k = 0; k < 16; ++k) q->Async([] {});
      }
    });
  for (int round = 0; round < 300; ++round) {
    auto queue = dispatch::Queue::CreateSerial("release");
    std::atomic<int> fired{0};
    std::weak_ptr<dispatch::TimerSource> weak;
    {
      auto timer = dispatch::TimerSource::Create(queue, true);
      timer->SetEventHandler([&] { ++fired; });
      timer->SetTimer(clock_->Now() + 10, 100, 0);
      timer->Resume();
      weak = timer;
    }
    clock_->Advance(1000);
    ASSERT_EQ(fired, 10);
    weak.lock()->Cancel();
    queue.reset();
  }
  stop = true;
  for (auto& t : load) t.join();
}

// On the host clock: timers cancelled and released from several threads while their
// handlers are on the way, so that the queue's own thread often ends up holding the
// last reference to the timer, and through it to the queue.
TEST(HostClockTimers, CancelledAndReleasedWhileTheirHandlersAreOnTheWay) {
  constexpr int kThreads = 3, kRounds = 150;
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        auto queue = dispatch::Queue::CreateSerial("host");
        auto fired = std::make_shared<std::atomic<int>>(0);
        auto timer = dispatch::TimerSource::Create(queue, true);
        timer->SetEventHandler([fired] { ++*fired; });
        timer->SetCancelHandler([fired] {});
        timer->SetTimer(dispatch::HostTimeNanos(), 20000, 0);  // every 20 µs
        timer->Resume();
        if (!WaitUntil([&] { return fired->load() > 0; })) return;
        if (round % 2) queue->Async([] { std::this_thread::yield(); });
        timer->Cancel();
        timer.reset();
        queue.reset();
        ++rounds;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rounds, kThreads * kRounds);
}

}  // namespace
