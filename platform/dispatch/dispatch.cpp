#include "dispatch.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t SecondsToNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  double ns = seconds * 1e9;
  if (ns >= 1.8e19) return UINT64_MAX / 2;
  return static_cast<uint64_t>(ns);
}

// ---- serial queue -------------------------------------------------------------------

thread_local const void* tCurrentQueue = nullptr;

// The queue's thread runs on this state, which it shares with the queue: whatever a
// work item releases (the last reference to a timer, and with it to the queue itself)
// may destroy the queue while the thread still runs, and the thread must not touch the
// queue after that.
struct QueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool stopping = false;
};

class SerialQueue : public Queue {
 public:
  SerialQueue(std::string label, QualityOfService qos)
      : label_(std::move(label)), qos_(qos), state_(std::make_shared<QueueState>()) {
    thread_ = std::thread(Run, state_, label_, static_cast<const void*>(this));
  }
  ~SerialQueue() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Released from its own work item: the thread ends by itself once the work left
      // is done, on the state it holds. Those items no longer run "on" this queue.
      tCurrentQueue = nullptr;
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Async(std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->work.push_back(std::move(work));
    }
    state_->cv.notify_one();
  }

  const std::string& Label() const override { return label_; }
  QualityOfService Qos() const override { return qos_; }
  bool IsCurrent() const override { return tCurrentQueue == this; }

 private:
  // The queue's thread. Touches only the state (kept alive here) and its own stack.
  static void Run(std::shared_ptr<QueueState> state, std::string label, const void* queue) {
    std::string name = label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    tCurrentQueue = queue;
    std::unique_lock<std::mutex> lock(state->mu);
    for (;;) {
      state->cv.wait(lock, [&] { return state->stopping || !state->work.empty(); });
      if (state->work.empty()) break;  // stopping and drained
      std::function<void()> item = std::move(state->work.front());
      state->work.pop_front();
      lock.unlock();
      item();
      item = nullptr;  // may release the queue
      lock.lock();
    }
  }

  const std::string label_;
  const QualityOfService qos_;
  const std::shared_ptr<QueueState> state_;
  std::thread thread_;
};

// ---- timers and the clock -------------------------------------------------------------

class Timer;

// Keeps every resumed timer alive and fires it: on its own thread with the host clock,
// from ManualClock::Advance with a manual one.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();  // lives for the process
    return *service;
  }

  uint64_t Now() {
    if (manual_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (manual_) return manualNow_;
    }
    return MonotonicNanos();
  }

  void Add(const std::shared_ptr<Timer>& timer);
  void Remove(const Timer* timer);
  void Rescheduled() { cv_.notify_all(); }

  void InstallManual(uint64_t start) {
    std::lock_guard<std::mutex> lock(mu_);
    manualNow_ = start;
    manual_ = true;
    cv_.notify_all();
  }
  void UninstallManual() {
    std::lock_guard<std::mutex> lock(mu_);
    manual_ = false;
    cv_.notify_all();
  }
  bool IsManual() { return manual_.load(); }
  void AdvanceManual(uint64_t nanos);

  void Sleep(uint64_t nanos) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!manual_) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
      return;
    }
    uint64_t wake = manualNow_ + nanos;
    ++sleepers_;
    cv_.wait(lock, [&] { return !manual_ || manualNow_ >= wake; });
    --sleepers_;
  }

  int Sleepers() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleepers_;
  }

 private:
  TimerService() { thread_ = std::thread([this] { Run(); }); thread_.detach(); }
  void Run();
  std::shared_ptr<Timer> EarliestLocked(uint64_t* deadline);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Timer>> timers_;
  std::atomic<bool> manual_{false};
  uint64_t manualNow_ = 0;
  int sleepers_ = 0;
  std::thread thread_;
};

class Timer : public TimerSource, public std::enable_shared_from_this<Timer> {
 public:
  Timer(std::shared_ptr<Queue> queue, bool strict) : queue_(std::move(queue)), strict_(strict) {}

