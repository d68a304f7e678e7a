/*
 * Implements the main queue as a mutex-guarded deque that whichever thread calls RunNext,
 * RunPending or Run drains one item at a time, recording that thread in runner_ so IsCurrent can
 * answer. Async appends and wakes Run, and Stop ends Run at its next wake. NSApplicationMain
 * stores argv under its own lock, queues the delegate's launch callback, then blocks in the shared
 * queue's Run, calling the terminate callback only if Run returns. ProcessArguments prefers those
 * stored arguments over /proc/self/cmdline. Alerts render as text on standard error, and Exit
 * flushes both C and C++ streams before exiting.
 */
#include "application.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "foundation.h"

namespace platform::foundation {

// ---- the main queue ------------------------------------------------------------------------------

std::shared_ptr<MainQueue> MainQueue::Shared() {
  // Allocated on the heap and never deleted, so no static destructor runs on it at exit and code
  // still running then can use it.
  static auto* shared = new std::shared_ptr<MainQueue>(Create("com.apple.main-thread"));  // lives for the process
  return *shared;
}

std::shared_ptr<MainQueue> MainQueue::Create(const std::string& label) { return std::make_shared<MainQueue>(label); }

void MainQueue::Async(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    work_.push_back(std::move(work));
  }
  // Notified after the lock is released; Run's waiter re-checks the deque under the lock, so no
  // wake-up is lost.
  cv_.notify_all();
}

bool MainQueue::IsCurrent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runner_ == std::this_thread::get_id();
}

bool MainQueue::RunNext() {
  std::function<void()> work;
  std::thread::id previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (work_.empty()) return false;
    work = std::move(work_.front());
    work_.pop_front();
    // The previous runner is restored afterwards, so a work item that drains the same queue by
    // hand leaves IsCurrent true for the outer item once the inner one returns.
    previous = runner_;
    runner_ = std::this_thread::get_id();
  }
  // Runs without the lock, so the work may call Async, IsCurrent or Waiting on this queue without
  // deadlocking.
  work();
  std::lock_guard<std::mutex> lock(mu_);
  runner_ = previous;
  return true;
}

size_t MainQueue::RunPending() {
  size_t ran = 0;
  while (RunNext()) ++ran;
  return ran;
}

void MainQueue::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Stop wins over pending work: once stopped_ is set, Run returns with items still waiting.
      // Nothing clears the flag, so a later Run returns at once.
      cv_.wait(lock, [this] { return stopped_ || !work_.empty(); });
      if (stopped_) return;
    }
    // Runs outside the lock; if another drainer emptied the deque meanwhile, RunNext returns false
    // and the loop waits again.
    RunNext();
  }
}

void MainQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

size_t MainQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return work_.size();
}

// ---- the application -----------------------------------------------------------------------------

namespace {

std::mutex gArgumentsMu;
std::vector<std::string>* gArguments = nullptr;  // set by NSApplicationMain, kept for the process

std::vector<std::string> ArgumentsFromSystem() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  // /proc/self/cmdline ends each argument with a NUL, so splitting on NUL gives argv; an
  // unreadable file gives an empty list.
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

}  // namespace

int NSApplicationMain(int argc, char** argv, ApplicationDelegate* delegate) {
  // An application runs from its own bundle: a main-bundle setting meant for the process
  // that started it does not apply.
  const std::string executable = ExecutablePath();
  if (executable.find("/Contents/MacOS/") != std::string::npos) unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
  {
    std::lock_guard<std::mutex> lock(gArgumentsMu);
    // Created on the first call and kept; a second call replaces the stored arguments.
    if (!gArguments) gArguments = new std::vector<std::string>();
    gArguments->assign(argv, argv + argc);
  }
  std::shared_ptr<MainQueue> main = MainQueue::Shared();
  // Queued before Run starts, so the callback runs on this thread once Run drains it, after any
  // work queued earlier.
  if (delegate) main->Async([delegate] { delegate->applicationDidFinishLaunching(); });
  main->Run();
  // Reached only if something calls Stop on the shared queue.
  if (delegate) delegate->applicationWillTerminate();
  return 0;
}

std::vector<std::string> ProcessArguments() {
  {
    std::lock_guard<std::mutex> lock(gArgumentsMu);
    if (gArguments) return *gArguments;
  }
  return ArgumentsFromSystem();
}

// ---- alerts ----------------------------------------------------------------------------------------

std::string Alert::Text() const {
  // Indexed by the Style value; the order kWarning, kInformational, kCritical matches these
  // labels.
  static const char* const kStyles[] = {"Warning", "Information", "Critical"};
  std::ostringstream out;
  out << "[" << kStyles[static_cast<int>(alertStyle)] << "] " << messageText << "\n";
  if (!informativeText.empty()) out << informativeText << "\n";
  // With no buttons added, a single OK button is shown, matching the answer RunModal gives.
  std::vector<std::string> buttons = buttons_.empty() ? std::vector<std::string>{"OK"} : buttons_;
  for (size_t i = 0; i < buttons.size(); ++i) out << (i ? " " : "") << "[" << buttons[i] << "]";
  out << "\n";
  return out.str();
}

int Alert::RunModal() const {
  // Standard output is flushed first, so text written before the alert appears ahead of it when
  // both streams share a terminal.
  std::fflush(stdout);
  const std::string text = Text();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // Waits only when both input and standard error are terminals; redirected runs return at once.
  // Reading stops at a newline or at EOF.
  if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
    // Return presses the first (default) button.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
  }
  // Every path answers the first button, whatever buttons were added.
  return kFirstButtonReturn;
}

// ---- ending the process --------------------------------------------------------------------------

void Exit(int status) {
  // Flushes the C++ stream and both C streams; exit then runs static destructors and atexit
  // handlers.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace platform::foundation
