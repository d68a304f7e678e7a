// The thread of a camera's calls: calls run in order and are waited for at most a
// deadline; a call not begun in time is dropped, one that hangs makes later calls fail
// at once until it ends, and the queue's end never waits for a hung call.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "camera_call_queue.h"
#include "oculet_test_support.h"

namespace oculet_test {
namespace {

using oculet::CameraCallQueue;
using namespace std::chrono_literals;

// A call that runs until the test lets it go.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool Entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(CameraCallQueue, CallsRunInOrderAndAnswer) {
  CameraCallQueue queue("test-calls");
  std::vector<int> order;
  queue.Post([&] { order.push_back(1); });
  EXPECT_TRUE(queue.Run([&] { order.push_back(2); }, 20s));
  EXPECT_EQ(queue.Call<int>([] { return 7; }, 20s), std::optional<int>(7));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(WaitUntil([&] { return queue.Idle(); }));
}

TEST(CameraCallQueue, AHungCallMakesLaterCallsFailAtOnceUntilItEnds) {
  CameraCallQueue queue("test-calls");
  Gate gate;
  std::atomic<int> ran{0};
  EXPECT_FALSE(queue.Run([&] { gate.Wait(); }, 50ms)) << "no answer in time";
  ASSERT_TRUE(gate.Entered());
  EXPECT_GT(queue.RunningFor(), CameraCallQueue::Clock::duration::zero());
  // Refused without being queued: nothing of it runs later.
  EXPECT_FALSE(queue.Run([&] { ++ran; }, 20s));
  EXPECT_EQ(queue.Call<int>([&] { return ++ran; }, 20s), std::nullopt);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return queue.Idle(); }));
  EXPECT_TRUE(queue.Run([&] { ++ran; }, 20s)) << "answered again once the hung call ended";
  EXPECT_EQ(ran, 1);
}

TEST(CameraCallQueue, ACallNotBegunInTimeIsDropped) {
  CameraCallQueue queue("test-calls");
  Gate gate;
  std::atomic<bool> dropped{false}, after{false};
  queue.Post([&] { gate.Wait(); });  // nobody waits for it: not yet known to hang
  ASSERT_TRUE(WaitUntil([&] { return gate.Entered(); }));
  EXPECT_FALSE(queue.Run([&] { dropped = true; }, 50ms));
  queue.Post([&] { after = true; });
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return after.load(); })) << "what came after it still runs";
  EXPECT_FALSE(dropped);
}

TEST(CameraCallQueue, TheQueueEndsWithoutWaitingForAHungCall) {
  Gate gate;
  std::atomic<bool> late{false};
  auto queue = std::make_unique<CameraCallQueue>("test-calls");
  EXPECT_FALSE(queue->Run([&] { gate.Wait(); }, 50ms));
  queue->Post([&] { late = true; });
  const auto begun = std::chrono::steady_clock::now();
  queue.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(ThreadsNamed("test-calls"), 1) << "the hung call's thread goes on";
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return late.load(); })) << "and runs what was queued after it";
  EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed("test-calls") == 0; })) << "then ends";
}

}  // namespace
}  // namespace oculet_test
