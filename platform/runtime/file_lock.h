// An exclusive flock(2) on a lock file, held while the object lives, so read-modify-write
// cycles of threads and processes that take it on the same file do not interleave.
#pragma once

namespace platform {

class ExclusiveFileLock {
 public:
  // Takes over `fd`, an open lock file (-1 when it could not be opened: nothing is
  // held), and waits for its lock. When the lock cannot be had the file is closed.
  explicit ExclusiveFileLock(int fd);
  // Closing the file releases the lock.
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // The open lock file (-1 when nothing is held). The lock belongs to the open file, not to
  // the process: a child that inherits the descriptor holds it too, until every copy is closed.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace platform
