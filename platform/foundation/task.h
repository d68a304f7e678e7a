// Child processes (the platform's tasks): a program started with an argument list,
// standard input, output and error shared with this process, waited for, and its end
// reported as an exit status or the signal that ended it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace platform::foundation {

class Task {
 public:
  enum class TerminationReason { kExit, kUncaughtSignal };

  Task() = default;
  // Does not end the child: a task that is still running keeps running.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void SetExecutablePath(std::string path) { path_ = std::move(path); }
  void SetArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  const std::string& ExecutablePath() const { return path_; }
  const std::vector<std::string>& Arguments() const { return arguments_; }

  // Starts the program (once per task). False, with the reason, when it cannot be started
  // (no executable path, a file that is missing or not executable, a second launch).
  bool Launch(std::string* error);
  bool IsRunning();
  // Blocks until the child has ended (at once when it never started).
  void WaitUntilExit();
  // Sends SIGTERM / SIGINT to a running child.
  void Terminate();
  void Interrupt();

  pid_t ProcessIdentifier() const;
  // After the end: the exit status, or the number of the signal that ended the child.
  int TerminationStatus() const;
  TerminationReason GetTerminationReason() const;

 private:
  void Record(int raw);  // mu_ held

  std::string path_;
  std::vector<std::string> arguments_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  pid_t pid_ = -1;
  bool launched_ = false;
  bool exited_ = false;
  int status_ = 0;
  TerminationReason reason_ = TerminationReason::kExit;
};

}  // namespace platform::foundation
