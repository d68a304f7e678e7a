// The process that runs one loaded job, as launchd does: it starts the program in a
// process group of its own (standard input from /dev/null, output and error appended to
// the job's log), starts it again after an exit as KeepAlive asks (never sooner than the
// throttle interval, and never sooner than 0.1 s, after the last start), ends what is left of the program's process
// group when the program has ended, and on SIGTERM stops the program (SIGTERM to its
// group, SIGKILL after the exit timeout) and ends. The program never outlives its
// supervisor: killed in any way, the supervisor takes it along (SIGKILL), and what the
// program started itself stays in the supervisor's session for EndJobRemains. A program
// that others could have changed (platform::CheckTrustedPath) is not started.
#pragma once

#include <string>

#include "launchd_jobs.h"

namespace platform::launchd {

// Starts the supervisor detached from the caller (a session of its own, none of the
// caller's descriptors, the caller's environment without its main-bundle setting) and
// waits only until it runs. Its record goes to *record.
bool StartSupervisor(const std::string& domainDir, const JobDescription& job, JobRecord* record, std::string* error);

// Asks the supervisor to stop the job and waits until it has ended (SIGKILL when it
// outlives the exit timeout by far).
void StopSupervisor(const JobRecord& record, const Settings& settings);

}  // namespace platform::launchd
