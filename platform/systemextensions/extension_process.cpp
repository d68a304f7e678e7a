#include "extension_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "extension_store.h"
#include "file_io.h"
#include "platform_paths.h"
#include "processes.h"

extern char** environ;

namespace platform::systemextensions {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kKillGrace = std::chrono::seconds(2);
// A process record is one line of three numbers.
constexpr uint64_t kMaxProcessFileBytes = 4 << 10;

// Empty when the state folder cannot be used.
std::string ProcessFile(const std::string& identifier) {
  const std::string dir = StateDirectory();
  return dir.empty() ? dir : dir + "/" + identifier + ".pid";
}

bool ReadProcessFile(const std::string& identifier, ProcessRecord* record) {
  if (!IsValidIdentifier(identifier)) return false;
  std::string text;
  if (!pellix::ReadBoundedFile(ProcessFile(identifier), kMaxProcessFileBytes, pellix::FileLinks::kFollow, &text,
                               nullptr))
    return false;
  std::istringstream in(text);
  long long pid = 0;
  unsigned long long start = 0;
  long long launched = 0;
  if (!(in >> pid >> start >> launched) || pid <= 1) return false;
  *record = ProcessRecord{static_cast<pid_t>(pid), start, launched};
  return true;
}

bool WriteProcessFile(const std::string& identifier, const ProcessRecord& record) {
  const std::string path = ProcessFile(identifier);
  if (path.empty()) return false;
  const std::string text = std::to_string(record.pid) + " " + std::to_string(record.startTime) + " " +
                           std::to_string(record.launchedAt) + "\n";
  return pellix::ReplaceFile(path, text, 0600, nullptr);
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

std::string StateDirectory(std::string* error) {
  std::string problem;
  const std::string dir = PrivateRuntimeDir("systemextensions", &problem);
  if (error) *error = problem;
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
  // The extension starts with default signal handling and an empty signal mask.
  const DetachedStart started = StartDetached(logFd, [&](int report) {
    RestoreDefaultSignals();
    execve(argv[0], argv, envp.data());
    ReportDetachedFailure(report, errno);
    _exit(127);
  });
  close(logFd);
  switch (started.outcome) {
    case DetachedStart::kStarted:
      break;
    case DetachedStart::kCannotPrepare:
      *error = std::string("Can't prepare the launch: ") + std::strerror(started.error);
      return false;
    case DetachedStart::kCannotFork:
      *error = std::string("Can't start a process: ") + std::strerror(started.error);
      return false;
    case DetachedStart::kFailed:
      *error = "Can't start " + executable + ": " + std::strerror(started.error);
      return false;
  }
  record->pid = started.pid;
  record->startTime = ProcessStartTime(started.pid);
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
  std::string problem;
  const std::string dir = StateDirectory(&problem);
  if (dir.empty()) {
    *error = "Can't keep the state of " + identifier + ": " + problem;
    return false;
  }
  if (!CheckTrustedPath(executable, &problem)) {
    *error = "Can't start " + identifier + ": " + problem;
    return false;
  }
  ProcessRecord record;
  if (!LaunchDetached(executable, dir + "/" + identifier + ".log", &record, error)) return false;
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
  const std::string file = IsValidIdentifier(identifier) ? ProcessFile(identifier) : std::string();
  if (!file.empty()) unlink(file.c_str());
}

int64_t SecondsSinceLaunch(const std::string& identifier) {
  ProcessRecord record;
  if (!ReadProcessFile(identifier, &record)) return INT64_MAX;
  return static_cast<int64_t>(std::time(nullptr)) - record.launchedAt;
}

}  // namespace platform::systemextensions
