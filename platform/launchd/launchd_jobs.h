// launchd's jobs in a user's GUI domain: a job is described by a property list (its
// label, program arguments, RunAtLoad, KeepAlive, Disabled) and, once loaded, run by a
// supervisor process of its own that starts the program, starts it again as KeepAlive
// asks, and stops it when the job is booted out.
//
// State lives in the runtime folder, private to the user:
//   launchd/settings.json                 "throttleIntervalSeconds" (default 10): the least
//                                         time between two starts of a job;
//                                         "exitTimeoutSeconds" (default 20): how long a
//                                         stopping job has after SIGTERM before SIGKILL
//   launchd/gui-<uid>/<label>.job         the loaded job: its supervisor (process, start
//                                         time and session) and property list
//   launchd/gui-<uid>/<label>.status      the program's process id, runs, last exit
//   launchd/gui-<uid>/<label>.log         what the program writes (launchd would drop it)
//   launchd/gui-<uid>/.lock               held while a job is loaded or booted out
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file_lock.h"

namespace platform::launchd {

struct JobDescription {
  std::string label;
  std::vector<std::string> programArguments;  // the program first
  bool runAtLoad = false;
  enum class KeepAlive { kNever, kAlways, kAfterFailure, kAfterSuccess } keepAlive = KeepAlive::kNever;
  bool disabled = false;
  std::string propertyListPath;  // as given to bootstrap

  // Whether launchd starts the job when it is loaded: RunAtLoad, or a KeepAlive that
  // needs a first run to judge its exit.
  bool StartsAtLoad() const { return runAtLoad || keepAlive != KeepAlive::kNever; }
  // Whether an exit with that status (or a signal) is followed by another start.
  bool RestartsAfter(bool exitedWithZero) const;
};

// Reads and checks a job's property list (foundation::ReadPropertyListFile: a regular
// file of at most 8 MiB, links followed). False with the reason, without the path (a
// file that cannot be read or is refused, not a property list or one beyond the
// limits of property lists, no dictionary, a missing or malformed key).
bool ReadJobDescription(const std::string& path, JobDescription* job, std::string* error);

// Labels name files: letters, digits, ".", "-" and "_", not starting with a dot.
bool IsValidLabel(const std::string& label);

struct Settings {
  double throttleIntervalSeconds = 10;
  double exitTimeoutSeconds = 20;
};
Settings LoadSettings();

// The domain "gui/<uid>" of a target text ("gui/501" or "gui/501/<label>"); false when it
// is none. The label part, when present, goes to *label.
bool ParseTarget(const std::string& target, uid_t* uid, std::string* label);

// The folder of this user's GUI domain, made private; empty with the reason otherwise.
std::string DomainDirectory(std::string* error);

// What the supervisor of a loaded job records.
struct JobRecord {
  pid_t supervisor = 0;
  uint64_t supervisorStart = 0;
  // The supervisor's session, which the job's processes share: what is left of them when
  // the supervisor was killed is found by it (0 when unknown).
  pid_t session = 0;
  std::string propertyListPath;
  std::string program;
};

struct JobStatus {
  pid_t pid = 0;          // the running program, 0 when none
  int64_t runs = 0;       // starts so far
  bool exited = false;    // whether it ever ended
  int lastExit = 0;       // its exit status, or minus the signal's number
  // Whether the program, not running, will be started again (KeepAlive). Written together
  // with its end, so that a reader who sees a job not running and not scheduled knows
  // the supervisor has decided not to start it again.
  bool scheduled = false;
};

bool ReadJobRecord(const std::string& dir, const std::string& label, JobRecord* record);
bool WriteJobRecord(const std::string& dir, const std::string& label, const JobRecord& record, std::string* error);
bool ReadJobStatus(const std::string& dir, const std::string& label, JobStatus* status);
bool WriteJobStatus(const std::string& dir, const std::string& label, const JobStatus& status);
// The loaded jobs' labels, sorted.
std::vector<std::string> LoadedLabels(const std::string& dir);
// True while the recorded supervisor runs.
bool SupervisorRunning(const JobRecord& record);
// Ends what is still running of a job whose supervisor has ended (killed, say): the job's
// program ends with its supervisor, but what the program started may be left in the
// supervisor's session. SIGTERM, then SIGKILL after the exit timeout. True when anything
// was left.
bool EndJobRemains(const JobRecord& record, const Settings& settings);

// Holds the domain's lock while it lives.
class DomainLock : public ExclusiveFileLock {
 public:
  explicit DomainLock(const std::string& dir);
};

}  // namespace platform::launchd
