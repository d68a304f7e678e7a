#include "platform_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The root when none may be used: a path below a file, where nothing can be read or created.
const char kNoRootDir[] = "/dev/null/no-platform-root";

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

// Sets *error to "refusing <what>: <why>" and returns -1 with errno set to code.
int Refuse(const std::string& what, const std::string& why, int code, std::string* error) {
  if (error) *error = "refusing " + what + ": " + why;
  errno = code;
  return -1;
}

int Fail(const std::string& action, const std::string& what, std::string* error) {
  int code = errno;
  if (error) *error = "cannot " + action + " " + what + ": " + strerror(code);
  errno = code;
  return -1;
}

// Opens (creating it when missing) the folder `name` relative to `at` and makes sure it is
// private to this user; `shown` names it in messages, `path` is its path. The open folder, or -1.
int OpenPrivateDirAt(int at, const std::string& name, const std::string& shown, const std::string& path,
                     std::string* error) {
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
          std::to_string(geteuid()) + ")" + kNeeded;
  else if (pellix::OthersMayWrite(path, st))
    why = pellix::OthersMayWriteText("other users may write to it", path, st) + kNeeded;
  if (!why.empty()) {
    close(fd);
    return Refuse(shown, why, EPERM, error);
  }
  // This user's, and nobody else could change it: close it to others where it is not yet
  // (whatever the umask left of the mode it was made with).
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    Fail("make private", shown, error);
    close(fd);
    return -1;
  }
  return fd;
}

// "<base>/<relative>", with `base` and every folder of `relative` made private as by
// EnsurePrivateDir (see PrivateRuntimeDir); `shownBase` names `base` in messages.
std::string PrivateDirBelow(const std::string& base, const std::string& shownBase, const std::string& relative,
                            std::string* error) {
  const std::string root = WithoutTrailingSlashes(base);
  size_t slash = root.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(root.substr(0, slash), 0700);
  int fd = OpenPrivateDirAt(AT_FDCWD, root, shownBase + " " + root, root, error);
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
      Refuse(path + "/" + relative, "it leaves " + shownBase, EINVAL, error);
      return "";
    }
    path += "/" + name;
    // Each step is opened from the folder checked before it, so nothing can be swapped in between.
    int next = OpenPrivateDirAt(fd, name, path, path, error);
    close(fd);
    fd = next;
  }
  if (fd < 0) return "";
  close(fd);
  return path;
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
    if (mkdir(partial.c_str(), mode) == 0) {
      // The mode asked for, not what the umask leaves of it.
      if (chmod(partial.c_str(), mode) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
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

std::string DefaultRootDir(const std::string& home, const std::string& runtime, std::string* error) {
  if (!home.empty()) return WithoutTrailingSlashes(home) + "/.local/share/pellix-platform";
  // Without a home folder, a folder of the runtime folder, used only as this user's own: the
  // runtime folder's default lies in /tmp, where anyone may have made it first.
  std::string refusal;
  const std::string dir = PrivateDirBelow(runtime, "the runtime folder", "root", &refusal);
  if (dir.empty() && error)
    *error = "no home folder, and the platform root in the runtime folder cannot be used: " + refusal +
             "; set PELLIX_PLATFORM_ROOT to a folder of this user";
  return dir;
}

std::string OneName(const std::string& path) {
  if (path.empty()) return path;
  // The leading part that exists, resolved; what does not exist yet is taken as it is
  // written, so the name stays the same once it is made (as folders, not links).
  std::string existing = WithoutTrailingSlashes(path), rest;
  for (;;) {
    char real[PATH_MAX];
    if (!existing.empty() && realpath(existing.c_str(), real)) {
      const std::string resolved = real;
      return rest.empty() ? resolved : (resolved == "/" ? "" : resolved) + rest;
    }
    const size_t slash = existing.find_last_of('/');
    if (slash == std::string::npos) return path;  // relative, and nothing of it exists
    rest = existing.substr(slash) + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

std::string RootDir() {
  std::string dir = Env("PELLIX_PLATFORM_ROOT");
  if (!dir.empty()) return OneName(dir);
  std::string error;
  dir = DefaultRootDir(UserHome(), RuntimeDir(), &error);
  if (!dir.empty()) return OneName(dir);
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) fprintf(stderr, "platform: %s\n", error.c_str());
  return kNoRootDir;
}

std::string HomeDir() { return RootDir() + "/Users/" + UserName(); }

std::string ResolveFixedPath(const std::string& path) {
  if (path.rfind("~/", 0) == 0) return HomeDir() + path.substr(1);
  if (path == "~") return HomeDir();
  if (!path.empty() && path[0] == '/') return RootDir() + path;
  return path;
}

bool EnsurePrivateDir(const std::string& path, std::string* error) {
  if (path.empty()) {
    Refuse("an empty folder name", "no folder given", EINVAL, error);
    return false;
  }
  const std::string dir = WithoutTrailingSlashes(path);
  int fd = OpenPrivateDirAt(AT_FDCWD, dir, path, dir, error);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string PrivateRuntimeDir(const std::string& relative, std::string* error) {
  return PrivateDirBelow(RuntimeDir(), "the runtime folder", relative, error);
}

int OpenPrivateFile(const std::string& path, PrivateFile mode, std::string* error, bool* created) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (created) *created = false;
  // A file removed between the two opens below is created again; a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);  // whatever the umask took away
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
    else if (pellix::OthersMayWrite(path, st))
      why = pellix::OthersMayWriteText("other users may write to it", path, st);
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
