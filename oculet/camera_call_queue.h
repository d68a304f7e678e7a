// The thread on which the bridge makes the calls of one camera.
//
// A camera call of the platform blocks until the camera's process answers: a camera
// that hangs holds its caller for as long as the platform waits. The bridge therefore
// makes its camera calls on a thread of their own, one after the other, and waits for
// each at most a deadline. A call that outlives its caller's wait runs on unseen until
// the camera lets it go; the thread then takes up what was queued after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace oculet {

// How long a method waits for a camera call. A camera that answers at all answers in a
// few milliseconds; a method that waits longer than this tells its caller that the
// camera is not responding.
constexpr std::chrono::milliseconds kCameraCallDeadline{800};

class CameraCallQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CameraCallQueue(const char* threadName);
  // Lets the queued calls run and ends the thread; waits for that at most
  // kCameraCallDeadline, and not at all while a call hangs (it outlived a wait, or has
  // run that long): such a thread ends by itself once the camera lets the call go.
  ~CameraCallQueue();
  CameraCallQueue(const CameraCallQueue&) = delete;
  CameraCallQueue& operator=(const CameraCallQueue&) = delete;

  // Runs job after the calls queued before it and waits until it has run or deadline has
  // passed. False at once while a call that outlived its caller's wait still runs; false
  // when this one did not end in time (not begun, it is dropped; begun, it runs on and
  // its outcome goes unseen). Whatever job needs after a false answer must be its own.
  bool Run(std::function<void()> job, Clock::duration deadline);

  // Run for a job with a result: the result, or none.
  template <typename T>
  std::optional<T> Call(std::function<T()> job, Clock::duration deadline) {
    auto result = std::make_shared<std::optional<T>>();
    if (!Run([result, job = std::move(job)] { *result = job(); }, deadline)) return std::nullopt;
    return std::move(*result);
  }

  // Queues job without waiting for it.
  void Post(std::function<void()> job);

  // Nothing queued and nothing running.
  bool Idle();
  // How long the call that runs now has been running; zero when none runs.
  Clock::duration RunningFor();

 private:
  struct Status {
    bool begun = false;
    bool done = false;
    bool dropped = false;
  };
  struct Task {
    std::function<void()> job;
    std::shared_ptr<Status> status;  // none for posted jobs
  };
  // What the thread shares with the queue; the thread holds it too, so that it may
  // outlive the queue.
  struct State {
    std::mutex mu;
    std::condition_variable wake;   // the thread: a task came, or stop
    std::condition_variable ended;  // waiters: a task ended, or the thread did
    std::deque<Task> tasks;
    bool running = false;
    Clock::time_point runningSince;
    bool overran = false;  // the running task outlived a wait
    bool stop = false;
    bool finished = false;
  };
  static void Loop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace oculet
