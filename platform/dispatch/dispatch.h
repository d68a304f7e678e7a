// Dispatch: serial queues, timer sources and the host clock they run on.
//
// The host clock counts nanoseconds on the machine's monotonic clock, which every
// process reads alike, so host times can be compared across processes. A test can
// install a manual clock instead: time then stands still until the test advances it,
// and every timer due on the way fires in order, each handler finishing before the
// clock moves on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::dispatch {

// Nanoseconds of the host clock (or of the installed manual clock).
uint64_t HostTimeNanos();

// Blocks the calling thread for the given time on the host clock.
void SleepFor(double seconds);

enum class QualityOfService { kDefault, kUserInteractive, kUserInitiated, kUtility, kBackground };

// A serial queue: work items run one at a time, in order, on a thread of the queue.
class Queue {
 public:
  static std::shared_ptr<Queue> CreateSerial(const std::string& label,
                                             QualityOfService qos = QualityOfService::kDefault);
  virtual ~Queue() = default;

  virtual void Async(std::function<void()> work) = 0;
  // Runs the work on the queue and waits for it. Called from a work item of the
  // queue itself (which would wait for itself), it runs the work in place.
  virtual void Sync(const std::function<void()>& work);
  virtual const std::string& Label() const = 0;
  virtual QualityOfService Qos() const = 0;
  // True when called from a work item of this queue.
  virtual bool IsCurrent() const = 0;
};

// A timer source delivering its event handler on a queue.
//
// Created suspended; Resume starts it. A resumed timer keeps firing until it is
// cancelled, also when nobody holds it any more. A strict timer fires on its
// deadlines without being moved to fit other work. While a handler is still waiting to
// run, further deadlines are merged into it. The timer holds its queue; what waits on
// the queue for the timer does not hold the timer, so a queue that is never drained
// again (a stopped main queue) keeps neither alive.
class TimerSource {
 public:
  static std::shared_ptr<TimerSource> Create(std::shared_ptr<Queue> queue, bool strict);
  virtual ~TimerSource() = default;

  // First deadline at startNanos (host time), then every intervalNanos (0: once).
  virtual void SetTimer(uint64_t startNanos, uint64_t intervalNanos, uint64_t leewayNanos) = 0;
  virtual void SetEventHandler(std::function<void()> handler) = 0;
  virtual void SetCancelHandler(std::function<void()> handler) = 0;
  virtual void Resume() = 0;
  // Stops the timer: no handler runs after this returns except one already running.
  // The cancel handler then runs on the queue.
  virtual void Cancel() = 0;
  // Cancel, and then return once a handler already running on another thread has ended,
  // so that nothing of the timer's work outlives the call. Called from the handler itself
  // (or from anything else running on the thread that runs it), it returns at once: the
  // handler ends after the caller. A handler still waiting on the queue does not run. A
  // handler that throws has ended: its exception leaves it as from any work item of the
  // queue (a serial queue's ends the process; a main queue's reaches whoever drains it).
  virtual void CancelAndWait() = 0;
  virtual bool IsCancelled() const = 0;
};

// A clock that only moves when a test says so.
class ManualClock {
 public:
  // Replaces the process's clock by a manual one standing at startNanos.
  static std::shared_ptr<ManualClock> Install(uint64_t startNanos = 1000000000ull);
  // Goes back to the host clock. Timers keep their deadlines as host times.
  static void Uninstall();

  uint64_t Now() const;
  // Moves the clock forward. Every timer deadline on the way fires in order: the clock
  // stands at the deadline while its handler runs, and the handler finishes before the
  // clock moves on. Threads sleeping on the clock wake when their time has come.
  void Advance(uint64_t nanos);
  void AdvanceSeconds(double seconds);
  // Threads now sleeping on this clock (SleepFor).
  int Sleepers() const;

  ManualClock() = default;
};

constexpr uint64_t kNanosPerSecond = 1000000000ull;

}  // namespace platform::dispatch
