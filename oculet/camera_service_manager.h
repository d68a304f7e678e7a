// The process-wide camera service manager: finds the activation application Lensward,
// runs it with one switch as a child process and waits for its exit status, and runs
// the polling thread on which the blocks of the connected cameras are called every 0.5 s.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

  // Adds a block to the polling: the polling thread runs while there is at least one,
  // and calls every block every 0.5 s, a new block first right away. A block must not
  // start or stop polling itself. 0 (no token), with why, when the polling thread could
  // not start: the block is not added.
  using PollingToken = uint64_t;
  PollingToken startEventsPollingTimerWithBlock(std::function<void()> block, std::string* why = nullptr);
  // Removes that block (an unknown token: nothing) and waits until it no longer runs;
  // the thread ends with the last block.
  void stopEventsPollingTimer(PollingToken token);
  bool isPolling();

  CameraServiceManager(const CameraServiceManager&) = delete;
  CameraServiceManager& operator=(const CameraServiceManager&) = delete;

 private:
  CameraServiceManager() = default;
  void threadMainMethod();

  std::mutex taskMu_;  // currentTask_
  std::shared_ptr<platform::foundation::Task> currentTask_;

  std::mutex pollMu_;  // start and stop of the thread: workerThread_
  std::thread workerThread_;
  std::mutex runMu_;   // held by the thread while it calls the blocks
  std::mutex sleepMu_;  // the fields below
  std::condition_variable wake_;
  std::map<PollingToken, std::function<void()>> blocks_;
  PollingToken nextToken_ = 1;
  bool shouldKeepRunning_ = false;
  bool runSoon_ = false;  // a new block waits for its first run
};
