#include "extension_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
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
// A process record is one line: three numbers and a path.
constexpr uint64_t kMaxProcessFileBytes = 8 << 10;
// What the new process reports when it could not write its record (beside the errno):
// an exec's failure is reported as the bare errno.
constexpr int kRecordFailure = 1 << 16;

constexpr const char* kIncomingSuffix = ".pid.incoming";

// "<identifier>.pid" or "<identifier>.pid.incoming": no identifier's name ends as the
// other's (identifiers may hold dots, but an identifier's record ends in ".pid").
std::string ProcessFileName(const std::string& identifier, Slot slot) {
  return identifier + (slot == Slot::kIncoming ? kIncomingSuffix : ".pid");
}

// Empty when the state folder cannot be used.
std::string ProcessFile(const std::string& identifier, Slot slot = Slot::kInstalled) {
  const std::string dir = StateDirectory();
  return dir.empty() ? dir : dir + "/" + ProcessFileName(identifier, slot);
}

// Reads "<pid> <start time> <launch time>[ <executable>]\n".
bool ReadProcessFile(const std::string& identifier, ProcessRecord* record, Slot slot = Slot::kInstalled) {
  if (!IsValidIdentifier(identifier)) return false;
  std::string text;
  if (!pellix::ReadBoundedFile(ProcessFile(identifier, slot), kMaxProcessFileBytes, pellix::FileLinks::kRefuse, &text,
                               nullptr))
    return false;
  if (text.empty() || text.back() != '\n') return false;
  text.pop_back();
  ProcessRecord read;
  size_t at = 0;
  auto number = [&](unsigned long long* value) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at || end - at > 18) return false;
    *value = std::stoull(text.substr(at, end - at));
    at = end;
    return true;
  };
  auto space = [&] { return at < text.size() && text[at++] == ' '; };
  unsigned long long pid = 0, start = 0, launched = 0;
  if (!number(&pid) || !space() || !number(&start) || !space() || !number(&launched)) return false;
  if (at < text.size()) {
    if (!space()) return false;
    read.executable = text.substr(at);
  }
  read.startTime = start;
  read.launchedAt = static_cast<int64_t>(launched);
  if (pid <= 1 || pid > 0x7fffffff) return false;
  read.pid = static_cast<pid_t>(pid);
  *record = read;
  return true;
}

bool WaitForEnd(const ProcessRecord& record, std::chrono::steady_clock::duration grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  while (ProcessStartTime(record.pid) == record.startTime) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---- in the new process, before it executes the program: async-signal-safe calls only ----

// The decimal digits of `value` at `out` (room for 20); their count.
size_t Digits(unsigned long long value, char* out) {
  char reversed[20];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// Writes the record of this process: "<pid> <start time>" and `tail`, to a fresh
// temporary renamed over the record. 0, or the errno of the failure.
int RecordOwnProcess(const char* temporary, const char* record, const std::string& tail) {
  char head[48];
  size_t n = Digits(static_cast<unsigned long long>(getpid()), head);
  head[n++] = ' ';
  const uint64_t start = OwnStartTime();
  if (start == 0) return EIO;
  n += Digits(start, head + n);
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const bool written = fchmod(fd, 0600) == 0 && pellix::WriteAll(fd, head, n) &&
                       pellix::WriteAll(fd, tail.data(), tail.size());
  int code = written ? 0 : errno;
  if (close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && rename(temporary, record) != 0) code = errno;
  if (code != 0) unlink(temporary);
  return code;
}

void RemoveRecordTemporaries(const std::string& dir, const std::string& prefix) {
  DIR* folder = opendir(dir.c_str());
  if (!folder) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder))
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
  closedir(folder);
  for (const std::string& name : names) unlink((dir + "/" + name).c_str());
}

}  // namespace

std::string StateDirectory(std::string* error) {
  std::string problem;
  const std::string dir = PrivateRuntimeDir("systemextensions", &problem);
  if (error) *error = problem;
  return dir;
}

bool RunningProcess(const std::string& identifier, ProcessRecord* record, Slot slot) {
  ProcessRecord recorded;
  if (!ReadProcessFile(identifier, &recorded, slot)) return false;
  if (recorded.startTime == 0 || ProcessStartTime(recorded.pid) != recorded.startTime) return false;
  if (record) *record = recorded;
  return true;
}

