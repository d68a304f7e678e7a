// Processes: a process named by its start time, gone once it is only a zombie; spawned
// programs with default signal handling and an empty mask; detached processes: what the started program gets (session, standard streams, the log, the
// working folder, none of the caller's descriptors) and how a failed start is told apart
// from a started one.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "processes.h"
#include "../lib/test_files.h"

namespace {

using pellix_test::ReadFile;
using pellix_test::TempDir;
using pellix_test::WriteFile;

// The file's text once it holds `marker`; after a generous wait without it, a failure
// that says so and what the file holds.
std::string ReadOnceItHolds(const std::string& path, const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text = ReadFile(path);
  while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadFile(path);
  }
  if (text.find(marker) == std::string::npos) ADD_FAILURE() << path << " still lacks \"" << marker << "\" after 30 s";
  return text;
}

TEST(ProcessStartTime, NamesALiveProcessOnly) {
  const uint64_t self = platform::ProcessStartTime(getpid());
  EXPECT_GT(self, 0u);
  EXPECT_EQ(platform::ProcessStartTime(getpid()), self);
  EXPECT_EQ(platform::ProcessStartTime(0), 0u);
  EXPECT_EQ(platform::ProcessStartTime(-1), 0u);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(platform::ProcessStartTime(child), 0u) << "ended, not yet reaped";
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  EXPECT_EQ(platform::ProcessStartTime(child), 0u) << "gone";
}

// A forked child reads its own start time (async-signal-safe) as others read it, also with
// a name that looks like the fields after it.
TEST(ProcessStartTime, AChildReadsItsOwnAsOthersReadIt) {
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    prctl(PR_SET_NAME, "a) Z 1 2 3 4 5");
    const uint64_t own = platform::OwnStartTime();
    (void)!write(report[1], &own, sizeof own);
    char wait;
    (void)!read(go[0], &wait, 1);  // until the parent has looked
    _exit(0);
  }
  uint64_t own = 0;
  EXPECT_EQ(read(report[0], &own, sizeof own), static_cast<ssize_t>(sizeof own));
  EXPECT_GT(own, 0u);
  EXPECT_EQ(platform::ProcessStartTime(child), own);
  EXPECT_NE(ReadFile("/proc/" + std::to_string(child) + "/stat").find("(a) Z 1 2 3 4 5)"), std::string::npos);
  close(go[1]);  // the child goes on (its read ends)
  int raw = 0;
  EXPECT_EQ(waitpid(child, &raw, 0), child);
  for (int fd : {report[0], report[1], go[0]}) close(fd);
  EXPECT_EQ(platform::OwnStartTime(), platform::ProcessStartTime(getpid()));
}

// Whatever the parent blocks or ignores, the spawned program starts with neither.
TEST(SpawnWithDefaultSignals, ClearsTheParentsMaskAndIgnoredSignals) {
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &before), 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old), 0);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SpawnWithDefaultSignals(&attr);
  std::string cat = "/bin/cat", status = "/proc/self/status";
  char* argv[] = {cat.data(), status.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  sigaction(SIGUSR2, &old, nullptr);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  ASSERT_EQ(rc, 0);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  // Bit n - 1 of a mask stands for signal n.
  auto mask = [&](const std::string& name) -> uint64_t {
    const size_t at = text.find("\n" + name + ":\t");
    return at == std::string::npos ? ~uint64_t{0} : std::stoull(text.substr(at + name.size() + 3), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u) << text;
  EXPECT_EQ(mask("SigIgn") & (uint64_t{1} << (SIGUSR2 - 1)), 0u) << text;
}

TEST(StartDetached, RunsTheProgramInASessionOfItsOwnWritingToTheEndOfTheLog) {
  TempDir dir;
  const std::string log = dir / "program.log";
  WriteFile(log, "before\n");
  // Opened without O_APPEND: the detached process still adds to the end.
  int logFd = open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  int inherited = open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the program
  ASSERT_GE(inherited, 0);
  const std::string script =
      "echo out; echo err >&2; echo \"stdin:$(readlink /proc/$$/fd/0)\"; echo \"cwd:$(pwd)\"; "
      "echo \"sid:$(cut -d' ' -f6 /proc/$$/stat)\"; [ -e /proc/$$/fd/" + std::to_string(inherited) +
      " ] && echo leaked; echo done";
  std::string shell = "/bin/sh", dashC = "-c", text = script;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};

  const platform::DetachedStart started = platform::StartDetached(logFd, [&](int report) {
    execve(argv[0], argv, envp);
    platform::ReportDetachedFailure(report, errno);
    _exit(127);
  });
  close(logFd);
  close(inherited);
  ASSERT_EQ(started.outcome, platform::DetachedStart::kStarted) << started.error;
  ASSERT_GT(started.pid, 0);
  int raw = 0;
  EXPECT_EQ(waitpid(started.pid, &raw, WNOHANG), -1) << "not a child of the caller";
  EXPECT_EQ(errno, ECHILD);

  const std::string output = ReadOnceItHolds(log, "done\n");
  EXPECT_EQ(output.rfind("before\nout\n", 0), 0u) << output;
  EXPECT_NE(output.find("\nerr\n"), std::string::npos) << output;
  EXPECT_NE(output.find("stdin:/dev/null\n"), std::string::npos) << output;
  EXPECT_NE(output.find("cwd:/\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("sid:" + std::to_string(getsid(0)) + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("sid:"), std::string::npos) << output;
  EXPECT_EQ(output.find("leaked"), std::string::npos) << output;
}

TEST(StartDetached, AFailedExecIsReportedWithItsError) {
  TempDir dir;
  int logFd = open((dir / "program.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  std::string missing = dir / "no-such-program";
  char* argv[] = {missing.data(), nullptr};
  char* envp[] = {nullptr};
  const platform::DetachedStart started = platform::StartDetached(logFd, [&](int report) {
    execve(argv[0], argv, envp);
    platform::ReportDetachedFailure(report, errno);
    _exit(127);
  });
  close(logFd);
  EXPECT_EQ(started.outcome, platform::DetachedStart::kFailed);
  EXPECT_EQ(started.error, ENOENT);
}

// Code of its own (no exec) counts as started once it closes the report pipe.
TEST(StartDetached, CodeOfItsOwnIsStartedWhenItClosesTheReport) {
  TempDir dir;
  const std::string log = dir / "code.log";
  int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  const platform::DetachedStart started = platform::StartDetached(logFd, [](int report) {
    close(report);
    static const char kLine[] = "running\n";
    (void)!write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    _exit(0);
  });
  close(logFd);
  ASSERT_EQ(started.outcome, platform::DetachedStart::kStarted) << started.error;
  EXPECT_GT(started.pid, 0);
  EXPECT_EQ(ReadOnceItHolds(log, "running\n"), "running\n");
}

}  // namespace
