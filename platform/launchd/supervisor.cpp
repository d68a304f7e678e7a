#include "supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform_paths.h"
#include "processes.h"

namespace platform::launchd {

namespace {

// The exit status recorded when the program cannot be started at all.
constexpr int kCannotStart = 78;
constexpr double kLeastRestartSpacing = 0.1;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void LogLine(const std::string& text) {
  const std::string line = "launchd: " + text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

class Supervisor {
 public:
  Supervisor(std::string dir, JobDescription job) : dir_(std::move(dir)), job_(std::move(job)) {}

  // Closes `report` once the first status is written: a job that bootstrap has loaded
  // always has one.
  [[noreturn]] void Run(int report) {
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    settings_ = LoadSettings();
    double nextStart = job_.StartsAtLoad() ? Now() : -1;
    Record(nextStart);
    close(report);  // it runs
    for (;;) {
      if (pid_ == 0 && nextStart >= 0 && Now() >= nextStart) {
        Start();
        nextStart = -1;
        if (pid_ == 0) nextStart = AfterExit(false);  // could not start: judged as a failed run
        Record(nextStart);
      }
      double wait = pid_ == 0 && nextStart >= 0 ? std::max(0.0, nextStart - Now()) : 3600;
      siginfo_t info{};
      timespec timeout{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)};
      int signal = sigtimedwait(&handled, &info, &timeout);
      if (signal == SIGCHLD || signal < 0) {
        bool ended = false, zero = false;
        ReapChildren(&ended, &zero);
        if (ended) {
          nextStart = AfterExit(zero);
          Record(nextStart);
        }
      } else {
        Stop();
        Record(-1);
        _exit(0);
      }
    }
  }

 private:
  // When to start again after the program ended (or could not start); -1: not again.
  double AfterExit(bool exitedWithZero) {
    if (!job_.RestartsAfter(exitedWithZero)) return -1;
    // Even without a throttle, a program that cannot run is not started in a tight loop.
    return std::max(Now(), lastStart_ + std::max(settings_.throttleIntervalSeconds, kLeastRestartSpacing));
  }

  // Writes the status, with whether the program is to be started again: the end of a run
  // and that decision are seen together.
  void Record(double nextStart) {
    status_.scheduled = pid_ == 0 && nextStart >= 0;
    WriteJobStatus(dir_, job_.label, status_);
  }

  void Start() {
    lastStart_ = Now();
    ++status_.runs;
    // A program that anyone but this user and root could have changed is not run.
    std::string refusal;
    int error = 0;
    const pid_t pid = CheckTrustedPath(job_.programArguments[0], &refusal) ? Spawn(&error) : 0;
    if (pid <= 0) {
      LogLine("can't start " + job_.programArguments[0] + ": " + (refusal.empty() ? std::strerror(error) : refusal));
      status_.exited = true;
      status_.lastExit = kCannotStart;
      status_.pid = 0;
    } else {
      pid_ = pid;
      status_.pid = pid;
    }
  }

  // Starts the program in a process group of its own, with default signal handling and an
  // empty signal mask. However the supervisor ends, SIGKILL ends the program with it, so
  // that it never runs on unsupervised (what it started itself is left to EndJobRemains).
  // The program's process id, or 0 with the errno of the failure in *error.
  pid_t Spawn(int* error) {
    std::vector<char*> argv;
    for (auto& argument : job_.programArguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      *error = errno;
      return 0;
    }
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A supervisor that ended before the line above sends no signal any more.
      if (getppid() != supervisor) _exit(kCannotStart);
      RestoreDefaultSignals();
      execv(argv[0], argv.data());
      const int failure = errno;
      (void)!write(report[1], &failure, sizeof failure);
      _exit(kCannotStart);
    }
    *error = errno;
    close(report[1]);
    if (pid < 0) {
      close(report[0]);
      return 0;
    }
    setpgid(pid, pid);  // here as well, so the group exists before anyone signals it
    // The pipe ends when the program runs (it closes on exec) or the child has failed.
    int failure = 0;
    ssize_t n = 0;
    while ((n = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n != static_cast<ssize_t>(sizeof failure)) return pid;
    waitpid(pid, nullptr, 0);
    *error = failure;
    return 0;
  }

  // Reaps every ended child. When the program is among them, its process group is told
  // to end while the program is still unreaped (so the group's id cannot be anyone
  // else's), and *ended says so.
  void ReapChildren(bool* ended, bool* zero) {
    for (;;) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      const pid_t child = info.si_pid;
      if (child == pid_) {
        kill(-pid_, SIGTERM);  // what the program left behind in its group
        *ended = true;
        *zero = info.si_code == CLD_EXITED && info.si_status == 0;
        status_.exited = true;
        status_.lastExit = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
        status_.pid = 0;
        pid_ = 0;
      }
      int raw = 0;
      waitpid(child, &raw, 0);
    }
  }

  // Ends the program and its group: SIGTERM, then SIGKILL once the exit timeout is over.
  void Stop() {
    if (pid_ == 0) return;
    kill(-pid_, SIGTERM);
    const double deadline = Now() + settings_.exitTimeoutSeconds;
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
      const double left = deadline - Now();
      if (left <= 0) {
        kill(-pid_, SIGKILL);
        break;
      }
      timespec timeout{0, static_cast<long>(std::min(left, 0.1) * 1e9)};
      sigtimedwait(&children, &info, &timeout);
    }
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    status_.exited = true;
    status_.lastExit = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    status_.pid = 0;
    pid_ = 0;
  }

  const std::string dir_;
  JobDescription job_;
  Settings settings_;
  JobStatus status_;
  pid_t pid_ = 0;
  double lastStart_ = -1e9;
};

}  // namespace

bool StartSupervisor(const std::string& domainDir, const JobDescription& job, JobRecord* record, std::string* error) {
  std::string problem;
  int logFd = OpenPrivateFile(domainDir + "/" + job.label + ".log", PrivateFile::kOpenOrCreate, &problem);
  if (logFd < 0) {
    *error = "can't open the job's log: " + problem;
    return false;
  }
  // The caller is single-threaded: the supervisor may go on with ordinary code.
  const DetachedStart started = StartDetached(logFd, [&](int report) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_NAME, "launchd");
    unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
    Supervisor(domainDir, job).Run(report);
  });
  close(logFd);
  switch (started.outcome) {
    case DetachedStart::kStarted:
      break;
    case DetachedStart::kCannotPrepare:
      *error = std::string("can't prepare the job: ") + std::strerror(started.error);
      return false;
    case DetachedStart::kCannotFork:
      *error = std::string("can't start a process: ") + std::strerror(started.error);
      return false;
    case DetachedStart::kFailed:
      *error = "can't start the job's supervisor";
      return false;
  }
  record->supervisor = started.pid;
  record->supervisorStart = ProcessStartTime(started.pid);
  record->session = getsid(started.pid);
  record->propertyListPath = job.propertyListPath;
  record->program = job.programArguments[0];
  return true;
}

void StopSupervisor(const JobRecord& record, const Settings& settings) {
  if (!SupervisorRunning(record)) return;
  kill(record.supervisor, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>((settings.exitTimeoutSeconds + 5) * 1000));
  while (SupervisorRunning(record)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(record.supervisor, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform::launchd
