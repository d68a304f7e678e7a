/*
 * Reads job property lists into JobDescription and keeps each loaded job's state as two small text
 * files in the domain folder. <label>.job holds the supervisor's pid, its start time and its
 * session, then the property-list path and the program. <label>.status holds the pid, the run
 * count, the exited flag, the last exit and the scheduled flag. A supervisor counts as running
 * only while its pid still has the recorded start time, so a reused pid is not mistaken for it.
 * EndJobRemains acts only when the supervisor is gone. DomainLock takes the folder's .lock file
 * for callers that change the folder.
 */
#include "launchd_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "file_io.h"
#include "foundation.h"
#include "platform_paths.h"
#include "processes.h"
#include "stand_in_settings.h"

namespace platform::launchd {

namespace foundation = platform::foundation;

namespace {

// Null when the key is absent; the pointer is valid only as long as dict is.
const foundation::PlistValue* Item(const foundation::PlistDictionary& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

// A key that must be a boolean when present.
bool OptionalBool(const foundation::PlistDictionary& dict, const char* key, bool* out, std::string* error) {
  const foundation::PlistValue* value = Item(dict, key);
  // An absent key leaves *out at its default and is no error.
  if (!value) return true;
  const bool* flag = std::get_if<bool>(&value->value);
  if (!flag) {
    *error = std::string("the value of \"") + key + "\" is not a boolean";
    return false;
  }
  *out = *flag;
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  pellix::FileError failure;
  // Mode 0600 keeps the record files to their owner. error may be null, and WriteJobStatus passes
  // null.
  if (pellix::ReplaceFile(path, text, 0600, &failure)) return true;
  if (error) *error = failure.message;
  return false;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  // Keeps reading while full chunks arrive, and once more for the short last chunk that hits end
  // of file; a file that cannot be opened gives empty text.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // At most 65536 + 4096 bytes are kept, since the check comes after a whole chunk is appended.
    if (text.size() > 65536) break;  // a record is a few lines
  }
  return text;
}

}  // namespace

// kAlways restarts after any exit, kAfterFailure only after a non-zero one, kAfterSuccess only
// after zero, and kNever not at all.
bool JobDescription::RestartsAfter(bool exitedWithZero) const {
  switch (keepAlive) {
    case KeepAlive::kAlways:
      return true;
    case KeepAlive::kAfterFailure:
      return !exitedWithZero;
    case KeepAlive::kAfterSuccess:
      return exitedWithZero;
    case KeepAlive::kNever:
      break;
  }
  return false;
}

bool IsValidLabel(const std::string& label) {
  // Capped at 200 characters and barred from starting with '.', so ".", ".." and ".lock" are not
  // labels. With no '/' allowed, dir + "/" + label stays inside dir.
  if (label.empty() || label.size() > 200 || label[0] == '.') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool ReadJobDescription(const std::string& path, JobDescription* job, std::string* error) {
  foundation::PlistValue root;
  pellix::FileError failure;
  if (!foundation::ReadPropertyListFile(path, &root, &failure)) {
    *error = failure.reason;
    return false;
  }
  const foundation::PlistDictionary* dict = root.AsDictionary();
  if (!dict) {
    *error = "the property list is not a dictionary";
    return false;
  }
  JobDescription parsed;
  // The path is kept as given; launchctl's Bootstrap replaces it with the resolved path when
  // realpath succeeds.
  parsed.propertyListPath = path;
  const foundation::PlistValue* label = Item(*dict, "Label");
  if (!label || !label->AsString() || !IsValidLabel(*label->AsString())) {
    *error = "no \"Label\" that names a job (letters, digits, \".\", \"-\" and \"_\")";
    return false;
  }
  parsed.label = *label->AsString();

  // ProgramArguments is optional on its own; a null array pointer counts as not an array.
  if (const foundation::PlistValue* arguments = Item(*dict, "ProgramArguments")) {
    const auto* array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&arguments->value);
    if (!array || !*array) {
      *error = "the value of \"ProgramArguments\" is not an array";
      return false;
    }
    for (const auto& item : **array) {
      if (!item.AsString()) {
        *error = "an entry of \"ProgramArguments\" is not a string";
        return false;
      }
      parsed.programArguments.push_back(*item.AsString());
    }
  }
  if (const foundation::PlistValue* program = Item(*dict, "Program")) {
    if (!program->AsString()) {
      *error = "the value of \"Program\" is not a string";
      return false;
    }
    // Program replaces the first argument or becomes the only one: Program /bin/x with
    // ProgramArguments [a, b] gives [/bin/x, b].
    if (parsed.programArguments.empty()) parsed.programArguments.push_back(*program->AsString());
    else parsed.programArguments[0] = *program->AsString();
  }
  // Checked after both keys are merged, so either key alone may supply the absolute path.
  if (parsed.programArguments.empty() || parsed.programArguments[0].empty() || parsed.programArguments[0][0] != '/') {
    *error = "no program: \"ProgramArguments\" must start with an absolute path";
    return false;
  }

  // The first bad key sets error and returns; parsed is dropped, so *job stays untouched.
  if (!OptionalBool(*dict, "RunAtLoad", &parsed.runAtLoad, error) ||
      !OptionalBool(*dict, "Disabled", &parsed.disabled, error))
    return false;
  if (const foundation::PlistValue* keepAlive = Item(*dict, "KeepAlive")) {
    if (const bool* flag = std::get_if<bool>(&keepAlive->value)) {
      // true means restart always, false never.
      parsed.keepAlive = *flag ? JobDescription::KeepAlive::kAlways : JobDescription::KeepAlive::kNever;
    } else if (const foundation::PlistDictionary* conditions = keepAlive->AsDictionary()) {
      // SuccessfulExit true restarts after a zero exit, false after a non-zero one; an empty
      // dictionary leaves keepAlive as JobDescription initialises it.
      for (const auto& [key, value] : *conditions) {
        const bool* flag = std::get_if<bool>(&value.value);
        if (key != "SuccessfulExit" || !flag) {
          *error = "\"KeepAlive\" may only hold the boolean \"SuccessfulExit\" here";
          return false;
        }
        parsed.keepAlive = *flag ? JobDescription::KeepAlive::kAfterSuccess : JobDescription::KeepAlive::kAfterFailure;
      }
    } else {
      *error = "the value of \"KeepAlive\" is neither a boolean nor a dictionary";
      return false;
    }
  }
  *job = std::move(parsed);
  return true;
}

Settings LoadSettings() {
  Settings settings;
  std::string ignored;
  const std::string dir = PrivateRuntimeDir("launchd", &ignored);
  // Without a runtime folder the defaults in Settings are used.
  if (dir.empty()) return settings;
  const nlohmann::json json = ReadSettingsFile(dir + "/settings.json", "launchd");
  auto seconds = [&](const char* key, double* out) {
    auto it = json.find(key);
    // A value that is not a number, or lies outside 0..3600 seconds, keeps its default: 7200 is
    // ignored and 0 is taken.
    if (it != json.end() && it->is_number() && it->get<double>() >= 0 && it->get<double>() <= 3600) *out = it->get<double>();
  };
  seconds("throttleIntervalSeconds", &settings.throttleIntervalSeconds);
  seconds("exitTimeoutSeconds", &settings.exitTimeoutSeconds);
  return settings;
}

bool ParseTarget(const std::string& target, uid_t* uid, std::string* label) {
  // Targets have the form gui/<uid> or gui/<uid>/<label>.
  if (target.rfind("gui/", 0) != 0) return false;
  const size_t slash = target.find('/', 4);
  const std::string number = target.substr(4, slash == std::string::npos ? std::string::npos : slash - 4);
  // One to ten decimal digits only, so "gui/" and "gui//x" are refused and strtoul sees no sign or
  // spaces.
  if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos) return false;
  *uid = static_cast<uid_t>(std::strtoul(number.c_str(), nullptr, 10));
  label->clear();
  if (slash != std::string::npos) {
    *label = target.substr(slash + 1);
    // A trailing slash with no label is refused; the label's characters are checked later, by
    // IsValidLabel in ReadJobRecord and BootoutLabel.
    if (label->empty()) return false;
  }
  return true;
}

