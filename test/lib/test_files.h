// Files and folders of the native tests: temporary folders removed with all they
// hold, the platform's runtime folder and root pointed into one, folders and whole
// files made with a mode of their own (whatever the umask: the system refuses what
// others may write to), files read, and environment variables set for a scope.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pellix_test {

// The temporary folders of TempDir that exist now, for a test program that must end
// before their scopes do (EndsWithin).
class LiveTempDirs {
 public:
  static void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(Mu());
    Paths().insert(path);
  }
  static void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(Mu());
    Paths().erase(path);
  }
  // Removes them all, with everything in them.
  static void RemoveAll() {
    std::lock_guard<std::mutex> lock(Mu());
    for (const auto& path : Paths()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    Paths().clear();
  }

 private:
  static std::mutex& Mu() {
    static std::mutex* mu = new std::mutex;  // lives for the program: threads may still use it at exit
    return *mu;
  }
  static std::set<std::string>& Paths() {
    static std::set<std::string>* paths = new std::set<std::string>;
    return *paths;
  }
};

// A fresh folder in the temporary directory, removed with everything in it at
// the end of its scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pellix-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = std::filesystem::canonical(pattern).string();
    LiveTempDirs::Add(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    LiveTempDirs::Remove(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  const std::string& str() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Points the platform's runtime folder ("run", made by the platform when first
// used) and its root ("root") into a fresh temporary folder for one scope.
class ScopedPlatformDirs {
 public:
  explicit ScopedPlatformDirs(const std::string& prefix = "pellix-platform")
      : dir_(prefix), runtime_("PELLIX_PLATFORM_RUNTIME", runtime()), root_("PELLIX_PLATFORM_ROOT", root()) {}

  const std::string& path() const { return dir_.path(); }
  // "<folder>/<name>".
  std::string path(const std::string& name) const { return dir_ / name; }
  std::string runtime() const { return dir_ / "run"; }
  std::string root() const { return dir_ / "root"; }

 private:
  TempDir dir_;
  ScopedEnv runtime_;
  ScopedEnv root_;
};

// Gives a file or folder, and everything in a folder, to the user and group of that
// number (only root may); false at the first entry that cannot be given.
inline bool GiveToUser(const std::string& path, uid_t uid) {
  if (lchown(path.c_str(), uid, uid) != 0) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return true;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (lchown(it->path().c_str(), uid, uid) != 0) return false;
  return !ec;
}

// mkdir -p, each folder it creates given `mode` whatever the umask; true when the folder
// exists afterwards.
inline bool MakeDirs(const std::string& path, mode_t mode = 0755) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string partial = path.substr(0, at);
    if (mkdir(partial.c_str(), mode) == 0) {
      if (chmod(partial.c_str(), mode) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
    if (at == std::string::npos) break;
  }
  return std::filesystem::is_directory(path);
}

// An output stream to the file at path, as std::ofstream(path, mode) opens it, but a
// file it creates gets mode 0644 whatever the umask (an existing one keeps its mode).
inline std::ofstream NewFile(const std::string& path, std::ios::openmode mode = std::ios::out) {
  struct stat st {};
  const bool existed = stat(path.c_str(), &st) == 0;
  std::ofstream file(path, mode | std::ios::out);
  if (file.is_open() && !existed && chmod(path.c_str(), 0644) != 0) file.setstate(std::ios::failbit);
  return file;
}

// Replaces the file at path by text (a new file with mode 0644, as NewFile makes it);
// throws when it cannot be written.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file = NewFile(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file.good()) throw std::runtime_error("cannot write " + path);
}

// The whole file at path; empty when there is none.
inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace pellix_test
