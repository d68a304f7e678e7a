/*
 * Reads whole files under a size limit after checking what the path names, writes whole buffers to
 * descriptors, and replaces files through a temporary and a rename. Fail is the single error exit:
 * it fills the optional FileError, sets errno and returns false, so callers can return its result
 * directly. ReadBoundedFile runs Check on the path's status before opening and again on the opened
 * descriptor, then reads into a buffer sized one byte past the file. ReplaceFile builds on
 * WriteAll and Fail.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pellix {

namespace {

bool Fail(FileError* error, int code, const char* action, const std::string& path, std::string reason) {
  if (error) {
    error->code = code;
    error->message = std::string("cannot ") + action + " " + path + ": " + reason;
    error->reason = std::move(reason);
  }
  // errno is set even when no error object is given, for callers that only look at errno.
  errno = code;
  return false;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

// A regular file within the limit passes; anything else is refused with its reason.
bool Check(const struct stat& st, const std::string& path, uint64_t maxBytes, FileError* error) {
  // Only lstat data can show a link here; it is reported as an open failure, like the O_NOFOLLOW
  // case.
  if (S_ISLNK(st.st_mode)) return Fail(error, ELOOP, "open", path, "it is a symbolic link, which is not followed");
  if (!S_ISREG(st.st_mode))
    return Fail(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read", path,
                std::string("it is ") + KindOf(st.st_mode) + ", not a regular file");
  // A negative size counts as over the limit.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes)
    return Fail(error, EFBIG, "read", path,
                "it is larger than " + SizeText(maxBytes) + " (" + std::to_string(st.st_size) + " bytes)");
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    // An interrupted write is retried with the same pointer and size.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes would loop forever, so it fails with EIO.
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string SizeText(uint64_t bytes) {
  static const struct {
    uint64_t unit;
    const char* name;
  } kUnits[] = {{uint64_t(1) << 30, " GiB"}, {uint64_t(1) << 20, " MiB"}, {uint64_t(1) << 10, " KiB"}};
  for (const auto& u : kUnits)
    if (bytes >= u.unit && bytes % u.unit == 0) return std::to_string(bytes / u.unit) + u.name;
  return std::to_string(bytes) + " bytes";
}

bool ReadBoundedFile(const std::string& path, uint64_t maxBytes, FileLinks links, std::string* contents,
                     FileError* error, struct stat* info) {
  const bool follow = links == FileLinks::kFollow;
  // Look before opening: opening a device or a FIFO can block or have effects of its own.
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
    return Fail(error, errno, "open", path, std::strerror(errno));
  if (!Check(st, path, maxBytes, error)) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO put at the path after the check; without
  // following, a link placed there since makes open fail with ELOOP.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ELOOP && !follow) return Fail(error, ELOOP, "open", path, "it is a symbolic link, which is not followed");
    return Fail(error, errno, "open", path, std::strerror(errno));
  }
  // What was opened is checked again: the path may name something else by now.
  if (fstat(fd, &st) != 0) {
    const int code = errno;
    close(fd);
    return Fail(error, code, "read", path, std::strerror(code));
  }
  if (!Check(st, path, maxBytes, error)) {
    // Check has set errno; it is saved across close and restored for the caller.
    const int code = errno;
    close(fd);
    errno = code;
    return false;
  }
  // One byte more than the limit tells a file that grew while it was read.
  const uint64_t limit = std::min<uint64_t>(maxBytes, SIZE_MAX / 2);
  // One extra byte: for an unchanged file, used stops at st_size and the next read returns 0.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > limit) break;
      // Growth doubles, to at least 64 KiB and never past limit + 1. A 100-byte file that grew
      // fills its 101 bytes, and the buffer then becomes min(limit + 1, 65536). Capping limit at
      // SIZE_MAX / 2 keeps limit + 1 from wrapping.
      data.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, std::max<size_t>(used * 2, 64 * 1024))));
    }
    const ssize_t n = read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      close(fd);
      return Fail(error, code, "read", path, std::strerror(code));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  // used exceeds limit only through the break above, after more bytes than the limit arrived.
  if (used > limit) return Fail(error, EFBIG, "read", path, "it grew beyond " + SizeText(maxBytes) + " while it was read");
  data.resize(used);
  *contents = std::move(data);
  if (info) *info = st;
  return true;
}

bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, FileError* error) {
  std::string temporary = path + ".tmp.XXXXXX";
  // mkostemp creates the name exclusively (O_CREAT | O_EXCL): a link already there is never followed.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(error, errno, "write", path, std::string("no temporary file beside it: ") + std::strerror(errno));
  // mkostemp creates the file with mode 0600, hence fchmod; fsync puts the bytes on disk before
  // the rename makes them visible under path.
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  // errno is taken before close, which may change it.
  int code = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  // rename replaces whatever entry is at path, a link included, in one step.
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  if (ok) return true;
  // Any failure after the temporary exists removes it.
  unlink(temporary.c_str());
  return Fail(error, code, "write", path, std::strerror(code));
}

}  // namespace pellix