std::string DomainDirectory(std::string* error) {
  // Each effective user gets its own folder: uid 501 gives launchd/gui-501.
  return PrivateRuntimeDir("launchd/gui-" + std::to_string(geteuid()), error);
}

bool ReadJobRecord(const std::string& dir, const std::string& label, JobRecord* record) {
  if (!IsValidLabel(label)) return false;
  std::istringstream in(ReadSmallFile(dir + "/" + label + ".job"));
  std::string first;
  std::getline(in, first);
  std::istringstream numbers(first);
  long long pid = 0, session = 0;
  unsigned long long start = 0;
  JobRecord read;
  // A missing file, or a pid of 0 or 1, gives no record, so init is never taken for a supervisor.
  if (!(numbers >> pid >> start) || pid <= 1) return false;
  // A first line with only two numbers still reads, with session 0 standing for no session.
  if (!(numbers >> session) || session <= 1) session = 0;  // a record without its session
  // The next lines are the property-list path and the program; missing lines stay empty.
  std::getline(in, read.propertyListPath);
  std::getline(in, read.program);
  read.supervisor = static_cast<pid_t>(pid);
  read.supervisorStart = start;
  read.session = static_cast<pid_t>(session);
  *record = read;
  return true;
}

bool WriteJobRecord(const std::string& dir, const std::string& label, const JobRecord& record, std::string* error) {
  // Paths are kept one per line: a line feed in one is written as a space (the record
  // is only shown; the job itself was read from the property list).
  auto line = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  // The first line reads like "4321 987654 4321": supervisor pid, its start time, then its
  // session.
  return WriteFileAtomically(dir + "/" + label + ".job",
                             std::to_string(record.supervisor) + " " + std::to_string(record.supervisorStart) + " " +
                                 std::to_string(record.session) + "\n" +
                                 line(record.propertyListPath) + "\n" + line(record.program) + "\n",
                             error);
}

