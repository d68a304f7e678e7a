// Where the platform stand-ins keep their state.
//
// Two settings, read from the environment on every call:
//   PELLIX_PLATFORM_RUNTIME  the runtime folder: sockets, device description files,
//                            shared state between processes. Default:
//                            $XDG_RUNTIME_DIR/pellix-platform, else /tmp/pellix-platform-<uid>.
//   PELLIX_PLATFORM_ROOT     the folder under which the platform's fixed absolute paths
//                            (/Applications, /Library, ~/Library, ...) resolve. Default:
//                            ~/.local/share/pellix-platform, the home folder being $HOME,
//                            else the user database's (never a folder shared between
//                            users, such as /tmp), else "<runtime folder>/root", used
//                            only once it is made (or found) private like the runtime
//                            folder itself (see DefaultRootDir).
// Tests always set both to temporary folders of their own.
//
// The runtime folder holds what other users must neither read nor replace (captured
// audio, service sockets), and its default lies in /tmp where anyone can create it
// first. So every folder a stand-in uses in it goes through PrivateRuntimeDir, and
// every file it creates there through OpenPrivateFile:
//   - a folder is private when it is a real folder (not a link) owned by this user
//     with mode 0700. A missing one is created so. One of this user's that nobody else
//     may write to (pellix::OthersMayWrite) is closed to 0700; one that is not this
//     user's, or that others may write to, is refused with a message that says why.
//   - a file is created exclusively (mode 0600), never through a link; an existing one
//     is used only when it is a regular file of this user that nobody else may write.
// Whatever the stand-ins create gets its mode explicitly, whatever the umask.
//
// The root holds what the system runs and trusts (applications, installed extensions and
// their database, launch agents' property lists), which must not be anyone else's to
// change: before running or trusting such a file a stand-in asks CheckTrustedPath
// (trusted_path.h, with the rule for who "others" are).
#pragma once

#include <string>

#include "trusted_path.h"

namespace platform {

using pellix::CheckTrustedItem;
using pellix::CheckTrustedPath;

// The runtime folder's path. With create set it is also made private as by
// PrivateRuntimeDir (without reporting a refusal: use PrivateRuntimeDir for that).
std::string RuntimeDir(bool create = false);

// The root folder for fixed platform paths: PELLIX_PLATFORM_ROOT, else DefaultRootDir
// for this user's home folder and runtime folder, always by its one name (OneName), so
// that a root named through a link is the same root, with the same paths, as named
// directly. When the default is refused, the reason is written to the standard error
// (once) and the answer is a path nothing can be read from or created in.
std::string RootDir();

// The one name of a folder however it is named: its path with every symbolic link, "."
// and ".." in the part that exists resolved (realpath); the rest, not made yet, as given.
std::string OneName(const std::string& path);

// The root for a user without PELLIX_PLATFORM_ROOT: "<home>/.local/share/pellix-platform"
// when `home` is not empty; else "<runtime>/root", made (or found) private with the
// runtime folder as by PrivateRuntimeDir. Empty, with the reason and the advice to set
// PELLIX_PLATFORM_ROOT in *error, when one of those folders is refused.
std::string DefaultRootDir(const std::string& home, const std::string& runtime, std::string* error);

// The user's home folder as the platform sees it: "<root>/Users/<user>".
std::string HomeDir();

// Maps a fixed platform path to where it lives here: "/Applications/X" becomes
// "<root>/Applications/X", "~/Library/Y" becomes "<home>/Library/Y". Relative
// paths are returned unchanged.
std::string ResolveFixedPath(const std::string& path);

// mkdir -p with the given mode (whatever the umask) for every folder created; true when
// the folder exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// Makes `path` a private folder of this user (see above): created when missing (its
// parent must exist), checked and, when only readable by others, closed otherwise.
// False with the reason in *error when it is refused or cannot be created.
bool EnsurePrivateDir(const std::string& path, std::string* error);

// "<runtime>/<relative>" ("" for the runtime folder itself, "coreaudio/capture" for a
// folder below it), with the runtime folder and every folder of `relative` made private
// as by EnsurePrivateDir; missing parents of the runtime folder are created with mode
// 0700. Empty, with the reason in *error, when one of them is refused.
std::string PrivateRuntimeDir(const std::string& relative, std::string* error);

enum class PrivateFile {
  kOpenOrCreate,  // an existing file of this user is opened, a missing one created
  kCreateNew,     // the file must not exist yet (EEXIST otherwise)
};

// Opens a file in a private folder for reading and writing (O_CLOEXEC), never through
// a link at its place: creates it exclusively with mode 0600 when missing; an existing
// one (kOpenOrCreate only) must be a regular file owned by this user that nobody else
// may write to. *created (optional) tells whether it was created. -1, with the reason
// in *error and errno set, otherwise.
int OpenPrivateFile(const std::string& path, PrivateFile mode, std::string* error, bool* created = nullptr);

}  // namespace platform
