// Work a native test runs on another thread, waited for with a limit. When it has not
// ended in time the test cannot go on, nor clean up (the thread still uses the test's
// objects): the failure is reported with what was waited for and the test program
// ends there, instead of hanging until ctest's timeout.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace pellix_test {

// Waits for the future (of std::async) until the limit; see above for what follows a hang.
template <typename T>
void EndsWithin(std::future<T>& work, std::chrono::seconds limit, const std::string& what) {
  if (work.wait_for(limit) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end within " << limit.count() << " s; ending the test program";
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs work on another thread and waits for it until the limit.
template <typename Work>
void RunEndsWithin(std::chrono::seconds limit, const std::string& what, Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  EndsWithin(done, limit, what);
  done.get();
}

}  // namespace pellix_test
