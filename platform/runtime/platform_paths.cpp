#include "platform_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The user database's entry of this user: its name and home folder (either may be empty).
bool UserEntry(std::string* name, std::string* home) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[16384];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) != 0 || !result) return false;
  *name = result->pw_name ? result->pw_name : "";
  *home = result->pw_dir ? result->pw_dir : "";
  return true;
}

std::string UserName() {
  std::string name, home;
  if (UserEntry(&name, &home) && !name.empty()) return name;
  return "user" + std::to_string(getuid());
}

// The home folder: $HOME, else the user database's; empty when neither names a folder.
std::string UserHome() {
  std::string home = Env("HOME");
  if (!home.empty() && home[0] == '/') return home;
  std::string name;
  if (UserEntry(&name, &home) && !home.empty() && home[0] == '/') return home;
  return "";
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// Sets *error to "refusing <what>: <why>" and returns -1 with errno set to code.
int Refuse(const std::string& what, const std::string& why, int code, std::string* error) {
  if (error) *error = "refusing " + what + ": " + why;
  errno = code;
  return -1;
}

bool OwnedByUserOrRoot(uid_t uid) { return uid == geteuid() || uid == 0; }

std::string NotOwnedText(uid_t uid) {
  return "belongs to another user (uid " + std::to_string(uid) + "), not to this user (uid " +
         std::to_string(geteuid()) + ") or root";
}

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

int Fail(const std::string& action, const std::string& what, std::string* error) {
  int code = errno;
  if (error) *error = "cannot " + action + " " + what + ": " + strerror(code);
  errno = code;
  return -1;
}

// Opens (creating it when missing) the folder `name` relative to `at` and makes sure it is
// private to this user; `shown` names it in messages. The open folder, or -1.
int OpenPrivateDirAt(int at, const std::string& name, const std::string& shown, std::string* error) {
  static const std::string kNeeded = " (a folder of this user with mode 0700 is needed)";
  if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return Fail("create", shown, error);
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    struct stat st {};
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return Refuse(shown, "it is a symbolic link, which is not followed" + kNeeded, ELOOP, error);
      if (!S_ISDIR(st.st_mode)) return Refuse(shown, "it is not a folder" + kNeeded, ENOTDIR, error);
    }
    errno = code;
    return Fail("open", shown, error);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    Fail("check", shown, error);
    close(fd);
    return -1;
  }
  std::string why;
  if (st.st_uid != geteuid())
    why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ", this user is uid " +
          std::to_string(geteuid()) + ")";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    why = "other users may write to it (mode " + ModeText(st.st_mode) + ")";
  if (!why.empty()) {
    close(fd);
    return Refuse(shown, why + kNeeded, EPERM, error);
  }
  // This user's, and nobody else could change it: close it to others where it is not yet.
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    Fail("make private", shown, error);
    close(fd);
    return -1;
  }
  return fd;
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
    std::string ignored;
    PrivateRuntimeDir("", &ignored);
  }
  return dir;
}

std::string RootDir() {
  std::string dir = Env("PELLIX_PLATFORM_ROOT");
  if (!dir.empty()) return dir;
  const std::string home = UserHome();
  // Without a home folder, a folder of the runtime folder, which is this user's alone.
  if (home.empty()) return WithoutTrailingSlashes(RuntimeDir()) + "/root";
  return WithoutTrailingSlashes(home) + "/.local/share/pellix-platform";
}

std::string HomeDir() { return RootDir() + "/Users/" + UserName(); }

std::string ResolveFixedPath(const std::string& path) {
  if (path.rfind("~/", 0) == 0) return HomeDir() + path.substr(1);
  if (path == "~") return HomeDir();
  if (!path.empty() && path[0] == '/') return RootDir() + path;
  return path;
}

