// Client registrations: one locked file per reading client under
// <runtime>/coreaudio/clients/<device>/. A file counts while its lock is held,
// so a client that dies stops counting without cleaning up; the files such
// clients leave behind are removed by whoever registers or counts next.
//
// Whether a file is stale is told by its lock alone, never by the process id in
// its name (ids are reused). To keep a new file from being taken for a stale one
// between its creation and its lock, the folder itself is locked: shared while a
// client registers, exclusively while stale files are removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal.h"
#include "platform_paths.h"

namespace coreaudio_standin {
namespace {

std::string ClientsSubdir(const std::string& device) { return "coreaudio/clients/" + detail::DeviceKey(device); }

// Counts the files of the open folder whose lock is held; with removeStale (only
// while the caller holds the folder's exclusive lock), removes those whose lock is free.
int ScanClients(int dirFd, bool removeStale) {
  int scanFd = dup(dirFd);  // fdopendir takes the descriptor it is given
  DIR* d = scanFd >= 0 ? fdopendir(scanFd) : nullptr;
  if (!d) {
    if (scanFd >= 0) close(scanFd);
    return 0;
  }
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) ++count;
    } else if (removeStale) {
      unlinkat(dirFd, e->d_name, 0);
    }
    close(fd);
  }
  closedir(d);
  return count;
}

int OpenFolder(const std::string& dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

ClientRegistration::~ClientRegistration() { Unregister(); }

bool ClientRegistration::Register(const std::string& device, std::string& error) {
  Unregister();
  std::string dir = platform::PrivateRuntimeDir(ClientsSubdir(device), &error);
  if (dir.empty()) return false;
  int dirFd = OpenFolder(dir);
  if (dirFd < 0) {
    error = "cannot open " + dir + ": " + strerror(errno);
    return false;
  }
  // Clear what dead clients left, then add this one while nobody else clears.
  if (flock(dirFd, LOCK_EX) == 0) {
    ScanClients(dirFd, true);
    flock(dirFd, LOCK_SH);  // not atomic, but this client's file is created only once it holds
  }
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  std::string path;
  // A name taken already (the same process id in another process namespace) is skipped.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    path = dir + "/" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = platform::OpenPrivateFile(path, platform::PrivateFile::kCreateNew, &error);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
    error = "cannot register with " + device + ": " + strerror(errno);
    unlink(path.c_str());
    close(fd);
    fd = -1;
  } else if (fd < 0) {
    error = "cannot register with " + device + ": " + error;
  }
  close(dirFd);  // drops the folder's lock
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  return true;
}

void ClientRegistration::Unregister() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}

int CountRegisteredClients(const std::string& device) {
  std::string dir = platform::RuntimeDir() + "/" + ClientsSubdir(device);
  int dirFd = OpenFolder(dir);
  if (dirFd < 0) return 0;
  // Stale files are removed only while no client is halfway through registering.
  bool clear = flock(dirFd, LOCK_EX | LOCK_NB) == 0;
  int count = ScanClients(dirFd, clear);
  close(dirFd);
  return count;
}

}  // namespace coreaudio_standin
