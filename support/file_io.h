// Whole files read and written safely; shared by the system's own code and the
// platform stand-ins, so it depends on nothing but the C library.
//
// ReadBoundedFile reads a document, model or settings file. The file is opened
// without blocking and read only when it is a regular file no larger than the
// limit the caller sets for what it holds: a FIFO nobody writes to, a folder, a
// device such as /dev/zero or a huge (sparse) file is refused at once, with a
// reason. Whether a symbolic link at the path is followed is the caller's choice.
//
// WriteAll writes a whole buffer to a descriptor, again after EINTR and short writes.
//
// ReplaceFile writes a whole file through a fresh temporary in the same folder,
// "<path>.tmp.XXXXXX", created exclusively and never through a link planted at its
// name, flushed, then renamed over the path: readers see the old file or the new
// one, and a link at the path itself is replaced, never written through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix {

enum class FileLinks {
  kFollow,  // a symbolic link at the path is followed
  kRefuse,  // a symbolic link at the path is refused (ELOOP)
};

// Why a read or write failed.
struct FileError {
  // An errno value: ENOENT when nothing is at the path (or a folder on the way is
  // missing), ELOOP for a refused link, EISDIR for a directory, EINVAL for anything
  // else that is not a regular file, EFBIG for a file over the limit; otherwise the
  // error of the failing call.
  int code = 0;
  // Why, without the path: "No such file or directory", "it is a FIFO, not a regular
  // file", "it is larger than 1 MiB (2147483648 bytes)".
  std::string reason;
  // The reason with the file: "cannot open <path>: <reason>" when there was nothing
  // to read, "cannot read <path>: <reason>" when the file was refused or reading
  // failed, "cannot write <path>: <reason>" for ReplaceFile.
  std::string message;
};

// Reads the whole file at path into *contents. False with *error filled (optional)
// otherwise; *contents is then unchanged. *info (optional) receives the status of
// the file read.
bool ReadBoundedFile(const std::string& path, uint64_t maxBytes, FileLinks links, std::string* contents,
                     FileError* error, struct stat* info = nullptr);

// Replaces the file at path by bytes, with the given mode, as described above. The
// folder must exist. False with *error filled (optional); no temporary is left.
bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, FileError* error);

// Writes all `size` bytes to `fd`, again after EINTR and short writes; false with errno
// set when a write fails (EIO for one that wrote nothing). Async-signal-safe: usable in a
// forked child.
bool WriteAll(int fd, const void* data, size_t size);

// "1 MiB", "64 KiB" or "1000 bytes": a limit as messages show it.
std::string SizeText(uint64_t bytes);

}  // namespace pellix