bool StartExtensionProcess(const std::string& identifier, const std::string& executable,
                           const ExclusiveFileLock& lock, std::string* error, Slot slot) {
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
  // Everything the new process needs is made before forking: after the fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "PELLIX_PLATFORM_MAIN_BUNDLE=", 28) != 0) environment.push_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable;
  char* argv[] = {program.data(), nullptr};
  const std::string record = dir + "/" + ProcessFileName(identifier, slot);
  const std::string temporary = record + ".tmp." + std::to_string(getpid());
  // Temporaries of records that starts killed midway left: whoever wrote one held the
  // database's lock, which the caller holds now, so none is being written.
  RemoveRecordTemporaries(dir, ProcessFileName(identifier, slot) + ".tmp.");
  const std::string tail = " " + std::to_string(static_cast<long long>(std::time(nullptr))) + " " + executable + "\n";

  // The log, like every file of the runtime folder: never through a link, this user's alone.
  const std::string logPath = dir + "/" + identifier + ".log";
  const int logFd = OpenPrivateFile(logPath, PrivateFile::kOpenOrCreate, &problem);
  if (logFd < 0) {
    *error = "Can't open the log of " + identifier + ": " + problem;
    return false;
  }
  // The new process keeps the database's lock until its record is written, and starts with
  // default signal handling and an empty signal mask.
  const DetachedStart started = StartDetached(
      logFd,
      [&](int report) {
        RestoreDefaultSignals();
        const int recorded = RecordOwnProcess(temporary.c_str(), record.c_str(), tail);
        if (recorded != 0) {
          ReportDetachedFailure(report, kRecordFailure | recorded);
          _exit(127);
        }
        execve(argv[0], argv, envp.data());
        ReportDetachedFailure(report, errno);
        _exit(127);
      },
      lock.Fd());
  close(logFd);
  switch (started.outcome) {
    case DetachedStart::kStarted:
      return true;
    case DetachedStart::kCannotPrepare:
      *error = std::string("Can't prepare the launch: ") + std::strerror(started.error);
      return false;
    case DetachedStart::kCannotFork:
      *error = std::string("Can't start a process: ") + std::strerror(started.error);
      return false;
    case DetachedStart::kFailed:
      if (started.error & kRecordFailure)
        *error = "Can't record the process of " + identifier + " in " + record + ": " +
                 std::strerror(started.error & ~kRecordFailure);
      else
        *error = "Can't start " + executable + ": " + std::strerror(started.error);
      return false;
  }
  return false;
}

bool StopExtensionProcess(const std::string& identifier, std::string* error, Slot slot) {
  ProcessRecord record;
  if (RunningProcess(identifier, &record, slot)) {
    kill(record.pid, SIGTERM);
    if (!WaitForEnd(record, kStopGrace)) {
      kill(record.pid, SIGKILL);
      if (!WaitForEnd(record, kKillGrace)) {
        *error = "The process " + std::to_string(record.pid) + " of " + identifier + " does not end";
        return false;
      }
    }
  }
  const std::string file = IsValidIdentifier(identifier) ? ProcessFile(identifier, slot) : std::string();
  if (!file.empty()) unlink(file.c_str());
  return true;
}

bool AdoptIncomingProcess(const std::string& identifier, std::string* error) {
  const std::string incoming = IsValidIdentifier(identifier) ? ProcessFile(identifier, Slot::kIncoming) : std::string();
  if (incoming.empty() || rename(incoming.c_str(), ProcessFile(identifier).c_str()) != 0) {
    *error = "Can't record the process of " + identifier + ": " + std::strerror(incoming.empty() ? ENOENT : errno);
    return false;
  }
  return true;
}

void StopIncomingProcessesLeft(const ExclusiveFileLock& lock) {
  if (!lock.Held()) return;
  const std::string dir = StateDirectory();
  DIR* folder = dir.empty() ? nullptr : opendir(dir.c_str());
  if (!folder) return;
  const std::string suffix = kIncomingSuffix;
  std::vector<std::string> identifiers;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      identifiers.push_back(name.substr(0, name.size() - suffix.size()));
  }
  closedir(folder);
  std::string ignored;  // one that does not end is tried again by the next
  for (const std::string& identifier : identifiers) StopExtensionProcess(identifier, &ignored, Slot::kIncoming);
}

bool RecordedProcessRunsFrom(const std::string& folder) {
  const std::string dir = StateDirectory();
  DIR* listing = dir.empty() ? nullptr : opendir(dir.c_str());
  if (!listing) return false;
  std::vector<std::pair<std::string, Slot>> records;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    for (const Slot slot : {Slot::kInstalled, Slot::kIncoming}) {
      const std::string suffix = ProcessFileName("", slot);
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        records.emplace_back(name.substr(0, name.size() - suffix.size()), slot);
    }
  }
  closedir(listing);
  const std::string inside = folder + "/";
  for (const auto& [identifier, slot] : records) {
    ProcessRecord process;
    // Records of older versions name no program: such a process may run from anywhere.
    if (RunningProcess(identifier, &process, slot) &&
        (process.executable.empty() || process.executable.compare(0, inside.size(), inside) == 0))
      return true;
  }
  return false;
}

int64_t SecondsSinceLaunch(const std::string& identifier) {
  ProcessRecord record;
  if (!ReadProcessFile(identifier, &record)) return INT64_MAX;
  return static_cast<int64_t>(std::time(nullptr)) - record.launchedAt;
}

}  // namespace platform::systemextensions
