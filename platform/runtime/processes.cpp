#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace platform {

namespace {

// One message on the report pipe: what happened and a number.
struct ReportMessage {
  char tag;  // 'P' the detached process's id, 'E' `run` failed, 'F' the second fork failed
  int value;
};

void Send(int report, ReportMessage message) { (void)!write(report, &message, sizeof message); }

}  // namespace

uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  // The whole file: the process's name in parentheses may hold anything, a line feed too.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return 0;
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

void SpawnWithDefaultSignals(posix_spawnattr_t* attr, short moreFlags) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | moreFlags));
}

void ReportDetachedFailure(int report, int error) { Send(report, ReportMessage{'E', error}); }

DetachedStart StartDetached(int logFd, const std::function<void(int report)>& run) {
  DetachedStart result;
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (nullFd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    result.outcome = DetachedStart::kCannotPrepare;
    result.error = errno;
    if (nullFd >= 0) close(nullFd);
    return result;
  }
  fcntl(logFd, F_SETFL, fcntl(logFd, F_GETFL) | O_APPEND);

  // After the fork only async-signal-safe calls: the caller may have other threads.
  pid_t child = fork();
  if (child == 0) {
    setsid();
    pid_t detached = fork();
    if (detached == 0) {
      dup2(nullFd, STDIN_FILENO);
      dup2(logFd, STDOUT_FILENO);
      dup2(logFd, STDERR_FILENO);
      // Nothing of the caller's stays open but the report pipe, so a caller reading its
      // own output to the end (a shell's pipe) is not held up by the detached process.
      if (report[1] > 3) close_range(3, report[1] - 1, 0);
      close_range(report[1] + 1, ~0U, 0);
      if (chdir("/") != 0) {
      }
      run(report[1]);
      _exit(127);  // not reached: `run` does not return
    }
    Send(report[1], detached > 0 ? ReportMessage{'P', detached} : ReportMessage{'F', errno});
    _exit(0);
  }
  const int forkError = errno;
  close(report[1]);
  close(nullFd);
  if (child < 0) {
    close(report[0]);
    result.outcome = DetachedStart::kCannotFork;
    result.error = forkError;
    return result;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe ends when the detached process has executed its program, closed the pipe,
  // or ended.
  pid_t pid = 0;
  int failure = 0;
  ReportMessage message{};
  for (;;) {
    ssize_t n = read(report[0], &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.tag == 'P') pid = message.value;
    if (message.tag == 'E' || message.tag == 'F') failure = message.value ? message.value : EINVAL;
  }
  close(report[0]);
  if (failure != 0 || pid <= 0) {
    result.outcome = DetachedStart::kFailed;
    result.error = failure ? failure : ECHILD;
    return result;
  }
  result.outcome = DetachedStart::kStarted;
  result.pid = pid;
  return result;
}

}  // namespace platform
