/*
 * Finds the Lensward application and runs it as a child process with a single switch, then turns
 * its end into a status: its exit code, kSignalStatusBase plus the signal number, or
 * kLenswardUnavailable. It also runs one polling thread that calls every registered block each
 * kPollingInterval. blocks_ and its flags live under sleepMu_, and pollMu_ keeps starts and stops
 * in order. The thread holds runMu_ for a whole round, so a stop can wait for a round that has
 * already begun.
 */
#include "camera_service_manager.h"

#include <chrono>

#include "camera_threads.h"

#include "platform_paths.h"
#include "workspace.h"

namespace foundation = platform::foundation;

namespace {

const char* const kLenswardName = "Lensward";
const char* const kMinimumLenswardVersion = "1.0.1.0";
const char* const kVersionKey = "CFBundleVersion";
constexpr auto kPollingInterval = std::chrono::milliseconds(500);

foundation::OSLog LenswardLog() { return foundation::OSLog("com.nordquill.pellix", "lensward_pellix"); }

std::shared_ptr<foundation::Bundle> OpenBundle(const std::string& path) {
  return path.empty() ? nullptr : foundation::Bundle::AtPath(path);
}

}  // namespace

CameraServiceManager& CameraServiceManager::sharedInstance() {
  // The object is never destroyed, so a workerThread_ that is still joinable never reaches the
  // std::thread destructor at exit.
  static CameraServiceManager* shared = new CameraServiceManager();  // lives for the process
  return *shared;
}

std::shared_ptr<foundation::Bundle> CameraServiceManager::oculetBundle() {
  const foundation::OSLog log = LenswardLog();
  const std::string app = std::string(kLenswardName) + ".app";
  // Beside the desktop application first, then the two install folders, then wherever
  // the workspace knows it.
  std::shared_ptr<foundation::Bundle> bundle = OpenBundle(foundation::Bundle::Main().BundlePath() + "/../" + app);
  if (!bundle) {
    log.Log(foundation::LogLevel::kDefault, "FALLBACK PATH 1");
    bundle = OpenBundle(platform::ResolveFixedPath("/Applications/Pellix/" + app));
  }
  if (!bundle) {
    log.Log(foundation::LogLevel::kDefault, "FALLBACK PATH 2");
    bundle = OpenBundle(platform::ResolveFixedPath("/Applications/" + app));
  }
  if (!bundle) {
    log.Log(foundation::LogLevel::kDefault, "FALLBACK PATH 3");
    bundle = OpenBundle(foundation::Workspace::Shared().FullPathForApplication(kLenswardName));
  }
  log.Logf(foundation::LogLevel::kDefault, "LENSWARD PATH: %s", bundle ? bundle->ExecutablePath().c_str() : "");
  return bundle;
}

int CameraServiceManager::openOculetExtensionAppWith(const std::vector<std::string>& arguments) {
  {
    std::lock_guard<std::mutex> lock(taskMu_);
    // A run left over from an earlier call is ended before a new one starts, so currentTask_
    // follows one run at a time.
    if (currentTask_ && currentTask_->IsRunning()) currentTask_->Terminate();
  }
  std::shared_ptr<foundation::Bundle> bundle = oculetBundle();
  if (!bundle) return kLenswardUnavailable;
  auto task = std::make_shared<foundation::Task>();
  task->SetExecutablePath(bundle->ExecutablePath());
  task->SetArguments(arguments);
  {
    std::lock_guard<std::mutex> lock(taskMu_);
    // Stored before Launch, so a concurrent call can end this run while it is waited for.
    currentTask_ = task;
  }
  std::string error;
  // A bundle without an executable, or one that cannot be started, is no Lensward.
  if (!task->Launch(&error)) {
    foundation::NSLog("%s", error.c_str());
    return kLenswardUnavailable;
  }
  task->WaitUntilExit();
  // For example, a run ended by signal 15 answers 143, which lies outside the range of Lensward's
  // own small statuses.
  if (task->GetTerminationReason() == foundation::Task::TerminationReason::kUncaughtSignal)
    return kSignalStatusBase + task->TerminationStatus();
  return task->TerminationStatus();
}

int CameraServiceManager::startCameraService() {
  int status = openOculetExtensionAppWith({"-enableCamera"});
  foundation::NSLog("%s", status == 0 ? "Task succeeded." : "Task failed.");
  return status;
}

int CameraServiceManager::stopCameraService() {
  int status = openOculetExtensionAppWith({"-disableCamera"});
  foundation::NSLog("%s", status == 0 ? "Task succeeded." : "Task failed.");
  return status;
}

