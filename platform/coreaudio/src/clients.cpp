// Client registrations: one locked file per reading client under
// <runtime>/coreaudio/clients/<device>/. A file counts while its lock is held,
// so a client that dies stops counting without cleaning up.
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

std::string ClientsDir(const std::string& device) {
  return platform::RuntimeDir() + "/coreaudio/clients/" + detail::DeviceKey(device);
}

}  // namespace

ClientRegistration::~ClientRegistration() { Unregister(); }

bool ClientRegistration::Register(const std::string& device, std::string& error) {
  Unregister();
  platform::RuntimeDir(true);
  std::string dir = ClientsDir(device);
  if (!platform::MakeDirs(dir, 0700)) {
    error = "cannot create " + dir + ": " + strerror(errno);
    return false;
  }
  static std::atomic<unsigned> counter{0};
  std::string path = dir + "/" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    error = "cannot register with " + device + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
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
  std::string dir = ClientsDir(device);
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++count;
    close(fd);
  }
  closedir(d);
  return count;
}

}  // namespace coreaudio_standin
