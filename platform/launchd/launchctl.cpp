// launchctl: loads and unloads jobs in the user's GUI domain and shows them.
//
//   launchctl bootstrap gui/<uid> <plist>...    load the jobs and start them as they ask
//   launchctl bootout gui/<uid> <plist>...      stop the jobs named by the lists and forget them
//   launchctl bootout gui/<uid>/<label>         the same, by label
//   launchctl list                              PID, last exit status and label of every job
//   launchctl print gui/<uid>/<label>           one job in detail
//
// Only the caller's own domain can be changed, and only with property lists and programs
// that nobody but the user and root could have changed. A job whose supervisor was killed
// is no longer loaded; what is left running of it is ended by the next bootstrap or
// bootout of its label. Exit status 0 when everything asked was done; otherwise the status
// of the last failure (see the kStatus constants).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launchd_jobs.h"
#include "platform_paths.h"
#include "supervisor.h"

namespace launchd = platform::launchd;

namespace {

constexpr int kStatusNotPermitted = 1;  // another user's domain, or files others could change
constexpr int kStatusNoFile = 2;        // the property list cannot be read
constexpr int kStatusNoSuchJob = 3;     // bootout or print of a job that is not loaded
constexpr int kStatusLoaded = 17;       // bootstrap of a label that is loaded already
constexpr int kStatusInvalid = 22;      // not a job's property list
constexpr int kStatusUsage = 64;
constexpr int kStatusSystem = 71;       // the domain's folder or a process could not be had
constexpr int kStatusDisabled = 119;    // the property list says "Disabled"

int Usage() {
  std::fprintf(stderr,
               "Usage: launchctl <subcommand> ...\n"
               "  bootstrap gui/<uid> <plist>...   load and start jobs\n"
               "  bootout gui/<uid> <plist>...     stop and unload jobs\n"
               "  bootout gui/<uid>/<label>        stop and unload a job by label\n"
               "  list                             the loaded jobs\n"
               "  print gui/<uid>/<label>          a job in detail\n");
  return kStatusUsage;
}

int Fail(const char* verb, const std::string& what, const std::string& why, int status) {
  std::fprintf(stderr, "%s failed: %s: %s\n", verb, what.c_str(), why.c_str());
  return status;
}

// The domain folder when the target is the caller's own GUI domain.
int OpenDomain(const char* verb, const std::string& target, std::string* label, std::string* dir) {
  uid_t uid = 0;
  if (!launchd::ParseTarget(target, &uid, label)) return Fail(verb, target, "not a domain or service target", kStatusUsage);
  if (uid != geteuid()) return Fail(verb, target, "not this user's domain", kStatusNotPermitted);
  std::string error;
  *dir = launchd::DomainDirectory(&error);
  if (dir->empty()) return Fail(verb, target, error, kStatusSystem);
  return 0;
}

void Forget(const std::string& dir, const std::string& label) {
  unlink((dir + "/" + label + ".job").c_str());
  unlink((dir + "/" + label + ".status").c_str());
}

int Bootstrap(const std::string& dir, const std::string& plist) {
  launchd::JobDescription job;
  std::string error;
  if (access(plist.c_str(), F_OK) != 0) return Fail("Bootstrap", plist, "No such file or directory", kStatusNoFile);
  // A job's property list and its program must be for nobody but this user and root to
  // change: the job runs as this user.
  if (!platform::CheckTrustedPath(plist, &error)) return Fail("Bootstrap", plist, error, kStatusNotPermitted);
  if (!launchd::ReadJobDescription(plist, &job, &error)) return Fail("Bootstrap", plist, error, kStatusInvalid);
  if (!platform::CheckTrustedPath(job.programArguments[0], &error))
    return Fail("Bootstrap", job.label, error, kStatusNotPermitted);
  if (char* absolute = realpath(plist.c_str(), nullptr)) {
    job.propertyListPath = absolute;
    free(absolute);
  }
  if (job.disabled) return Fail("Bootstrap", job.label, "service is disabled", kStatusDisabled);
  launchd::DomainLock lock(dir);
  if (!lock.Held()) return Fail("Bootstrap", job.label, "the domain is busy or unusable", kStatusSystem);
  launchd::JobRecord record;
  if (launchd::ReadJobRecord(dir, job.label, &record)) {
    if (launchd::SupervisorRunning(record)) return Fail("Bootstrap", job.label, "service already loaded", kStatusLoaded);
    // Left behind by a supervisor that was killed: whatever of the job still runs ends
    // before it is loaded again, so that one label never runs twice.
    launchd::EndJobRemains(record, launchd::LoadSettings());
    Forget(dir, job.label);
  }
  if (!launchd::StartSupervisor(dir, job, &record, &error)) return Fail("Bootstrap", job.label, error, kStatusSystem);
  if (!launchd::WriteJobRecord(dir, job.label, record, &error)) {
    launchd::StopSupervisor(record, launchd::LoadSettings());
    return Fail("Bootstrap", job.label, error, kStatusSystem);
  }
  return 0;
}

int BootoutLabel(const std::string& dir, const std::string& label) {
  launchd::DomainLock lock(dir);
  if (!lock.Held()) return Fail("Boot-out", label, "the domain is busy or unusable", kStatusSystem);
  launchd::JobRecord record;
  if (!launchd::IsValidLabel(label) || !launchd::ReadJobRecord(dir, label, &record))
    return Fail("Boot-out", label, "no such service", kStatusNoSuchJob);
  const launchd::Settings settings = launchd::LoadSettings();
  const bool running = launchd::SupervisorRunning(record);
  if (running) launchd::StopSupervisor(record, settings);
  // Also what a killed supervisor left running of the job: that was still there to stop.
  const bool remains = launchd::EndJobRemains(record, settings);
  Forget(dir, label);
  return running || remains ? 0 : Fail("Boot-out", label, "no such service", kStatusNoSuchJob);
}

int Bootout(const std::string& dir, const std::string& plist) {
  launchd::JobDescription job;
  std::string error;
  if (access(plist.c_str(), F_OK) != 0) return Fail("Boot-out", plist, "No such file or directory", kStatusNoFile);
  if (!launchd::ReadJobDescription(plist, &job, &error)) return Fail("Boot-out", plist, error, kStatusInvalid);
  return BootoutLabel(dir, job.label);
}

std::string LastExit(const launchd::JobStatus& status) {
  if (!status.exited) return "(never exited)";
  if (status.lastExit < 0) return "(signal " + std::to_string(-status.lastExit) + ")";
  return std::to_string(status.lastExit);
}

int List() {
  std::string error;
  const std::string dir = launchd::DomainDirectory(&error);
  if (dir.empty()) return Fail("List", "gui/" + std::to_string(geteuid()), error, kStatusSystem);
  std::printf("PID\tStatus\tLabel\n");
  for (const std::string& label : launchd::LoadedLabels(dir)) {
    launchd::JobRecord record;
    if (!launchd::ReadJobRecord(dir, label, &record) || !launchd::SupervisorRunning(record)) continue;
    launchd::JobStatus status;
    launchd::ReadJobStatus(dir, label, &status);
    std::printf("%s\t%d\t%s\n", status.pid > 0 ? std::to_string(status.pid).c_str() : "-",
                status.exited ? status.lastExit : 0, label.c_str());
  }
  return 0;
}

int Print(const std::string& dir, const std::string& target, const std::string& label) {
  launchd::JobRecord record;
  if (label.empty() || !launchd::ReadJobRecord(dir, label, &record) || !launchd::SupervisorRunning(record))
    return Fail("Print", target, "no such service", kStatusNoSuchJob);
  launchd::JobStatus status;
  launchd::ReadJobStatus(dir, label, &status);
  std::printf("%s = {\n", target.c_str());
  std::printf("\tpath = %s\n", record.propertyListPath.c_str());
  std::printf("\tprogram = %s\n", record.program.c_str());
  std::printf("\tstate = %s\n", status.pid > 0 ? "running" : status.scheduled ? "spawn scheduled" : "not running");
  if (status.pid > 0) std::printf("\tpid = %d\n", static_cast<int>(status.pid));
  std::printf("\truns = %lld\n", static_cast<long long>(status.runs));
  std::printf("\tlast exit code = %s\n", LastExit(status).c_str());
  std::printf("\tlog = %s/%s.log\n", dir.c_str(), label.c_str());
  std::printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  if (command == "list" && args.size() == 1) return List();
  if ((command == "bootstrap" || command == "bootout" || command == "print") && args.size() >= 2) {
    std::string label, dir;
    const char* verb = command == "bootstrap" ? "Bootstrap" : command == "bootout" ? "Boot-out" : "Print";
    if (int status = OpenDomain(verb, args[1], &label, &dir)) return status;
    if (command == "print") return args.size() == 2 ? Print(dir, args[1], label) : Usage();
    if (!label.empty()) return command == "bootout" && args.size() == 2 ? BootoutLabel(dir, label) : Usage();
    if (args.size() < 3) return Usage();
    int status = 0;
    for (size_t i = 2; i < args.size(); ++i)
      if (int failed = command == "bootstrap" ? Bootstrap(dir, args[i]) : Bootout(dir, args[i])) status = failed;
    return status;
  }
  return Usage();
}