  void SetTimer(uint64_t start, uint64_t interval, uint64_t leeway) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      next_ = start;
      interval_ = interval;
      armed_ = true;
    }
    TimerService::Get().Rescheduled();
  }
  void SetEventHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::make_shared<std::function<void()>>(std::move(handler));
  }
  void SetCancelHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelHandler_ = std::move(handler);
  }
  void Resume() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (resumed_ || cancelled_) return;
      resumed_ = true;
    }
    TimerService::Get().Add(shared_from_this());
  }
  void Cancel() override {
    std::function<void()> onCancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      onCancel = std::move(cancelHandler_);
    }
    TimerService::Get().Remove(this);
    if (onCancel) queue_->Async(std::move(onCancel));
  }
  void CancelAndWait() override {
    Cancel();
    // No handler begins once cancelled; the one that began before ends by itself, unless it
    // runs on this very thread (the caller is the handler, or runs inside it).
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mu_);
    handlerEnded_.wait(lock, [&] { return runningOn_ == std::thread::id() || runningOn_ == self; });
  }
  bool IsCancelled() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  // Next deadline, when the timer is due at all.
  bool Deadline(uint64_t* deadline) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!armed_ || cancelled_) return false;
    *deadline = next_;
    return true;
  }

  // Called by the service when the deadline has come: moves it on and delivers the
  // handler. With wait set (manual clock), returns once the handler has run.
  void Fire(uint64_t now, bool wait) {
    std::shared_ptr<std::function<void()>> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!armed_ || cancelled_) return;
      if (interval_ == 0) {
        armed_ = false;
      } else {
        next_ += interval_;
        if (!wait && next_ <= now) {  // fell behind: skip the missed deadlines
          uint64_t behind = (now - next_) / interval_ + 1;
          next_ += behind * interval_;
        }
      }
      handler = handler_;
    }
    if (!handler) return;
    // The work item holds the timer weakly: the timer holds its queue, and an item left on
    // a queue that is never drained again must not keep the two alive through each other.
    // While the timer fires it is held by the service (or, here, by the caller).
    std::weak_ptr<Timer> weak = weak_from_this();
    if (wait) {
      // What the item holds is let go before the clock moves on, so that nothing of this
      // timer is released on the queue after Advance has returned.
      auto keep = shared_from_this();
      std::promise<void> done;
      queue_->Async([weak, handler, &done]() mutable {
        // However the handler ends: one that throws must not leave Advance waiting.
        struct Finished {
          std::shared_ptr<std::function<void()>>& handler;
          std::promise<void>& done;
          ~Finished() {
            handler.reset();
            done.set_value();
          }
        } finished{handler, done};
        if (auto self = weak.lock()) self->RunHandler(*handler);
      });
      done.get_future().wait();
      return;
    }
    if (pending_.exchange(true)) return;  // merged into the handler still waiting
    queue_->Async([weak, handler] {
      auto self = weak.lock();
      if (!self) return;  // cancelled and let go meanwhile
      self->pending_ = false;
      self->RunHandler(*handler);
    });
  }

 private:
  // Runs the event handler unless the timer was cancelled; CancelAndWait waits for it. A
  // handler that throws has ended as well: its exception leaves it as it leaves any work
  // item of the queue (a serial queue's ends the process; a main queue's reaches the code
  // that drains it), and nothing waits for it any more.
  void RunHandler(const std::function<void()>& handler) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      runningOn_ = std::this_thread::get_id();
      ++runningDepth_;  // a handler may drain its own queue (a main queue) and so run again inside
    }
    struct Ended {
      Timer& timer;
      ~Ended() { timer.HandlerEnded(); }
    } ended{*this};
    handler();
  }
  void HandlerEnded() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (--runningDepth_ == 0) runningOn_ = std::thread::id();
    }
    handlerEnded_.notify_all();
  }

  std::shared_ptr<Queue> queue_;
  const bool strict_;
  mutable std::mutex mu_;
  std::condition_variable handlerEnded_;
  std::thread::id runningOn_;  // the thread running the event handler now, if any
  int runningDepth_ = 0;       // how many times over it runs the handler now
  std::shared_ptr<std::function<void()>> handler_;
  std::function<void()> cancelHandler_;
  uint64_t next_ = 0;
  uint64_t interval_ = 0;
  bool armed_ = false;
  bool resumed_ = false;
  bool cancelled_ = false;
  std::atomic<bool> pending_{false};
};

