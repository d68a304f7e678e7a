// The thread on which the bridge makes the calls of one camera.
//
// A camera call of the platform blocks until the camera's process answers: a camera
// that hangs holds its caller for as long as the platform waits. The bridge therefore
// makes its camera calls on a thread of their own, one after the other; how long a
// caller waits for them is CameraLiveness's business. A call that outlives its caller's
// wait runs on unseen until the camera lets it go; the thread then takes up what was
// queued after it. The thread (one of CameraThreads) starts with a call and ends when no
// call came for kIdleEnd: an object that is not used holds no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace oculet {

class CameraCallQueue {
 public:
  // How long the thread waits for a next call before it ends: longer than the pauses of
  // the calls that come regularly (a poll every 0.5 s, a liveness probe every 0.2 s).
  static constexpr std::chrono::seconds kIdleEnd{2};

  explicit CameraCallQueue(const char* threadName);
  // Lets what is queued run and ends the thread. Joins it when nothing runs or is
  // queued; otherwise the thread, which holds what it needs, ends by itself once the
  // camera lets its calls go, and is joined by CameraThreads.
  ~CameraCallQueue();
  CameraCallQueue(const CameraCallQueue&) = delete;
  CameraCallQueue& operator=(const CameraCallQueue&) = delete;

  // Queues job after what was queued before it. job must own what it uses: it may run
  // after this queue is gone. False, with why, when the queue's thread was not running
  // and could not start: job is then not queued (and is gone on return).
  bool Post(std::function<void()> job, std::string* why = nullptr);

  // Nothing queued and nothing running.
  bool Idle();

 private:
  // What the thread shares with the queue; the thread holds it too, so that it may
  // outlive the queue.
  struct State {
    std::mutex mu;
    std::condition_variable wake;  // the thread: a job came, or stop
    std::deque<std::function<void()>> jobs;
    bool running = false;  // a job runs
    bool up = false;       // the thread runs its loop (it ends by itself when idle)
    bool stop = false;
  };
  static void Loop(std::shared_ptr<State> state);

  const std::string name_;
  std::shared_ptr<State> state_;
  std::mutex threadMu_;  // thread_, and the start of a thread
  std::thread thread_;  // the thread now, or the last one (ended, or ending: not up)
};

}  // namespace oculet
