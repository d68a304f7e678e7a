// The application layer of the platform: the main queue and the main loop that drains
// it, the application main function with its delegate, the process's arguments, modal
// alerts (shown on standard error here: there is no window server) and ending the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"

namespace platform::foundation {

// ---- the main queue ------------------------------------------------------------------------------

// A serial queue whose work runs on the thread that drains it: the main thread, once the
// application's main loop runs. A queue made with Create is drained only by hand
// (RunNext, RunPending), so a test decides when each work item runs.
class MainQueue final : public dispatch::Queue {
 public:
  // The process's main queue (drained by the main loop of NSApplicationMain).
  static std::shared_ptr<MainQueue> Shared();
  static std::shared_ptr<MainQueue> Create(const std::string& label = "main");

  void Async(std::function<void()> work) override;
  const std::string& Label() const override { return label_; }
  dispatch::QualityOfService Qos() const override { return dispatch::QualityOfService::kUserInteractive; }
  bool IsCurrent() const override;

  // Runs the oldest waiting work item on the calling thread; false when none waits.
  bool RunNext();
  // Runs work items until none waits (also those added meanwhile); answers how many ran.
  size_t RunPending();
  // Runs work items as they arrive until Stop.
  void Run();
  void Stop();
  size_t Waiting() const;

  explicit MainQueue(std::string label) : label_(std::move(label)) {}

 private:
  const std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stopped_ = false;
  std::thread::id runner_;  // the thread running a work item now
};

// ---- the application -----------------------------------------------------------------------------

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // On the main queue, once the main loop runs.
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  virtual bool applicationSupportsSecureRestorableState() { return false; }
  virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
};

// The application main function: keeps the arguments as the process's arguments, asks the
// delegate's launch handler onto the main queue and drains the main queue on the calling
// thread for the life of the process. The process ends through Exit (or a signal).
int NSApplicationMain(int argc, char** argv, ApplicationDelegate* delegate);

// The process's arguments, the program path first (as handed to NSApplicationMain;
// otherwise read from the system).
std::vector<std::string> ProcessArguments();

// ---- alerts ----------------------------------------------------------------------------------------

class Alert {
 public:
  enum class Style { kWarning, kInformational, kCritical };
  // The answer of RunModal for the first button; the n-th button answers one more each.
  static constexpr int kFirstButtonReturn = 1000;

  std::string messageText;
  std::string informativeText;
  Style alertStyle = Style::kWarning;

  void AddButtonWithTitle(const std::string& title) { buttons_.push_back(title); }
  const std::vector<std::string>& Buttons() const { return buttons_; }

  // Shows the alert on standard error: its style, message, informative text and buttons.
  // On a terminal the user dismisses it with Return (the first button); otherwise it is
  // dismissed once shown. Answers the button that dismissed it.
  int RunModal() const;
  // The text RunModal shows.
  std::string Text() const;

 private:
  std::vector<std::string> buttons_;
};

// ---- ending the process --------------------------------------------------------------------------

// Ends the process with the status, standard output and error flushed first.
[[noreturn]] void Exit(int status);

}  // namespace platform::foundation
