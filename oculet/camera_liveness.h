// Whether a camera answers, told apart from how long its work takes.
//
// A camera call may take long on a camera that works (an offline image of many
// megabytes is decoded and checked before it is answered) and forever on one whose
// process is stopped. Both look alike to the call itself. The camera therefore answers a
// probe apart from its work: a read of its device's 'livn', which the camera's process
// answers on its connection's own thread, never behind its camera calls. A probe runs on
// a thread of its own every kLivenessInterval; one left unanswered for kLivenessDeadline
// makes the camera "not responding", and the next answer makes it responding again.
//
// This is the one place that decides it, under one lock: a method waits for its camera
// work for as long as the camera answers its probes, at most kCameraCallCeiling (a call
// that never ends on a camera that answers), and while the camera is not responding a
// method answers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

class CameraLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = LivenessTiming;
  // One probe: true when the camera's process answered (whatever it said), false when
  // the platform gave up waiting for it. It may block for as long as the platform waits;
  // it must own what it uses (a probe that hangs outlives this object).
  using Probe = std::function<bool()>;

  // Probes from now on, the first at once, on a thread named probeThread.
  CameraLiveness(const char* probeThread, Probe probe, Timing timing = Timing());
  // Stops probing; a probe that hangs is left to end by itself.
  ~CameraLiveness();
  CameraLiveness(const CameraLiveness&) = delete;
  CameraLiveness& operator=(const CameraLiveness&) = delete;

  // False from the moment a probe went unanswered for the deadline until a probe is
  // answered, and while a call that passed the ceiling still runs.
  bool Responding();
  // What a job that may outlive this object (a poll of the camera) sees of it: whether
  // the camera responds now, and how often it has stopped responding so far. A result
  // read while the camera stopped responding, even for a moment, may be one the platform
  // made up when it gave up waiting.
  struct Seen {
    bool responding = true;
    uint64_t silences = 0;
  };
  std::function<Seen()> Observer() const;

  // Queues job on queue (the camera's calls) and waits until it has run. False at once
  // while the camera is not responding; false when the camera stops responding or the
  // ceiling passes before job has run: a job not yet begun is dropped, one begun runs on
  // unseen (it must own what it uses; past the ceiling the camera is not responding
  // until it ends).
  bool Run(CameraCallQueue& queue, std::function<void()> job);

  template <typename T>
  std::optional<T> Call(CameraCallQueue& queue, std::function<T()> job) {
    auto result = std::make_shared<std::optional<T>>();
    if (!Run(queue, [result, job = std::move(job)] { *result = job(); })) return std::nullopt;
    return std::move(*result);
  }

 private:
  struct State;
  void Monitor();

  std::shared_ptr<State> state_;
  CameraCallQueue probes_;
  std::thread monitor_;
};

}  // namespace oculet