bool ReadJobStatus(const std::string& dir, const std::string& label, JobStatus* status) {
  if (!IsValidLabel(label)) return false;
  std::istringstream in(ReadSmallFile(dir + "/" + label + ".status"));
  long long pid = 0, runs = 0;
  int exited = 0, last = 0, scheduled = 0;
  // The fifth field, scheduled, is optional and reads as false when absent.
  if (!(in >> pid >> runs >> exited >> last)) return false;
  in >> scheduled;
  *status = JobStatus{static_cast<pid_t>(pid), runs, exited != 0, last, scheduled != 0};
  return true;
}

bool WriteJobStatus(const std::string& dir, const std::string& label, const JobStatus& status) {
  // A failed write is not reported, since the error pointer is null.
  return WriteFileAtomically(dir + "/" + label + ".status",
                             std::to_string(status.pid) + " " + std::to_string(status.runs) + " " +
                                 (status.exited ? "1" : "0") + " " + std::to_string(status.lastExit) + " " +
                                 (status.scheduled ? "1" : "0") + "\n",
                             nullptr);
}

std::vector<std::string> LoadedLabels(const std::string& dir) {
  std::vector<std::string> labels;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Names of four characters or fewer, such as ".job" itself, and names whose stem is not a
      // valid label are skipped.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".job") == 0 && IsValidLabel(name.substr(0, name.size() - 4)))
        labels.push_back(name.substr(0, name.size() - 4));
    }
    closedir(d);
  }
  // Sorted, so listings come out in a stable order whatever readdir returns.
  std::sort(labels.begin(), labels.end());
  return labels;
}

bool SupervisorRunning(const JobRecord& record) {
  // A start time of 0 never counts as running; otherwise the pid must still belong to the process
  // started at the recorded time.
  return record.supervisorStart != 0 && ProcessStartTime(record.supervisor) == record.supervisorStart;
}

bool EndJobRemains(const JobRecord& record, const Settings& settings) {
  // The session is ended only when the supervisor is gone, with exitTimeoutSeconds passed on; the
  // result is what EndLeaderlessSession reports.
  return !SupervisorRunning(record) && EndLeaderlessSession(record.session, settings.exitTimeoutSeconds);
}

// Opens or creates .lock in the folder and hands it to ExclusiveFileLock; callers check Held
// before they change anything.
DomainLock::DomainLock(const std::string& dir)
    : ExclusiveFileLock(OpenPrivateFile(dir + "/.lock", PrivateFile::kOpenOrCreate, nullptr)) {}

}  // namespace platform::launchd
