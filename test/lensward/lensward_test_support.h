// Helpers of Lensward's tests: bundles made in temporary folders, programs run as real
// processes with their output kept, and reading the system extension manager's records.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation.h"
#include "oculet_test_support.h"  // the bridge tests' camera of the test's own
#include "test_support.h"         // the camera tests' temporary folders and waits

extern char** environ;

namespace lensward_test {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;
using camera_test::WaitUntil;

// Temporary platform folders ("<path>/run" and "<path>/root") while it lives.
class ScopedPlatformDirs : public camera_test::ScopedPlatformDirs {
 public:
  std::string path() const { return fs::path(root()).parent_path().string(); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes "<bundle>/Contents/Info.plist" with the text keys given; a camera extension's
// bundle also gets a "CMIOExtension" dictionary.
inline void WriteInfo(const std::string& bundle, const std::map<std::string, std::string>& keys, bool camera = false) {
  auto dict = std::make_shared<foundation::PlistDictionary>();
  for (const auto& [key, value] : keys) (*dict)[key] = foundation::PlistValue(value);
  if (camera) {
    auto cmio = std::make_shared<foundation::PlistDictionary>();
    (*cmio)["CMIOExtensionMachServiceName"] = foundation::PlistValue("Q4W7N2X9KB." + keys.at("CFBundleIdentifier"));
    foundation::PlistValue value;
    value.value = cmio;
    (*dict)["CMIOExtension"] = value;
  }
  foundation::PlistValue info;
  info.value = dict;
  pellix_test::MakeDirs(bundle + "/Contents");
  foundation::WritePropertyListFile(bundle + "/Contents/Info.plist", info);
}

// Changes one text key of a bundle's Info.plist, keeping the others.
inline void SetInfoKey(const std::string& bundle, const std::string& key, const std::string& value) {
  foundation::PlistValue info;
  foundation::ReadPropertyListFile(bundle + "/Contents/Info.plist", &info);
  auto dict = std::make_shared<foundation::PlistDictionary>(*info.AsDictionary());
  (*dict)[key] = foundation::PlistValue(value);
  info.value = dict;
  foundation::WritePropertyListFile(bundle + "/Contents/Info.plist", info);
}

// A finished (or still running) program's end and output.
struct Ran {
  pid_t pid = 0;
  int status = -1;        // exit status, or the signal's number when signaled
  bool signaled = false;
  std::string out, err;
};

// Starts a program with its standard output and error going to files in dir.
class Program {
 public:
  Program(const std::string& dir, const std::string& path, const std::vector<std::string>& args) {
    static int counter = 0;
    const std::string tag = dir + "/run" + std::to_string(++counter);
    outPath_ = tag + ".out";
    errPath_ = tag + ".err";
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }
  bool Running() {
    if (ended_ || pid_ <= 0) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) Record(raw);
    return !ended_;
  }
  // Waits for the end (up to the timeout; then the program is killed).
  Ran Wait(double timeoutSeconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(timeoutSeconds * 1000));
    while (Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Running()) {
      kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
      Record(raw);
    }
    Ran ran = ran_;
    ran.out = Out();
    ran.err = Err();
    return ran;
  }

 private:
  void Record(int raw) {
    ended_ = true;
    ran_.pid = pid_;
    ran_.signaled = WIFSIGNALED(raw);
    ran_.status = WIFSIGNALED(raw) ? WTERMSIG(raw) : WEXITSTATUS(raw);
  }
  pid_t pid_ = 0;
  bool ended_ = false;
  Ran ran_;
  std::string outPath_, errPath_;
};

inline Ran RunProgram(const std::string& dir, const std::string& path, const std::vector<std::string>& args,
               double timeoutSeconds = 120) {
  Program program(dir, path, args);
  return program.Wait(timeoutSeconds);
}

// The session and parent of a live process (from /proc), or -1.
inline void SessionAndParent(pid_t pid, long* session, long* parent) {
  *session = *parent = -1;
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0;
  if (fields >> state >> ppid >> pgrp >> sid) {
    *session = sid;
    *parent = ppid;
  }
}

// True while the process exists and is no zombie.
inline bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// The names in a folder, sorted (none when it cannot be read).
inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the write permission of the group and others from a folder and everything in it
// (links left as they are): what the test made for the product is then trusted as the
// product's installer leaves it, whatever the umask the test runs with.
inline void CloseToOthers(const std::string& path) {
  const fs::perms others = fs::perms::group_write | fs::perms::others_write;
  std::error_code ec;
  fs::permissions(path, others, fs::perm_options::remove, ec);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;  // an entry that went meanwhile
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), others, fs::perm_options::remove, ignored);
  }
}

// The process id recorded for an installed extension, or 0.
inline pid_t RecordedPid(const std::string& identifier) {
  std::ifstream in(std::string(std::getenv("PELLIX_PLATFORM_RUNTIME")) + "/systemextensions/" + identifier + ".pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace lensward_test

namespace lensward_test {

// The environment the user's shell gets while it lives: HOME (a test folder), ZDOTDIR
// (an empty folder, so that no start-up file of the machine's user changes the shell)
// and PATH with a folder of the test's commands first.
class ScopedShellEnvironment {
 public:
  ScopedShellEnvironment(const std::string& home, const std::string& commands) {
    for (const char* name : {"HOME", "ZDOTDIR", "PATH"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    pellix_test::MakeDirs(home);
    zdotdir_ = home + "/.zdotdir-empty";
    pellix_test::MakeDirs(zdotdir_);
    setenv("HOME", home.c_str(), 1);
    setenv("ZDOTDIR", zdotdir_.c_str(), 1);
    const char* path = std::getenv("PATH");
    setenv("PATH", (commands + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~ScopedShellEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string zdotdir_;
};

// Writes an executable script.
inline void WriteScript(const std::string& path, const std::string& text) {
  pellix_test::MakeDirs(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace lensward_test
