#include "extension_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "extension_store.h"
#include "platform_paths.h"

extern char** environ;

namespace platform::systemextensions {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kKillGrace = std::chrono::seconds(2);

// One message from the launching processes: what happened and a number.
struct LaunchMessage {
  char tag;  // 'P' the program's process id, 'E' exec failed, 'F' fork failed
  int value;
};

// The start time (field 22 of /proc/<pid>/stat) of a live process; 0 when it is gone
// or only a zombie is left.
uint64_t ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  uint64_t start = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return 0;
    if (index == 22) {
      start = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  return start;
}

std::string ProcessFile(const std::string& identifier, bool create) {
  return StateDirectory(create) + "/" + identifier + ".pid";
}

bool ReadProcessFile(const std::string& identifier, ProcessRecord* record) {
  if (!IsValidIdentifier(identifier)) return false;
  std::ifstream in(ProcessFile(identifier, false));
  long long pid = 0;
  unsigned long long start = 0;
  long long launched = 0;
  if (!(in >> pid >> start >> launched) || pid <= 1) return false;
  *record = ProcessRecord{static_cast<pid_t>(pid), start, launched};
  return true;
}

bool WriteProcessFile(const std::string& identifier, const ProcessRecord& record) {
  const std::string path = ProcessFile(identifier, true);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << record.pid << " " << record.startTime << " " << record.launchedAt << "\n";
    if (!out) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

bool WaitForEnd(const ProcessRecord& record, std::chrono::steady_clock::duration grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  while (ProcessStartTime(record.pid) == record.startTime) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::string StateDirectory(bool create) {
  const std::string dir = RuntimeDir(create) + "/systemextensions";
  if (create) MakeDirs(dir, 0700);
  return dir;
}

bool LaunchDetached(const std::string& executable, const std::string& logPath, ProcessRecord* record,
                    std::string* error) {
  // Everything the new processes need is made before forking: after the fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "PELLIX_PLATFORM_MAIN_BUNDLE=", 28) != 0) environment.push_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable;
  char* argv[] = {program.data(), nullptr};

  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) {
    *error = "Can't open the log " + logPath + ": " + std::strerror(errno);
    return false;
  }
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (nullFd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("Can't prepare the launch: ") + std::strerror(errno);
    close(logFd);
    if (nullFd >= 0) close(nullFd);
    return false;
  }

  pid_t child = fork();
  if (child == 0) {
    setsid();
    pid_t program_pid = fork();
    if (program_pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) sigaction(s, &standard, nullptr);
      dup2(nullFd, STDIN_FILENO);
      dup2(logFd, STDOUT_FILENO);
      dup2(logFd, STDERR_FILENO);
      // Nothing of the caller's stays open in the extension but the report pipe, which
      // closes itself on exec.
      if (report[1] > 3) close_range(3, report[1] - 1, 0);
      close_range(report[1] + 1, ~0U, 0);
      if (chdir("/") != 0) {
      }
      execve(argv[0], argv, envp.data());
      LaunchMessage failed{'E', errno};
      (void)!write(report[1], &failed, sizeof failed);
      _exit(127);
    }
    LaunchMessage message = program_pid > 0 ? LaunchMessage{'P', program_pid} : LaunchMessage{'F', errno};
    (void)!write(report[1], &message, sizeof message);
    _exit(0);
  }
  const int forkError = errno;
  close(report[1]);
  close(logFd);
  close(nullFd);
  if (child < 0) {
    close(report[0]);
    *error = std::string("Can't start a process: ") + std::strerror(forkError);
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe ends when the program has been executed (or failed to be).
  pid_t pid = 0;
  int execError = 0;
  LaunchMessage message{};
  for (;;) {
    ssize_t n = read(report[0], &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.tag == 'P') pid = message.value;
    if (message.tag == 'E' || message.tag == 'F') execError = message.value ? message.value : EINVAL;
  }
  close(report[0]);
  if (execError != 0 || pid <= 0) {
    *error = "Can't start " + executable + ": " + std::strerror(execError ? execError : ECHILD);
    return false;
  }
  record->pid = pid;
  record->startTime = ProcessStartTime(pid);
  record->launchedAt = static_cast<int64_t>(std::time(nullptr));
  return true;
}

bool RunningProcess(const std::string& identifier, ProcessRecord* record) {
  ProcessRecord recorded;
  if (!ReadProcessFile(identifier, &recorded)) return false;
  if (recorded.startTime == 0 || ProcessStartTime(recorded.pid) != recorded.startTime) return false;
  if (record) *record = recorded;
  return true;
}

bool StartExtensionProcess(const std::string& identifier, const std::string& executable, std::string* error) {
  if (!IsValidIdentifier(identifier)) {
    *error = "Not a bundle identifier: " + identifier;
    return false;
  }
  ProcessRecord record;
  if (!LaunchDetached(executable, StateDirectory(true) + "/" + identifier + ".log", &record, error)) return false;
  if (!WriteProcessFile(identifier, record)) {
    *error = "Can't record the process of " + identifier;
    kill(record.pid, SIGTERM);
    return false;
  }
  return true;
}

void StopExtensionProcess(const std::string& identifier) {
  ProcessRecord record;
  if (RunningProcess(identifier, &record)) {
    kill(record.pid, SIGTERM);
    if (!WaitForEnd(record, kStopGrace)) {
      kill(record.pid, SIGKILL);
      WaitForEnd(record, kKillGrace);
    }
  }
  if (IsValidIdentifier(identifier)) unlink(ProcessFile(identifier, false).c_str());
}

int64_t SecondsSinceLaunch(const std::string& identifier) {
  ProcessRecord record;
  if (!ReadProcessFile(identifier, &record)) return INT64_MAX;
  return static_cast<int64_t>(std::time(nullptr)) - record.launchedAt;
}

}  // namespace platform::systemextensions
