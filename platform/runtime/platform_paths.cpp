#include "platform_paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string UserName() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_name)
    return result->pw_name;
  return "user" + std::to_string(getuid());
}

}  // namespace

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RuntimeDir(bool create) {
  std::string dir = Env("PELLIX_PLATFORM_RUNTIME");
  if (dir.empty()) {
    std::string xdg = Env("XDG_RUNTIME_DIR");
    dir = xdg.empty() ? "/tmp/pellix-platform-" + std::to_string(getuid()) : xdg + "/pellix-platform";
  }
  if (create) {
    MakeDirs(dir, 0700);
    chmod(dir.c_str(), 0700);
  }
  return dir;
}

std::string RootDir() {
  std::string dir = Env("PELLIX_PLATFORM_ROOT");
  if (!dir.empty()) return dir;
  std::string home = Env("HOME");
  if (home.empty()) home = "/tmp";
  return home + "/.local/share/pellix-platform";
}

std::string HomeDir() { return RootDir() + "/Users/" + UserName(); }

std::string ResolveFixedPath(const std::string& path) {
  if (path.rfind("~/", 0) == 0) return HomeDir() + path.substr(1);
  if (path == "~") return HomeDir();
  if (!path.empty() && path[0] == '/') return RootDir() + path;
  return path;
}

}  // namespace platform