bool CheckTrustedPath(const std::string& path, std::string* error) {
  auto refuse = [&](const std::string& why, int code = EPERM) {
    Refuse(path, why, code, error);
    return false;
  };
  auto cannot = [&](const std::string& what) {
    const int code = errno;
    return refuse("cannot check " + what + ": " + strerror(code), code);
  };
  if (path.empty()) return refuse("no path given", EINVAL);
  std::string absolute = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return cannot("the current folder");
    absolute = std::string(cwd) + "/" + path;
  }
  // Walked by hand, one entry at a time, so that every folder an entry is taken from is
  // checked, those a symbolic link leads through included.
  std::deque<std::string> pending = Components(absolute);
  std::string current = "/";  // where the walk is, free of links
  struct stat here {};
  if (lstat("/", &here) != 0) return cannot("/");
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {  // back to a folder already passed
      current = Parent(current);
      if (lstat(current.c_str(), &here) != 0) return cannot(current);
      continue;
    }
    const std::string next = current == "/" ? "/" + name : current + "/" + name;
    struct stat entry {};
    if (lstat(next.c_str(), &entry) != 0) return cannot(next);
    if (!OwnedByUserOrRoot(here.st_uid)) return refuse("the folder " + current + " " + NotOwnedText(here.st_uid));
    if (here.st_mode & (S_IWGRP | S_IWOTH)) {
      const std::string open = "other users may write to the folder " + current + " (mode " + ModeText(here.st_mode) + ")";
      if (!(here.st_mode & S_ISVTX)) return refuse(open);
      if (!OwnedByUserOrRoot(entry.st_uid)) return refuse(open + ", and " + next + " in it " + NotOwnedText(entry.st_uid));
    }
    if (S_ISLNK(entry.st_mode)) {
      if (++links > 40) return refuse("too many symbolic links on the way", ELOOP);
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0) return cannot("the link " + next);
      target[n] = '\0';
      const std::deque<std::string> names = Components(target);
      pending.insert(pending.begin(), names.begin(), names.end());
      if (target[0] == '/') {
        current = "/";
        if (lstat("/", &here) != 0) return cannot("/");
      }
      continue;
    }
    current = next;
    here = entry;
  }
  if (!OwnedByUserOrRoot(here.st_uid)) return refuse("it " + NotOwnedText(here.st_uid));
  if (here.st_mode & (S_IWGRP | S_IWOTH)) return refuse("other users may write to it (mode " + ModeText(here.st_mode) + ")");
  return true;
}

bool EnsurePrivateDir(const std::string& path, std::string* error) {
  if (path.empty()) {
    Refuse("an empty folder name", "no folder given", EINVAL, error);
    return false;
  }
  int fd = OpenPrivateDirAt(AT_FDCWD, WithoutTrailingSlashes(path), path, error);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string PrivateRuntimeDir(const std::string& relative, std::string* error) {
  std::string root = WithoutTrailingSlashes(RuntimeDir());
  size_t slash = root.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(root.substr(0, slash), 0700);
  int fd = OpenPrivateDirAt(AT_FDCWD, root, "the runtime folder " + root, error);
  std::string path = root;
  size_t at = 0;
  while (fd >= 0 && at < relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      close(fd);
      Refuse(path + "/" + relative, "it leaves the runtime folder", EINVAL, error);
      return "";
    }
    path += "/" + name;
    // Each step is opened from the folder checked before it, so nothing can be swapped in between.
    int next = OpenPrivateDirAt(fd, name, path, error);
    close(fd);
    fd = next;
  }
  if (fd < 0) return "";
  close(fd);
  return path;
}

int OpenPrivateFile(const std::string& path, PrivateFile mode, std::string* error, bool* created) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (created) *created = false;
  // A file removed between the two opens below is created again; a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (created) *created = true;
      return fd;
    }
    if (errno != EEXIST) return Fail("create", path, error);
    // Whatever is there, a link included, stays untouched unless it is this user's own file.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Refuse(path, "it is a symbolic link, which is not followed", ELOOP, error);
    if (mode == PrivateFile::kCreateNew) return Refuse(path, "it exists already", EEXIST, error);
    fd = open(path.c_str(), flags | O_NONBLOCK);  // a FIFO put there must not block the open
    if (fd < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP) return Refuse(path, "it is a symbolic link, which is not followed", ELOOP, error);
      return Fail("open", path, error);
    }
    std::string why;
    if (fstat(fd, &st) != 0)
      why = std::string("it cannot be checked: ") + strerror(errno);
    else if (!S_ISREG(st.st_mode))
      why = "it is not a regular file";
    else if (st.st_uid != geteuid())
      why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
      why = "other users may write to it (mode " + ModeText(st.st_mode) + ")";
    if (!why.empty()) {
      close(fd);
      return Refuse(path, why, EPERM, error);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  errno = EAGAIN;
  return Fail("open", path, error);
}

}  // namespace platform
