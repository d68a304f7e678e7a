// Shared by the native tests of the virtual microphone: a runtime folder of the
// test's own for the audio stand-in, and waiting with a generous limit.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

class Runtime {
 public:
  Runtime() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vocalet-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("PELLIX_PLATFORM_RUNTIME", dir_.c_str(), 1);
    setenv("PELLIX_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
  }
  ~Runtime() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// True as soon as done() holds; false when it still does not after the limit.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
