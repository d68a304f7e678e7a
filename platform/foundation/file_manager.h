// The file manager's folder listing and file URL texts, with the localized descriptions
// the platform gives its file errors.
#pragma once

#include <string>
#include <vector>

namespace platform::foundation {

struct FileError {
  int code = 0;  // the errno value behind the error
  std::string localizedDescription;
};

class FileManager {
 public:
  static FileManager& Default();

  // The full paths of a folder's entries, sorted by name; hidden entries (names
  // beginning with ".") are left out when skipHidden is true. False with the error when
  // the folder cannot be listed.
  bool ContentsOfDirectory(const std::string& path, bool skipHidden, std::vector<std::string>* entries,
                           FileError* error) const;
};

// The absolute "file://" URL text of a path: the path made absolute against the current
// folder, percent-encoded, with a trailing "/" when it names an existing folder.
std::string FileURLString(const std::string& path);

}  // namespace platform::foundation
