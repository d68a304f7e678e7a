// Helpers of the bridge's native tests that use the bridge's core: the end of the
// bridge's threads, and a clock for the liveness that the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "camera_liveness.h"
#include "camera_threads.h"
#include "test_support.h"

namespace oculet_test {

// Waits until every thread of the bridge has ended and joins them (CameraThreads);
// what still runs after the bound is named in the failure.
inline ::testing::AssertionResult CameraThreadsEnded(std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::vector<std::string> running;
  if (oculet::CameraThreads::Drain(bound, &running)) return ::testing::AssertionSuccess();
  std::string names;
  for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
  return ::testing::AssertionFailure() << "camera threads still running after " << bound.count() << " s: " << names;
}

// A clock of the liveness that moves only when the test moves it. It knows the times
// its waiters wait for: a test moves it to one once it is waited for (the liveness is
// then where the test wants it: a probe ended, or one runs and its deadline is awaited).
class ManualClock : public oculet::LivenessClock {
 public:
  time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point until) override {
    {
      std::lock_guard<std::mutex> own(mu_);
      awaited_.insert(until);
    }
    wake.wait(lock);  // woken by the liveness itself, or by Advance (its lock is held until then)
    std::lock_guard<std::mutex> own(mu_);
    awaited_.erase(awaited_.find(until));
  }
  void OnMoved(std::function<void()> moved) override {
    std::lock_guard<std::mutex> lock(mu_);
    moved_.push_back(std::move(moved));
  }
  void Advance(std::chrono::steady_clock::duration by) {
    std::vector<std::function<void()>> moved;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ += by;
      moved = moved_;
    }
    for (auto& m : moved) m();
  }
  // Whether a waiter waits for the clock to reach now + by.
  bool Awaited(std::chrono::steady_clock::duration by) {
    std::lock_guard<std::mutex> lock(mu_);
    return awaited_.count(now_ + by) > 0;
  }
  // Moves the clock by by once a waiter waits for the time it then shows.
  ::testing::AssertionResult AdvanceWhenAwaited(std::chrono::steady_clock::duration by) {
    if (!camera_test::WaitUntil([&] { return Awaited(by); }, 60))
      return ::testing::AssertionFailure()
             << "nobody waited for the clock to move by "
             << std::chrono::duration_cast<std::chrono::milliseconds>(by).count() << " ms";
    Advance(by);
    return ::testing::AssertionSuccess();
  }

 private:
  std::mutex mu_;
  time_point now_{};
  std::multiset<time_point> awaited_;
  std::vector<std::function<void()>> moved_;
};

}  // namespace oculet_test