void TimerService::Add(const std::shared_ptr<Timer>& timer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.push_back(timer);
  }
  cv_.notify_all();
}

void TimerService::Remove(const Timer* timer) {
  std::shared_ptr<Timer> keep;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(timers_.begin(), timers_.end(),
                           [&](const std::shared_ptr<Timer>& t) { return t.get() == timer; });
    if (it != timers_.end()) {
      keep = std::move(*it);
      timers_.erase(it);
    }
  }
  cv_.notify_all();
}

std::shared_ptr<Timer> TimerService::EarliestLocked(uint64_t* deadline) {
  std::shared_ptr<Timer> best;
  uint64_t bestDeadline = 0;
  for (auto& t : timers_) {
    uint64_t d;
    if (!t->Deadline(&d)) continue;
    if (!best || d < bestDeadline) {
      best = t;
      bestDeadline = d;
    }
  }
  *deadline = bestDeadline;
  return best;
}

void TimerService::Run() {
  pthread_setname_np(pthread_self(), "timer-service");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (manual_) {
      cv_.wait(lock);
      continue;
    }
    uint64_t deadline = 0;
    std::shared_ptr<Timer> timer = EarliestLocked(&deadline);
    if (!timer) {
      cv_.wait(lock);
      continue;
    }
    uint64_t now = MonotonicNanos();
    if (deadline > now) {
      cv_.wait_for(lock, std::chrono::nanoseconds(deadline - now));
      continue;  // look again: timers may have changed
    }
    lock.unlock();
    timer->Fire(now, false);
    timer.reset();
    lock.lock();
  }
}

void TimerService::AdvanceManual(uint64_t nanos) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!manual_) return;
  const uint64_t target = manualNow_ + nanos;
  for (;;) {
    uint64_t deadline = 0;
    std::shared_ptr<Timer> timer = EarliestLocked(&deadline);
    if (!timer || deadline > target) break;
    if (deadline > manualNow_) manualNow_ = deadline;
    cv_.notify_all();  // sleepers whose time has come
    lock.unlock();
    timer->Fire(deadline, true);
    timer.reset();
    lock.lock();
  }
  manualNow_ = target;
  cv_.notify_all();
}

}  // namespace

uint64_t HostTimeNanos() { return TimerService::Get().Now(); }

void SleepFor(double seconds) { TimerService::Get().Sleep(SecondsToNanos(seconds)); }

std::shared_ptr<Queue> Queue::CreateSerial(const std::string& label, QualityOfService qos) {
  return std::make_shared<SerialQueue>(label, qos);
}

void Queue::Sync(const std::function<void()>& work) {
  if (IsCurrent()) {  // would never finish: run it in place
    work();
    return;
  }
  std::promise<void> done;
  Async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

std::shared_ptr<TimerSource> TimerSource::Create(std::shared_ptr<Queue> queue, bool strict) {
  if (!queue) return nullptr;
  return std::make_shared<Timer>(std::move(queue), strict);
}

namespace {
std::mutex gManualMu;
std::shared_ptr<ManualClock> gManual;
}  // namespace

std::shared_ptr<ManualClock> ManualClock::Install(uint64_t startNanos) {
  std::lock_guard<std::mutex> lock(gManualMu);
  gManual = std::make_shared<ManualClock>();
  TimerService::Get().InstallManual(startNanos);
  return gManual;
}

void ManualClock::Uninstall() {
  std::lock_guard<std::mutex> lock(gManualMu);
  TimerService::Get().UninstallManual();
  gManual.reset();
}

uint64_t ManualClock::Now() const { return HostTimeNanos(); }

void ManualClock::Advance(uint64_t nanos) { TimerService::Get().AdvanceManual(nanos); }

int ManualClock::Sleepers() const { return TimerService::Get().Sleepers(); }

void ManualClock::AdvanceSeconds(double seconds) { Advance(SecondsToNanos(seconds)); }

}  // namespace platform::dispatch
