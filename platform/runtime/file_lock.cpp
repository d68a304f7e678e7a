/*
 * Holds an exclusive flock on an adopted lock file until the destructor closes it.
 */
#include "file_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

ExclusiveFileLock::ExclusiveFileLock(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    // Retries only when a signal interrupts the wait; any other error closes the file, so Held()
    // turns false.
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
