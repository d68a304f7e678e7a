#include "processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"

namespace platform {

namespace {

// One message on the report pipe: what happened and a number.
struct ReportMessage {
  char tag;  // 'P' the detached process's id, 'E' `run` failed, 'F' the second fork failed
  int value;
};

void Send(int report, ReportMessage message) { (void)!write(report, &message, sizeof message); }

// What /proc/<pid>/stat tells of a live process (not a zombie).
struct LiveProcess {
  pid_t session = 0;
  uint64_t startTime = 0;
};

// /proc/<pid>/stat is one line of some fifty numbers and a name of at most 64 bytes.
constexpr uint64_t kMaxStatBytes = 4 << 10;

// Reads a /proc/<pid>/stat text: false for a zombie or a text that is not one.
// Async-signal-safe (no allocation): a forked child reads its own with it.
bool ParseStat(const char* text, size_t size, LiveProcess* process) {
  // The name in parentheses may hold anything, a line feed too: the fields are counted
  // after its last ')'.
  size_t at = size;
  while (at > 0 && text[at - 1] != ')') --at;
  if (at == 0) return false;
  LiveProcess read;
  for (int index = 3; index <= 22; ++index) {
    while (at < size && text[at] == ' ') ++at;
    const size_t start = at;
    while (at < size && text[at] != ' ' && text[at] != '\n') ++at;
    if (at == start) return false;
    if (index == 3 && (text[start] == 'Z' || text[start] == 'X')) return false;
    if (index != 6 && index != 22) continue;
    uint64_t value = 0;
    for (size_t i = start; i < at; ++i) {
      if (text[i] < '0' || text[i] > '9' || value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (index == 6) read.session = static_cast<pid_t>(value);
    else read.startTime = value;
  }
  *process = read;
  return true;
}

bool ReadLiveProcess(pid_t pid, LiveProcess* process) {
  if (pid <= 0) return false;
  // The whole file. A process that ends while it is read fails the read (ESRCH): it is no
  // longer live.
  std::string text;
  if (!pellix::ReadBoundedFile("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes, pellix::FileLinks::kFollow,
                               &text, nullptr))
    return false;
  return ParseStat(text.data(), text.size(), process);
}

// The live processes of a session.
std::vector<pid_t> SessionMembers(pid_t session) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (!proc) return members;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    LiveProcess process;
    if (pid > 0 && *end == '\0' && ReadLiveProcess(static_cast<pid_t>(pid), &process) && process.session == session)
      members.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return members;
}

// Signals the process if it is in the session: checked after a descriptor of the process
// was taken, so the signal cannot reach another process given the same id meanwhile.
void SignalSessionMember(pid_t pid, pid_t session, int signal) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  LiveProcess process;
  if (fd < 0) {
    if (errno == ENOSYS && ReadLiveProcess(pid, &process) && process.session == session) kill(pid, signal);
    return;
  }
  if (ReadLiveProcess(pid, &process) && process.session == session) syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
  close(fd);
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

uint64_t ProcessStartTime(pid_t pid) {
  LiveProcess process;
  return ReadLiveProcess(pid, &process) ? process.startTime : 0;
}

uint64_t OwnStartTime() {
  char text[kMaxStatBytes];
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  while (used < sizeof text) {
    const ssize_t n = read(fd, text + used, sizeof text - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  LiveProcess process;
  return used < sizeof text && ParseStat(text, used, &process) ? process.startTime : 0;
}

void RestoreDefaultSignals() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool EndLeaderlessSession(pid_t session, double timeoutSeconds) {
  if (session <= 0 || access(("/proc/" + std::to_string(session)).c_str(), F_OK) == 0) return false;
  std::vector<pid_t> members = SessionMembers(session);
  if (members.empty()) return false;
  for (pid_t pid : members) SignalSessionMember(pid, session, SIGTERM);
  const double deadline = Seconds() + timeoutSeconds;
  while (!(members = SessionMembers(session)).empty() && Seconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // What is left (and whatever it started meanwhile) is killed until nothing is; a process
  // killed goes at once, so a few rounds suffice.
  const double killDeadline = Seconds() + 10;
  while (!members.empty() && Seconds() < killDeadline) {
    for (pid_t pid : members) SignalSessionMember(pid, session, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    members = SessionMembers(session);
  }
  return true;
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

DetachedStart StartDetached(int logFd, const std::function<void(int report)>& run, int keepFd) {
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
      // Nothing of the caller's stays open but the report pipe (and the descriptor to
      // keep), so a caller reading its own output to the end (a shell's pipe) is not held
      // up by the detached process.
      const int kept[2] = {keepFd > STDERR_FILENO && keepFd < report[1] ? keepFd : report[1],
                           keepFd > report[1] ? keepFd : report[1]};
      unsigned next = 3;
      for (const int fd : kept) {
        if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
      }
      close_range(next, ~0U, 0);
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
