// The bridge's own threads: the camera's call threads, the liveness monitors and probes.
//
// A camera call blocks until the camera's process answers, so a thread of the bridge may
// outlive the object that made it (a camera that hangs holds it for as long as the
// platform waits). Every such thread owns what it uses. Its owner joins it when the
// owner goes and the thread is idle; a thread still in a camera call is handed over here
// instead and joined once it has ended, by the next hand-over or by Drain.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace oculet {

class CameraThreads {
 public:
  // Starts a thread named name (at most 15 characters are kept) that runs body. It
  // counts as running from this call until body has returned and what it held is gone.
  static std::thread Start(const std::string& name, std::function<void()> body);
  // Takes a thread of Start whose owner goes while the thread may still run.
  static void HandOver(std::thread thread);
  // Waits up to timeout until every thread of Start has ended, and joins those handed
  // over. False when some still run; running then names them.
  static bool Drain(std::chrono::milliseconds timeout, std::vector<std::string>* running = nullptr);
};

}  // namespace oculet
