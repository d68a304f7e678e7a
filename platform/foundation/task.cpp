#include "task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform::foundation {

Task::~Task() = default;

bool Task::Launch(std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (launched_) return fail("task already launched");
  if (path_.empty()) return fail("no executable path");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path_.c_str()));
  for (auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child starts with default signal handling and an empty signal mask, whatever the
  // host did with its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Standard input, output and error stay the host's, also where the host marked them
  // close-on-exec (node does): each open one is duplicated onto itself, which clears the mark.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("can't launch " + path_ + ": " + std::strerror(rc));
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
  pid_t pid = pid_;
  lock.unlock();
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  lock.lock();
  if (r == pid && !exited_) {
    Record(raw);
  } else if (r < 0 && errno == ECHILD && !exited_) {
    // Reaped where no status can be had (a host that ignores SIGCHLD): an unknown end.
    exited_ = true;
    reason_ = TerminationReason::kExit;
    status_ = -1;
    ended_.notify_all();
  }
  ended_.wait(lock, [this] { return exited_; });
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

}  // namespace platform::foundation
