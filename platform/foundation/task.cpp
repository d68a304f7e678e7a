#include "task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform_paths.h"
#include "processes.h"

extern char** environ;

namespace platform::foundation {

// ---- pipes --------------------------------------------------------------------------------------

std::shared_ptr<Pipe> Pipe::Create() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  return std::shared_ptr<Pipe>(new Pipe(fds[0], fds[1]));
}

Pipe::~Pipe() {
  if (read_ >= 0) close(read_);
  CloseWriting();
}

void Pipe::CloseWriting() {
  if (write_ >= 0) close(write_);
  write_ = -1;
}

std::string Pipe::ReadDataToEndOfFile() {
  std::string data;
  char chunk[16384];
  for (;;) {
    ssize_t n = read(read_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

// ---- tasks --------------------------------------------------------------------------------------

namespace {

// Points the child's descriptor at the output asked for; false when a pipe has no
// writing end left.
bool AddOutputAction(posix_spawn_file_actions_t* actions, int fd, const TaskOutput& output) {
  if (std::holds_alternative<NullDevice>(output))
    return posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_WRONLY, 0) == 0;
  if (auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&output)) {
    if (!*pipe || (*pipe)->WritingDescriptor() < 0) return false;
    return posix_spawn_file_actions_adddup2(actions, (*pipe)->WritingDescriptor(), fd) == 0;
  }
  // The host's own stream, also where the host marked it close-on-exec (node does): the
  // descriptor duplicated onto itself clears the mark.
  if (fcntl(fd, F_GETFD) != -1) return posix_spawn_file_actions_adddup2(actions, fd, fd) == 0;
  return true;
}

void CloseWritingEnd(const TaskOutput& output) {
  if (auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&output))
    if (*pipe) (*pipe)->CloseWriting();
}

}  // namespace

Task::~Task() = default;

bool Task::Launch(std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (launched_) return fail("task already launched");
  if (path_.empty()) return fail("no executable path");
  // Only a program that nobody but this user and root could have put there or changed.
  std::string refusal;
  if (!platform::CheckTrustedPath(path_, &refusal)) return fail(refusal);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path_.c_str()));
  for (auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment_) {
    for (auto& entry : *environment_) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  // The child starts with default signal handling and an empty signal mask, whatever the
  // host did with its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SpawnWithDefaultSignals(&attr);
  // Standard input stays the host's; output and error go where they were set.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool prepared = AddOutputAction(&actions, STDIN_FILENO, std::monostate{}) &&
                  AddOutputAction(&actions, STDOUT_FILENO, stdout_) &&
                  AddOutputAction(&actions, STDERR_FILENO, stderr_);
  pid_t pid = -1;
  int rc = prepared ? posix_spawn(&pid, path_.c_str(), &actions, &attr, argv.data(),
                                   environment_ ? envp.data() : environ) : EBADF;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("can't launch " + path_ + ": " + std::strerror(rc));
  // The child holds the pipes' writing ends now; this process keeps none, so a reader
  // sees the end of the data when the child's side closes.
  CloseWritingEnd(stdout_);
  CloseWritingEnd(stderr_);
  pid_ = pid;
  launched_ = true;
  return true;
}

void Task::Record(int raw) {
  exited_ = true;
  if (WIFSIGNALED(raw)) {
    reason_ = TerminationReason::kUncaughtSignal;
    status_ = WTERMSIG(raw);
  } else {
    reason_ = TerminationReason::kExit;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 0;
  }
  ended_.notify_all();
}

bool Task::IsRunning() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!launched_ || exited_) return false;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) Record(raw);
  return !exited_;
}

void Task::WaitUntilExit() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!launched_ || exited_) return;
  const pid_t pid = pid_;
  while (!exited_) {
    // Waits for the end without reaping: the id stays the child's until it is reaped
    // below, under the lock that Terminate and Interrupt take before they signal it.
    lock.unlock();
    siginfo_t info{};
    int r;
    do {
      r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    const int waitError = r < 0 ? errno : 0;
    lock.lock();
    if (exited_) break;
    int raw = 0;
    pid_t reaped = waitpid(pid, &raw, WNOHANG);
    if (reaped == pid) {
      Record(raw);
    } else if (reaped < 0 || waitError != 0) {
      // Reaped where no status can be had (a host that ignores SIGCHLD): an unknown end.
      exited_ = true;
      reason_ = TerminationReason::kExit;
      status_ = -1;
      ended_.notify_all();
    }
  }
}

void Task::Terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (launched_ && !exited_) kill(pid_, SIGTERM);
}

void Task::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  if (launched_ && !exited_) kill(pid_, SIGINT);
}

pid_t Task::ProcessIdentifier() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

int Task::TerminationStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

Task::TerminationReason Task::GetTerminationReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reason_;
}

// ---- the user's shell ----------------------------------------------------------------------------

std::vector<std::string> UserShellEnvironment() {
  std::vector<std::string> environment;
  std::optional<std::string> home;  // the first HOME, as getenv finds it
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind("HOME=", 0) != 0) environment.push_back(text);
    else if (!home) home = text.substr(5);
  }
  if (!home || home->empty() || (*home)[0] != '/') home = platform::HomeDir();
  environment.push_back("HOME=" + *home);
  return environment;
}

std::string EnvironmentValue(const std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& entry : environment)
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  return std::string();
}

}  // namespace platform::foundation
