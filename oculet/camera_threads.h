// The bridge's own threads: the camera's call threads, the liveness monitors and probes,
// the polling thread.
//
// A camera call blocks until the camera's process answers, so a thread of the bridge may
// outlive the object that made it (a camera that hangs holds it for as long as the
// platform waits). Every such thread owns what it uses. Its owner joins it when the
// owner goes and the thread is idle; a thread still in a camera call is handed over here
// instead: it is detached, and ends by itself, nothing of it left, once the camera lets
// it go.
//
// A thread may not start (the user's limit of processes and threads is reached): Start
// then says why, and its caller answers with that reason; nothing is thrown.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace oculet {

class CameraThreads {
 public:
  // Starts a thread named name (at most 15 characters are kept) that runs body, into
  // thread. It counts as running from this call until body has returned and what it held
  // is gone. False when the thread could not start, with why ("could not start a thread:
  // Resource temporarily unavailable"): body never runs, and is gone on return.
  static bool Start(const std::string& name, std::function<void()> body, std::thread& thread, std::string& why);
  // Takes a thread of Start whose owner goes while the thread may still run.
  static void HandOver(std::thread thread);
  // Waits up to timeout until every thread of Start has ended. False when some still
  // run; running then names them.
  static bool Drain(std::chrono::milliseconds timeout, std::vector<std::string>* running = nullptr);

  // For tests: while refuse is set, a start of a thread whose name it refuses fails as
  // the system's would under the user's thread limit (EAGAIN). None: every start is tried.
  static void RefuseStartsForTesting(std::function<bool(const std::string& name)> refuse);
};

}  // namespace oculet
