// Whether a camera answers, told apart from how long its work takes.
//
// A camera call may take long on a camera that works (an offline image of many
// megabytes is decoded and checked before it is answered) and forever on one whose
// process is stopped. Both look alike to the call itself. The camera therefore answers a
// probe apart from its work: a read of its device's 'livn', which the camera's process
// answers on its connection's own thread, never behind its camera calls. A probe runs on
// a thread of its own every kLivenessInterval; one left unanswered for kLivenessDeadline
// makes the camera "not responding", and the next answer makes it responding again. A
// probe left unanswered for half the deadline is asked again on a second probe thread
// (its answer may have been lost): a camera that answers the second is not taken for one
// that does not, and is not held to the platform's wait for the first.
//
// This is the one place that decides it, under one lock: a method waits for its camera
// work for as long as the camera answers its probes, at most kCameraCallCeiling (a call
// that never ends on a camera that answers), and while the camera is not responding a
// method answers at once.
//
// A thread of the liveness that cannot start (the user's thread limit) is no answer: a
// probe that could not start leaves the camera not responding after the deadline, a call
// whose thread could not start never runs, and the reason ("could not start a thread:
// ...") goes with the answer. Nothing is thrown; the threads are tried again with the
// next probe or call.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "camera_call_queue.h"

namespace oculet {

// How long a probe may go unanswered: a camera process that runs answers it in a few
// milliseconds, whatever its camera calls are doing.
constexpr std::chrono::milliseconds kLivenessDeadline{800};
// The pause between the end of one probe and the start of the next.
constexpr std::chrono::milliseconds kLivenessInterval{200};
// The longest a method waits for its camera work on a camera that answers its probes.
constexpr std::chrono::seconds kCameraCallCeiling{20};

struct LivenessTiming {
  std::chrono::steady_clock::duration deadline = kLivenessDeadline;
  std::chrono::steady_clock::duration interval = kLivenessInterval;
  std::chrono::steady_clock::duration ceiling = kCameraCallCeiling;
};

class LivenessClock;

// How the bridge tells a camera that answers from one that does not: its timing and the
// clock it goes by (none: the steady clock).
struct LivenessSettings {
  LivenessTiming timing;
  std::shared_ptr<LivenessClock> clock;
};

// The time the liveness goes by: the steady clock, or one that its owner moves.
class LivenessClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LivenessClock() = default;
  virtual time_point Now() = 0;
  // Waits on wake, lock held, until wake is notified or the clock reaches until (it may
  // also return early: the caller looks again).
  virtual void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point until) = 0;
  // A clock that moves other than with the passing of time calls moved after each move.
  virtual void OnMoved(std::function<void()> moved) { (void)moved; }
  // The steady clock.
  static std::shared_ptr<LivenessClock> Steady();
};

class CameraLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = LivenessTiming;
  // One probe: true when the camera's process answered (whatever it said), false when
  // the platform gave up waiting for it. It may block for as long as the platform waits;
  // it must own what it uses (a probe that hangs outlives this object).
  using Probe = std::function<bool()>;
  // Always: probes from the start, for as long as this object lives. WhileCalled: probes
  // while a call is waited for, and while the camera is not responding (until it answers);
  // its threads end meanwhile.
  enum class Probing { kAlways, kWhileCalled };

  // Probes on threads named probeThread (kAlways: from now on, the first at once; a
  // monitor that cannot start leaves the camera not responding until Resume starts it).
  CameraLiveness(const char* probeThread, Probe probe, Probing probing = Probing::kAlways, Timing timing = Timing(),
                 std::shared_ptr<LivenessClock> clock = nullptr);
  // Stops probing; a probe that hangs is left to end by itself (CameraThreads).
  ~CameraLiveness();
  CameraLiveness(const CameraLiveness&) = delete;
  CameraLiveness& operator=(const CameraLiveness&) = delete;

  // False from the moment a probe went unanswered for the deadline until a probe is
  // answered, and while a call that passed the ceiling still runs.
  bool Responding();
  // Starts the monitor of the probes again when it could not start (kAlways), or when it
  // is wanted and does not run (kWhileCalled). False, with why, when it could not start.
  bool Resume(std::string* why = nullptr);
  // What a job that may outlive this object (a poll of the camera) sees of it: whether
  // the camera responds now, and how often it has stopped responding so far. A result
  // read while the camera stopped responding, even for a moment, may be one the platform
  // made up when it gave up waiting.
  struct Seen {
    bool responding = true;
    uint64_t silences = 0;
  };
  std::function<Seen()> Observer() const;

  // How a call went: it ran to its end; it never ran (the camera was not responding, or
  // stopped responding before the call began: it never will); or it was given up on
  // while it ran (it runs on unseen, and what it does may still take effect).
  enum class Outcome { kRan, kNotRun, kGivenUp };

  // Queues job on queue (the camera's calls) and waits until it has run. kNotRun at once
  // while the camera is not responding; when the camera stops responding or the ceiling
  // passes before job has run, a job not yet begun is dropped (kNotRun), one begun runs
  // on unseen (kGivenUp; it must own what it uses; past the ceiling the camera is not
  // responding until it ends). A thread that cannot start is kNotRun; why then tells it
  // (it is empty when the camera simply did not answer).
  Outcome Run(CameraCallQueue& queue, std::function<void()> job, std::string* why = nullptr);

  template <typename T>
  std::optional<T> Call(CameraCallQueue& queue, std::function<T()> job, Outcome* outcome = nullptr,
                        std::string* why = nullptr) {
    auto result = std::make_shared<std::optional<T>>();
    const Outcome how = Run(queue, [result, job = std::move(job)] { *result = job(); }, why);
    if (outcome) *outcome = how;
    if (how != Outcome::kRan) return std::nullopt;
    return std::move(*result);
  }

 private:
  struct State;
  static void Monitor(const std::shared_ptr<State>& state, CameraCallQueue* probes);

  std::shared_ptr<State> state_;
  // Two probe threads: the second asks again while the first waits for an answer.
  CameraCallQueue probes_[2];
  std::mutex monitorMu_;  // monitor_, and the start of a monitor
  std::thread monitor_;   // the monitor now, or the last one (ended, or ending)
};

}  // namespace oculet
