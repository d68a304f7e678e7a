// Work a native test runs on another thread, waited for with a limit. When it has not
// ended in time the test cannot go on, nor clean up (the thread still uses the test's
// objects): the failure is reported with what was waited for, what the test started is
// ended (the processes this program started and theirs, and the temporary folders of
// TempDir) and the test program ends there, instead of hanging until ctest's timeout.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"

namespace pellix_test {

// The processes this program started, and the ones they started, as /proc shows them
// now: the children of this process, their children, and so on; and, when this program
// leads its process group (as a program started from a shell does), every other process
// of the group (a child whose parent ended has another parent, but keeps the group).
inline std::vector<pid_t> Descendants() {
  const bool leader = getpgrp() == getpid();
  std::vector<pid_t> found;
  std::multimap<pid_t, pid_t> children;  // parent -> child
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');  // the command's name may hold anything
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (leader && group == getpid() && pid != getpid() && parent != getpid()) found.push_back(pid);
    children.emplace(pid_t(parent), pid);
  }
  std::vector<pid_t> open{getpid()};
  while (!open.empty()) {
    const pid_t parent = open.back();
    open.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      open.push_back(it->second);
    }
  }
  return found;
}

// Ends what the test started: every process this program started and theirs (with the
// process groups they lead), then the temporary folders of TempDir. A process that
// made a process group of its own may have left more in it: the group goes with it.
inline void EndWhatTheTestStarted() {
  // Stopped first, so that none starts more while the others are ended; a few rounds
  // for what was being started as the list was made.
  std::set<pid_t> ended;
  for (int round = 0; round < 5; ++round) {
    bool more = false;
    for (pid_t pid : Descendants()) {
      if (!ended.insert(pid).second) continue;
      more = true;
      kill(pid, SIGSTOP);
    }
    if (!more) break;
  }
  for (pid_t pid : ended) {
    if (getpgid(pid) == pid && pid != getpgrp()) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  LiveTempDirs::RemoveAll();
}

// Waits for the future (of std::async) until the limit; see above for what follows a hang.
template <typename T>
void EndsWithin(std::future<T>& work, std::chrono::seconds limit, const std::string& what) {
  if (work.wait_for(limit) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end within " << limit.count() << " s; ending what the test started and the test program";
  std::fflush(stdout);
  std::fflush(stderr);
  EndWhatTheTestStarted();
  std::_Exit(1);
}

// Runs what it was given as its scope ends, however it ends: a test that stops at a failed
// assertion still opens what it held closed, before the work it waits for is waited for
// (declare it after the futures of that work).
class OnScopeExit {
 public:
  explicit OnScopeExit(std::function<void()> run) : run_(std::move(run)) {}
  ~OnScopeExit() { run_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  std::function<void()> run_;
};

// Runs work on another thread and waits for it until the limit.
template <typename Work>
void RunEndsWithin(std::chrono::seconds limit, const std::string& what, Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  EndsWithin(done, limit, what);
  done.get();
}

}  // namespace pellix_test
