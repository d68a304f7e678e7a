/*
 * Lists folders through opendir and readdir, and builds file URL texts from paths.
 * ContentsOfDirectory gathers names, drops the dot entries and optionally the hidden ones, sorts
 * them and prefixes the folder path. It turns any open or read failure into a FileError whose text
 * comes from DescribeFolderError. FileURLString makes the path absolute against the working
 * folder, adds a slash for an existing folder and percent-encodes every byte outside a fixed set.
 */
#include "file_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::foundation {

namespace {

std::string LastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The texts the platform shows for the common reasons a folder cannot be read.
std::string DescribeFolderError(int code, const std::string& path) {
  const std::string name = "\xE2\x80\x9C" + LastComponent(path) + "\xE2\x80\x9D";  // “name”
  switch (code) {
    case ENOENT:
      return "The folder " + name + " doesn\xE2\x80\x99t exist.";
    case EACCES:
    case EPERM:
      return "The folder " + name + " couldn\xE2\x80\x99t be opened because you don\xE2\x80\x99t have permission to view it.";
    case ENOTDIR:
      return "The file " + name + " couldn\xE2\x80\x99t be opened because it isn\xE2\x80\x99t a folder.";
    default:
      // Any other code falls back to the system's strerror text in parentheses.
      return "The folder " + name + " couldn\xE2\x80\x99t be opened. (" + std::strerror(code) + ")";
  }
}

}  // namespace

FileManager& FileManager::Default() {
  static FileManager* manager = new FileManager();  // lives for the process
  return *manager;
}

bool FileManager::ContentsOfDirectory(const std::string& path, bool skipHidden, std::vector<std::string>* entries,
                                      FileError* error) const {
  // Cleared first, so on failure the caller sees an empty list rather than earlier names.
  entries->clear();
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    if (error) *error = FileError{errno, DescribeFolderError(errno, path)};
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only a changed errno tells the two apart,
  // so errno is reset first.
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (skipHidden && name[0] == '.') continue;
    names.push_back(name);
  }
  // Captured before closedir, which may set errno itself.
  const int readError = errno;
  closedir(dir);
  if (readError != 0) {
    if (error) *error = FileError{readError, DescribeFolderError(readError, path)};
    return false;
  }
  // Sorted by byte value, not locale order, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  // Joins with a single slash: "/tmp" and "/tmp/" both give "/tmp/x", and an empty path gives bare
  // names.
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  for (const auto& name : names) entries->push_back(prefix + name);
  return true;
}

std::string FileURLString(const std::string& path) {
  std::string absolute = path;
  // A relative path is joined to the working folder; if getcwd fails, "/" is used, so "a b"
  // becomes "/a b".
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    std::string base = getcwd(cwd, sizeof cwd) ? cwd : "/";
    absolute = base + (base.back() == '/' ? "" : "/") + absolute;
  }
  struct stat st {};
  // The slash is added only when stat succeeds and reports a folder; a missing path keeps its
  // form.
  if (stat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && absolute.back() != '/') absolute += '/';
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : absolute) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
    // c != 0 is needed because strchr matches the set's terminating NUL, so a NUL byte is encoded
    // rather than copied.
    if (plain && c != 0) {
      url += static_cast<char>(c);
    } else {
      // Other bytes become %XX from their high and low nibble: a space (0x20) becomes %20, and
      // each byte of a multi-byte UTF-8 character is encoded on its own.
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace platform::foundation
