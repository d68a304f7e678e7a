// Child processes (the platform's tasks): a program started with an argument list,
// standard input, output and error shared with this process (or output and error into a
// pipe or the null device), waited for, and its end reported as an exit status or the
// signal that ended it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::foundation {

// A one-way channel between processes. Both ends close themselves on exec; a task given
// the pipe as its output gets the writing end as its own and closes this process's copy
// when it launches, so that reading here ends when the child (and whatever it started
// with that output) has ended.
class Pipe {
 public:
  // Null when the system has no pipe to give.
  static std::shared_ptr<Pipe> Create();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int ReadingDescriptor() const { return read_; }
  int WritingDescriptor() const { return write_; }
  void CloseWriting();
  // Every byte until end of file.
  std::string ReadDataToEndOfFile();

 private:
  Pipe(int read, int write) : read_(read), write_(write) {}
  int read_;
  int write_;
};

// Where a child's standard output or error goes: the host's own stream, the null device,
// or a pipe's writing end.
struct NullDevice {};
using TaskOutput = std::variant<std::monostate, NullDevice, std::shared_ptr<Pipe>>;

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
  // The child's environment, "NAME=value" entries; without it the child gets this process's.
  void SetEnvironment(std::vector<std::string> environment) { environment_ = std::move(environment); }
  void SetStandardOutput(TaskOutput output) { stdout_ = std::move(output); }
  void SetStandardError(TaskOutput output) { stderr_ = std::move(output); }

  // Starts the program (once per task). False, with the reason, when it cannot be started
  // (no executable path, a file that is missing or not executable, a second launch), or
  // is refused: a program is run only where nobody but this user and root can change it
  // (platform::CheckTrustedPath), the folders on the way to it included.
  bool Launch(std::string* error);
  bool IsRunning();
  // Blocks until the child has ended (at once when it never started). The child is
  // reaped under the task's lock, so Terminate and Interrupt never signal a process id
  // that was already given back to the system.
  void WaitUntilExit();
  // Sends SIGTERM / SIGINT to a child that has not been reaped.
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
  std::optional<std::vector<std::string>> environment_;
  TaskOutput stdout_;
  TaskOutput stderr_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  pid_t pid_ = -1;
  bool launched_ = false;
  bool exited_ = false;
  int status_ = 0;
  TerminationReason reason_ = TerminationReason::kExit;
};

// The environment for a shell of the user's (zsh, run to do the user's work): this
// process's, with HOME set to the platform's home folder of this user (HomeDir(),
// "<root>/Users/<user>", where every stand-in resolves "~") when HOME names no folder
// (unset, empty or not an absolute path). The shell would otherwise take the home folder
// of the user database, outside the platform root, or none at all.
std::vector<std::string> UserShellEnvironment();

// The value of `name` in such an environment, empty when it is not set.
std::string EnvironmentValue(const std::vector<std::string>& environment, const std::string& name);

}  // namespace platform::foundation