int CameraServiceManager::extensionNeedsUpdate() {
  const foundation::OSLog log = LenswardLog();
  std::string version;
  if (std::shared_ptr<foundation::Bundle> bundle = oculetBundle()) {
    foundation::PlistValue value = bundle->ObjectForInfoDictionaryKey(kVersionKey);
    if (const std::string* text = value.AsString()) version = *text;
  }
  // A Lensward that is missing, or older than the version check, is not asked.
  if (version.empty() || foundation::CompareNumeric(kMinimumLenswardVersion, version) > 0) {
    log.Log(foundation::LogLevel::kDefault, "MIN VERSION LOG");
    return 0;
  }
  int status = openOculetExtensionAppWith({"-versionCheck"});
  foundation::NSLog("%s", status == 0 ? "Task succeeded." : "Task failed.");
  log.Logf(foundation::LogLevel::kDefault, "NEEDS UPDATE STATUS: %d", status);
  return status;
}

// ---- polling ---------------------------------------------------------------------------------------

CameraServiceManager::PollingToken CameraServiceManager::startEventsPollingTimerWithBlock(std::function<void()> block,
                                                                                       std::string* why) {
  std::lock_guard<std::mutex> lock(pollMu_);
  bool ending;
  {
    std::lock_guard<std::mutex> sleep(sleepMu_);
    ending = !shouldKeepRunning_;
  }
  // A thread told to end (its last block was stopped from the thread itself) ends first.
  if (ending && workerThread_.joinable()) workerThread_.join();
  PollingToken token;
  {
    std::lock_guard<std::mutex> sleep(sleepMu_);
    token = nextToken_++;
    blocks_[token] = std::move(block);
    shouldKeepRunning_ = true;
    // Waking the thread with runSoon_ set gives the new block its first call at once, without
    // waiting out the interval.
    runSoon_ = true;
  }
  wake_.notify_all();
  // A thread that is already running picks the block up on its next round.
  if (workerThread_.joinable()) return token;
  std::string reason;
  if (oculet::CameraThreads::Start("oculet-polling", [this] { threadMainMethod(); }, workerThread_, reason))
    return token;
  {
    std::lock_guard<std::mutex> sleep(sleepMu_);
    blocks_.erase(token);
    if (blocks_.empty()) shouldKeepRunning_ = false;
  }
  if (why) *why = reason;
  // Tokens start at 1, so 0 is never a real token and can mark this failure.
  return 0;
}

void CameraServiceManager::stopEventsPollingTimer(PollingToken token) {
  std::lock_guard<std::mutex> lock(pollMu_);
  bool last;
  {
    std::lock_guard<std::mutex> sleep(sleepMu_);
    if (blocks_.erase(token) == 0) return;
    last = blocks_.empty();
    if (last) shouldKeepRunning_ = false;
  }
  // Joining from the polling thread itself would wait on its own end. The thread then returns on
  // its own, because shouldKeepRunning_ is false.
  if (!workerThread_.joinable() || workerThread_.get_id() == std::this_thread::get_id()) return;
  if (last) {
    // Wakes the thread from its interval wait, so it sees shouldKeepRunning_ cleared and returns.
    wake_.notify_all();
    workerThread_.join();
    return;
  }
  // The block may be running in the round that has begun: that round ends first.
  std::lock_guard<std::mutex> round(runMu_);
}

bool CameraServiceManager::isPolling() {
  std::lock_guard<std::mutex> lock(pollMu_);
  return workerThread_.joinable();
}

void CameraServiceManager::threadMainMethod() {
  std::vector<std::function<void()>> blocks;
  for (;;) {
    {
      std::lock_guard<std::mutex> round(runMu_);
      {
        std::lock_guard<std::mutex> sleep(sleepMu_);
        if (!shouldKeepRunning_) return;
        runSoon_ = false;
        // Copying under sleepMu_ and calling the copies after releasing it lets start and stop
        // change blocks_ while a round runs. Only runMu_ stays held during the round.
        for (auto& [token, block] : blocks_) blocks.push_back(block);
      }
      for (auto& block : blocks) block();
      blocks.clear();
    }
    std::unique_lock<std::mutex> sleep(sleepMu_);
    // Returns after kPollingInterval, or sooner on a stop or a new block. The predicate also
    // covers a notify that came before the wait began.
    wake_.wait_for(sleep, kPollingInterval, [this] { return !shouldKeepRunning_ || runSoon_; });
  }
}
