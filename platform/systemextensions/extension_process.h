// The processes of installed extensions: started detached from whoever asked (a session
// of their own, output to a log file), found again through a process file in the runtime
// folder that names the process by id and start time (so a reused id is never taken for
// it), and stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform::systemextensions {

struct ProcessRecord {
  pid_t pid = 0;
  uint64_t startTime = 0;   // the process's start time in clock ticks since boot
  int64_t launchedAt = 0;   // wall-clock seconds of the launch
};

// "<runtime>/systemextensions", made private to the user like every folder of the runtime
// folder (PrivateRuntimeDir); empty, with the reason in *error, when it is not this
// user's alone.
std::string StateDirectory(std::string* error = nullptr);

// Starts the executable detached: a new session, standard input from /dev/null, standard
// output and error appended to the log, no other descriptor of the caller, the caller's
// environment without its main-bundle setting. Waits only until the program has been
// executed (or failed to).
bool LaunchDetached(const std::string& executable, const std::string& logPath, ProcessRecord* record,
                    std::string* error);

// The extension's recorded process, when it is still that process and running.
bool RunningProcess(const std::string& identifier, ProcessRecord* record);
// Launches the extension's executable and records its process. An executable that others
// could have changed is refused (platform::CheckTrustedPath).
bool StartExtensionProcess(const std::string& identifier, const std::string& executable, std::string* error);
// Sends SIGTERM to the extension's process and waits for its end (SIGKILL after a grace
// time); forgets the record.
void StopExtensionProcess(const std::string& identifier);
// Seconds since the recorded launch (a large value when there is none).
int64_t SecondsSinceLaunch(const std::string& identifier);

}  // namespace platform::systemextensions
