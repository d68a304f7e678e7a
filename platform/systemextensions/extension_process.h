// The processes of installed extensions: started detached from whoever asked (a session
// of their own, output to a log file), found again through a process file in the runtime
// folder that names the process by id and start time (so a reused id is never taken for
// it) and the program it runs, and stopped with SIGTERM.
//
// The process file is written by the new process itself, before it executes the
// extension's program, while it still holds the database's lock its starter held: so
// whatever runs as an extension is recorded before it runs, also when the starter is
// killed right after the start, and nobody can look for it in between.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "file_lock.h"

namespace platform::systemextensions {

struct ProcessRecord {
  pid_t pid = 0;
  uint64_t startTime = 0;   // the process's start time in clock ticks since boot
  int64_t launchedAt = 0;   // wall-clock seconds of the launch
  std::string executable;   // the program it runs (empty in records of older versions)
};

// "<runtime>/systemextensions", made private to the user like every folder of the runtime
// folder (PrivateRuntimeDir); empty, with the reason in *error, when it is not this
// user's alone.
std::string StateDirectory(std::string* error = nullptr);

// Which of an identifier's records: the installed extension's process, or that of a new
// version a replacement starts beside it ("<identifier>.pid.incoming") until the new one
// is up; then the new one's record takes the place of the other (AdoptIncomingProcess).
enum class Slot { kInstalled, kIncoming };

// The extension's recorded process, when it is still that process and running.
bool RunningProcess(const std::string& identifier, ProcessRecord* record, Slot slot = Slot::kInstalled);
// Launches the extension's executable detached (a new session, standard input from
// /dev/null, standard output and error appended to "<identifier>.log" in the state folder,
// no other descriptor of the caller, the caller's environment without its main-bundle
// setting) and records its process as said above; waits only until the program has been
// executed (or failed to). The caller holds the database's lock (`lock`). An executable
// that others could have changed is refused (platform::CheckTrustedPath), and so is a log
// that is not a file of this user's alone (platform::OpenPrivateFile: never through a link).
bool StartExtensionProcess(const std::string& identifier, const std::string& executable,
                           const ExclusiveFileLock& lock, std::string* error, Slot slot = Slot::kInstalled);
// Sends SIGTERM to the extension's process and waits for its end (SIGKILL after a grace
// time), then forgets the record. False, with the reason, when the process did not end:
// its record is kept.
bool StopExtensionProcess(const std::string& identifier, std::string* error, Slot slot = Slot::kInstalled);
// The incoming process's record becomes the installed one's (whose process has ended).
bool AdoptIncomingProcess(const std::string& identifier, std::string* error);
// Stops the incoming processes whose starter is gone (it held the database's lock, which
// the caller holds now) and forgets them: a replacement that did not complete.
void StopIncomingProcessesLeft(const ExclusiveFileLock& lock);
// Whether a recorded process that still runs runs a program inside `folder`.
bool RecordedProcessRunsFrom(const std::string& folder);
// Seconds since the recorded launch (a large value when there is none).
int64_t SecondsSinceLaunch(const std::string& identifier);

}  // namespace platform::systemextensions
