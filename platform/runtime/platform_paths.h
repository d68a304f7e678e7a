// Where the platform stand-ins keep their state.
//
// Two settings, read from the environment on every call:
//   PELLIX_PLATFORM_RUNTIME  the runtime folder: sockets, device description files,
//                            shared state between processes. Default:
//                            $XDG_RUNTIME_DIR/pellix-platform, else /tmp/pellix-platform-<uid>.
//   PELLIX_PLATFORM_ROOT     the folder under which the platform's fixed absolute paths
//                            (/Applications, /Library, ~/Library, ...) resolve. Default:
//                            ~/.local/share/pellix-platform.
// Tests always set both to temporary folders of their own.
#pragma once

#include <string>

namespace platform {

// The runtime folder (created on demand, mode 0700, when create is true).
std::string RuntimeDir(bool create = false);

// The root folder for fixed platform paths.
std::string RootDir();

// The user's home folder as the platform sees it: "<root>/Users/<user>".
std::string HomeDir();

// Maps a fixed platform path to where it lives here: "/Applications/X" becomes
// "<root>/Applications/X", "~/Library/Y" becomes "<home>/Library/Y". Relative
// paths are returned unchanged.
std::string ResolveFixedPath(const std::string& path);

// mkdir -p with the given mode for every folder created; true when the folder exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace platform
