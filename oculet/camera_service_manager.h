// The process-wide camera service manager: finds the activation application Lensward,
// runs it with one switch as a child process and waits for its exit status, and runs
// the polling thread on which the camera client's block is called every 0.5 s.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation.h"
#include "task.h"

class CameraServiceManager {
 public:
  // The status answered when Lensward cannot be found or started (none of 0, 1 and 2).
  static constexpr int kLenswardUnavailable = -1;
  // Added to the number of the signal that ended Lensward, so that a signal is never
  // read as one of Lensward's own statuses (SIGHUP is 1, SIGINT 2).
  static constexpr int kSignalStatusBase = 128;

  static CameraServiceManager& sharedInstance();

  int startCameraService();
  int stopCameraService();
  // 0: no update is needed; anything else: one is.
  int extensionNeedsUpdate();
  int openOculetExtensionAppWith(const std::vector<std::string>& arguments);
  // Lensward's bundle, or null.
  std::shared_ptr<platform::foundation::Bundle> oculetBundle();

  // (Re)starts the polling thread with the block; the block first runs right away.
  void startEventsPollingTimerWithBlock(std::function<void()> block);
  // Stops the polling thread and waits until it has ended: no block runs after this returns.
  void stopEventsPollingTimer();
  bool isPolling();

  CameraServiceManager(const CameraServiceManager&) = delete;
  CameraServiceManager& operator=(const CameraServiceManager&) = delete;

 private:
  CameraServiceManager() = default;
  void threadMainMethod(std::function<void()> block);
  void StopLocked();  // pollMu_ held

  std::mutex taskMu_;  // currentTask_
  std::shared_ptr<platform::foundation::Task> currentTask_;

  std::mutex pollMu_;  // start and stop, workerThread_
  std::thread workerThread_;
  std::atomic<bool> shouldKeepRunning_{false};
  std::mutex sleepMu_;
  std::condition_variable wake_;
};
