// Queues and timers whose last reference goes away on a thread of the dispatch
// stand-in itself: in a work item of the queue, or as the clock fires the timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../lib/ends_within.h"
#include "application.h"
#include "dispatch.h"
#include "ends_within.h"

namespace {

namespace dispatch = platform::dispatch;
using Clock = std::chrono::steady_clock;

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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

// CancelAndWait from another thread returns only once the handler it found running has
// ended. (The queue is a main queue drained by a thread of the test's, whose waiting work
// shows when the cancel is done but for the wait.)
TEST(TimerCancelAndWait, ReturnsOnceTheRunningHandlerHasEnded) {
  auto main = platform::foundation::MainQueue::Create();
  std::thread runner([main] { main->Run(); });
  auto timer = dispatch::TimerSource::Create(main, true);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> runs{0}, order{0}, handlerEnded{0}, cancelReturned{0};
  timer->SetEventHandler([&] {
    if (runs++ > 0) return;
    gate.wait_for(std::chrono::seconds(60));  // held by the test
    handlerEnded = ++order;
  });
  timer->SetCancelHandler([] {});  // queued behind the held handler as the cancel ends
  timer->SetTimer(dispatch::HostTimeNanos(), 60 * dispatch::kNanosPerSecond, 0);
  timer->Resume();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() > 0; })) << "the timer never fired";
  std::thread canceller([&] {
    timer->CancelAndWait();
    cancelReturned = ++order;
  });
  EXPECT_TRUE(WaitUntil([&] { return main->Waiting() > 0; })) << "the cancel never got as far as its handler";
  // Room for a canceller that does not wait to show itself; one that waits cannot return.
  const bool returnedEarly = WaitUntil([&] { return cancelReturned.load() != 0; }, std::chrono::milliseconds(200));
  open.set_value();
  canceller.join();
  EXPECT_FALSE(returnedEarly) << "returned while the handler still ran";
  EXPECT_GT(cancelReturned.load(), handlerEnded.load()) << "returned before the handler ended";
  main->Sync([] {});
  EXPECT_EQ(runs.load(), 1);
  main->Stop();
  runner.join();
}

// Called from the timer's own handler, or from another work item of its queue, while its
// queue is a serial queue or a main queue, CancelAndWait returns at once: there is no
// running handler to wait for but the caller's own.
TEST(TimerCancelAndWait, FromTheHandlerOrItsQueueItReturnsAtOnce) {
  auto main = platform::foundation::MainQueue::Create();
  std::thread runner([main] { main->Run(); });
  const std::vector<std::shared_ptr<dispatch::Queue>> queues = {dispatch::Queue::CreateSerial("cancel-self"), main};
  for (const auto& queue : queues) {
    for (const bool fromHandler : {true, false}) {
      SCOPED_TRACE(queue->Label() + (fromHandler ? ": from the handler" : ": from another work item"));
      auto timer = dispatch::TimerSource::Create(queue, true);
      std::weak_ptr<dispatch::TimerSource> weak = timer;
      auto done = std::make_shared<std::promise<void>>();
      auto fired = std::make_shared<std::atomic<bool>>(false);
      timer->SetEventHandler([weak, done, fired, fromHandler, queue] {
        if (fired->exchange(true)) return;
        auto cancel = [weak, done] {
          if (auto self = weak.lock()) self->CancelAndWait();
          done->set_value();
        };
        if (fromHandler) {
          cancel();
        } else {
          queue->Async(cancel);
        }
      });
      timer->SetTimer(dispatch::HostTimeNanos(), 1000000, 0);
      timer->Resume();
      // A CancelAndWait that waits for itself holds the main queue's runner for ever: the
      // test cannot join it, and the test program ends there.
      auto cancelled = done->get_future();
      pellix_test::EndsWithin(cancelled, std::chrono::seconds(60), "CancelAndWait (it waited for itself)");
      EXPECT_TRUE(timer->IsCancelled());
    }
  }
  main->Stop();
  runner.join();
}

// A timer's work item left on a main queue that is never drained again (the application
// stopped) holds neither the timer nor the queue: once the test lets go of both, both go.
TEST(TimerOnAStoppedMainQueue, TheItemLeftThereHoldsNeitherTheTimerNorTheQueue) {
  auto main = platform::foundation::MainQueue::Create();
  std::weak_ptr<dispatch::Queue> weakQueue = main;
  std::weak_ptr<dispatch::TimerSource> weakTimer;
  {
    auto timer = dispatch::TimerSource::Create(main, false);
    timer->SetEventHandler([] {});
    timer->SetTimer(dispatch::HostTimeNanos(), dispatch::kNanosPerSecond, 0);
    timer->Resume();
    weakTimer = timer;
    ASSERT_TRUE(WaitUntil([&] { return main->Waiting() > 0; })) << "the timer never fired";
    timer->Cancel();
  }
  EXPECT_EQ(main->Waiting(), 1u) << "the item stays on the queue";
  main.reset();
  EXPECT_TRUE(WaitUntil([&] { return weakTimer.expired(); })) << "the timer is still held";
  EXPECT_TRUE(WaitUntil([&] { return weakQueue.expired(); })) << "the queue is still held";
}

// A handler that throws has ended all the same: its exception goes where a main queue's
// exceptions go (to the code that drains it, here the test's runner, which goes on), a
// later CancelAndWait from another thread does not wait for it, and with a manual clock
// Advance returns once it has thrown.
TEST(TimerCancelAndWait, AfterAHandlerThatThrewItReturns) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual clock" : "host clock");
    auto clock = manual ? dispatch::ManualClock::Install() : nullptr;
    auto main = platform::foundation::MainQueue::Create();
    std::atomic<int> caught{0};
    std::thread runner([main, &caught] {
      for (;;) {
        try {
          main->Run();
          return;  // stopped
        } catch (const std::runtime_error&) {
          ++caught;
        }
      }
    });
    auto timer = dispatch::TimerSource::Create(main, true);
    std::atomic<int> runs{0};
    timer->SetEventHandler([&runs] {
      ++runs;
      throw std::runtime_error("the handler failed");
    });
    timer->SetTimer(dispatch::HostTimeNanos() + (manual ? dispatch::kNanosPerSecond : 0), 60 * dispatch::kNanosPerSecond, 0);
    timer->Resume();
    if (manual) pellix_test::RunEndsWithin(std::chrono::seconds(60), "Advance over a throwing handler", [&] { clock->AdvanceSeconds(2); });
    EXPECT_TRUE(WaitUntil([&] { return caught.load() == 1; })) << "the exception never reached the queue's runner";
    pellix_test::RunEndsWithin(std::chrono::seconds(60), "CancelAndWait after a handler that threw",
                               [&] { timer->CancelAndWait(); });
    EXPECT_EQ(runs.load(), 1);
    main->Sync([] {});  // the queue still runs work
    main->Stop();
    runner.join();
    if (manual) dispatch::ManualClock::Uninstall();
  }
}

}  // namespace
