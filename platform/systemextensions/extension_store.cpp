/*
 * Keeps the system extension database, a property list of extension records and approved
 * identifiers in the system extension folder, together with the installed copies of extension
 * bundles. LoadDatabase and SaveDatabase convert between Database and that list; loading drops any
 * entry that lacks a required field or whose program is not a single name in Contents/MacOS of a
 * copy under the extension folder. InstallBundleCopy walks a source bundle through BundleWalk into
 * a "<uuid>.partial" folder, checks its links and its program, and then renames the folder into
 * place; CheckBundleSource does the same walk without copying. RemoveLeftovers, which needs a held
 * DatabaseLock, clears what interrupted replacements and installs left behind, but spares any
 * folder that a recorded running process runs from.
 */
#include "extension_store.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "extension_process.h"
#include "file_io.h"
#include "file_manager.h"
#include "foundation.h"
#include "platform_paths.h"
#include "stand_in_settings.h"

namespace platform::systemextensions {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;

namespace {

// The folder is not created here; LoadDatabase and SaveDatabase check it through
// TrustedExtensionsDirectory before they touch this path.
std::string DatabasePath() { return SystemExtensionsDirectory(false) + "/db.plist"; }

// realpath expands every link and "..", so two spellings of one folder compare equal afterwards.
// The result is false when the path cannot be resolved (for example, when it does not exist), and
// *real is then left as it was.
bool RealPathOf(const std::string& path, std::string* real) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return false;
  *real = buffer;
  return true;
}

// Null both when the key is missing and when its value is not a string, so a caller cannot tell
// the two apart.
const std::string* Text(const foundation::PlistDictionary& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.AsString();
}

const foundation::PlistArray* Array(const foundation::PlistDictionary& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end()) return nullptr;
  // Only a non-null shared array counts. A key that holds another type, or a null pointer, reads
  // as absent, and LoadDatabase then skips that section.
  const auto* array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&it->second.value);
  return array && *array ? array->get() : nullptr;
}

// Arrays and dictionaries sit in PlistValue behind shared pointers. This helper and the next one
// build that form for SaveDatabase.
foundation::PlistValue ArrayValue(foundation::PlistArray items) {
  foundation::PlistValue value;
  value.value = std::make_shared<foundation::PlistArray>(std::move(items));
  return value;
}

foundation::PlistValue DictionaryValue(foundation::PlistDictionary dict) {
  foundation::PlistValue value;
  value.value = std::make_shared<foundation::PlistDictionary>(std::move(dict));
  return value;
}

}  // namespace

// Identifiers become file names in the state folder ("<identifier>.pid", "<identifier>.log"). So
// they may hold only letters, digits, '-', '_' and '.', up to 255 characters, and may not start
// with a dot. No '/' can reach the path, and neither "." nor ".." can be an identifier. For
// example, "camera.driver-2" passes, while ".cam" and "a/b" fail.
bool IsValidIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier[0] == '.') return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// The program must be one name directly inside "<bundle>/Contents/MacOS/". With the bundle "/x/A",
// "/x/A/Contents/MacOS/A" passes. "/x/A/Contents/MacOS/" fails the length test because its name
// would be empty, and "/x/A/Contents/MacOS/sub/A" fails on the '/'.
bool ExecutableInside(const std::string& bundlePath, const std::string& executable) {
  const std::string macos = bundlePath + "/Contents/MacOS/";
  if (executable.size() <= macos.size() || executable.compare(0, macos.size(), macos) != 0) return false;
  const std::string name = executable.substr(macos.size());
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Linear search; a duplicate identifier in the list changes nothing.
bool Database::IsApproved(const std::string& identifier) const {
  return std::find(approved.begin(), approved.end(), identifier) != approved.end();
}

// Each key is taken only when its JSON type matches; otherwise the default in Settings stays.
// Without a usable state folder, nothing is read. Each problem the reader reports is logged as its
// own line.
Settings LoadSettings() {
  Settings settings;
  const std::string dir = StateDirectory();
  if (dir.empty()) return settings;
  const nlohmann::json json = ReadSettingsFile(dir + "/settings.json", "System extensions", [](const std::string& line) {
    foundation::LogError("%s", line.c_str());
  });
  // Any string other than "required" turns approval off.
  if (json.contains("userApproval") && json["userApproval"].is_string())
    settings.approvalRequired = json["userApproval"].get<std::string>() == "required";
  // Negative delays are clamped, so -3 becomes 0.
  if (json.contains("approvalDelaySeconds") && json["approvalDelaySeconds"].is_number())
    settings.approvalDelaySeconds = std::max(0.0, json["approvalDelaySeconds"].get<double>());
  if (json.contains("activationRequiresRestart") && json["activationRequiresRestart"].is_boolean())
    settings.activationRequiresRestart = json["activationRequiresRestart"].get<bool>();
  if (json.contains("deactivationRequiresRestart") && json["deactivationRequiresRestart"].is_boolean())
    settings.deactivationRequiresRestart = json["deactivationRequiresRestart"].get<bool>();
  return settings;
}

// With `create`, the folder and its parents are made with mode 0755. Whether the result can be
// used is judged afterwards, by CheckTrustedPath in TrustedExtensionsDirectory.
std::string SystemExtensionsDirectory(bool create) {
  const std::string dir = ResolveFixedPath("/Library/SystemExtensions");
  if (create) MakeDirs(dir, 0755);
  return dir;
}

namespace {

// The system's extension folder, made when missing; empty, with the reason, when anyone
// but this user and root could change what is in it.
std::string TrustedExtensionsDirectory(std::string* error) {
  // The folder is made before it is checked, so a system that has none yet gets one on first use.
  const std::string dir = SystemExtensionsDirectory(true);
  std::string refusal;
  if (CheckTrustedPath(dir, &refusal)) return dir;
  if (error) *error = "The system extension folder cannot be used: " + refusal;
  return "";
}

// The lock file sits in the platform root's folder beside the database.
int OpenDatabaseLockFile() {
  const std::string dir = TrustedExtensionsDirectory(nullptr);
  if (dir.empty()) return -1;
  // O_NOFOLLOW: a link placed at ".db.lock" makes the open fail rather than lock whatever it leads
  // to. This returns -1 when the folder is refused or the open fails.
  return open((dir + "/.db.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

// The lock file is opened and handed over while the lock is constructed. Callers such as
// RemoveLeftovers ask Held() to learn whether it was taken.
DatabaseLock::DatabaseLock() : ExclusiveFileLock(OpenDatabaseLockFile()) {}

// Any successful stat counts, whatever kind of file is there. A stat that fails for any reason
// reads as no database.
bool DatabaseExists() {
  struct stat st {};
  return stat(DatabasePath().c_str(), &st) == 0;
}

// The reset comes first, so every false return leaves an empty Database rather than a partly
// filled one. A folder that passes but holds no database file yields an empty database and true.
bool LoadDatabase(Database* database, std::string* error) {
  *database = Database();
  // Its records name programs the system runs: only this user's or root's are trusted.
  if (TrustedExtensionsDirectory(error).empty()) return false;
  if (!DatabaseExists()) return true;
  std::string refusal;
  if (!CheckTrustedPath(DatabasePath(), &refusal)) {
    *error = "The system extension database cannot be used: " + refusal;
    return false;
  }
  foundation::PlistValue root;
  pellix::FileError failure;
  if (!foundation::ReadPropertyListFile(DatabasePath(), &root, &failure)) {
    *error = "The system extension database " + DatabasePath() + " cannot be read: " + failure.reason;
    return false;
  }
  const foundation::PlistDictionary* dict = root.AsDictionary();
  if (!dict) {
    *error = "The system extension database " + DatabasePath() + " cannot be read: it is not a dictionary";
    return false;
  }
  if (const foundation::PlistArray* extensions = Array(*dict, "extensions")) {
    // Entries that are not dictionaries are skipped, so one malformed item does not lose the
    // others.
    for (const auto& item : *extensions) {
      const foundation::PlistDictionary* entry = item.AsDictionary();
      if (!entry) continue;
      ExtensionRecord record;
      auto take = [&](const char* key, std::string* field) {
        const std::string* text = Text(*entry, key);
        if (text) *field = *text;
        return text != nullptr;
      };
      // Category and program are read before the required chain, so a missing category stays
      // empty. The program must be in place before ToInstalledCopy, which rewrites it together
      // with bundlePath.
      take("category", &record.category);
      take("executable", &record.executable);
      if (take("identifier", &record.identifier) && take("bundleVersion", &record.bundleVersion) &&
          take("shortVersion", &record.shortVersion) && take("state", &record.state) &&
          take("bundlePath", &record.bundlePath) && IsValidIdentifier(record.identifier) &&
          ToInstalledCopy(&record.bundlePath, &record.executable) &&
          ExecutableInside(record.bundlePath, record.executable))
        database->extensions.push_back(record);  // others are no record of this system's
    }
  }
  // Non-string items are skipped; duplicates are kept as they are.
  if (const foundation::PlistArray* approved = Array(*dict, "approved"))
    for (const auto& item : *approved)
      if (const std::string* identifier = item.AsString()) database->approved.push_back(*identifier);
  return true;
}

// Every field is written, empty ones included, and the whole file is replaced. The folder is
// checked only once the tree is built, right before the write.
bool SaveDatabase(const Database& database, std::string* error) {
  foundation::PlistArray extensions;
  for (const auto& record : database.extensions) {
    foundation::PlistDictionary entry;
    entry["identifier"] = record.identifier;
    entry["bundleVersion"] = record.bundleVersion;
    entry["shortVersion"] = record.shortVersion;
    entry["category"] = record.category;
    entry["state"] = record.state;
    entry["bundlePath"] = record.bundlePath;
    entry["executable"] = record.executable;
    extensions.push_back(DictionaryValue(std::move(entry)));
  }
  // Each approved identifier becomes one string value, in the same order.
  foundation::PlistArray approved(database.approved.begin(), database.approved.end());
  foundation::PlistDictionary root;
  root["extensions"] = ArrayValue(std::move(extensions));
  root["approved"] = ArrayValue(std::move(approved));
  if (TrustedExtensionsDirectory(error).empty()) return false;
  pellix::FileError failure;
  if (!foundation::WritePropertyListFile(DatabasePath(), DictionaryValue(std::move(root)), false, &failure)) {
    *error = "Can't write the system extension database " + DatabasePath() + ": " + failure.reason;
    return false;
  }
  return true;
}

namespace {

// What a bundle holds, walked one entry at a time through descriptors: each entry is
// opened without following a link, and the open file (or folder) is what is checked and,
// for a copy, what is copied. Links are copied as they are; once everything is walked,
// each is resolved within the walked tree (its own links expanded there, never the
// system's) and refused when it leads outside it.
class BundleWalk {
 public:
  // The bundle's path is kept as given; every check and message in Run uses it.
  explicit BundleWalk(std::string bundlePath) : bundle_(std::move(bundlePath)) {}

  // Walks the bundle; with `into` (an open, empty folder, at `intoPath`) copies it there,
  // under the bundle's own name. False with error() and refused() otherwise.
  bool Run(int into, const std::string& intoPath) {
    // Set first, because Fail picks its wording from it: an empty intoPath_ means a check with no
    // copy.
    intoPath_ = intoPath;
    std::string refusal;
    if (!CheckTrustedPath(bundle_, &refusal)) return Refuse(refusal);
    // The folders on the way were checked just now: nobody else can change them.
    const int fd = open(bundle_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot read " + bundle_ + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return Fail("cannot read " + bundle_ + ": " + std::strerror(errno));
    }
    // The opened folder's own stat is checked, so what passes is the folder now held open, not
    // whatever the path names later.
    if (!CheckTrustedItem(bundle_, st, &refusal)) {
      close(fd);
      return Refuse(refusal);
    }
    // The copy takes the bundle's last path component; "/src/Cam.systemextension" becomes
    // "<intoPath>/Cam.systemextension".
    const std::string name = fs::path(bundle_).filename().string();
    int copy = -1;
    if (into >= 0 && !MakeFolder(into, name, intoPath_ + "/" + name, &copy)) {
      close(fd);
      return false;
    }
    std::vector<std::string> relative;
    // `relative` holds the names from the bundle's folder down to the current entry. Link and
    // MadeFolder records copy it from there.
    bool ok = Folder(fd, copy, bundle_, &relative);  // takes fd
    // Links are judged only after the whole walk, since a link may point at an entry walked later.
    // They are resolved in the copy whenever there is one, so what is judged is what was copied.
    if (ok) ok = CheckLinks(copy);
    // Modes come last: until then the copied folders stay 0700, so the walk can write into them
    // even when the bundle's own modes lack the owner's write bit.
    if (ok && copy >= 0) ok = CloseFolders(copy, st);
    if (copy >= 0) close(copy);
    return ok;
  }

  const std::string& error() const { return error_; }
  bool refused() const { return refused_; }

  // Whether "<copy>/<relative>" (relative links of the copy expanded) is a program.
  static bool IsProgramAt(int root, const std::string& relative) {
    struct stat st {};
    // Flags 0 follow links, so a program reached through a link inside the copy counts. It must be
    // a regular file with at least one execute bit.
    return fstatat(root, relative.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  }

 private:
  struct Link {
    // Ends with the link's own name; Resolve drops that last name to start from its folder.
    std::vector<std::string> relative;  // where it is, from the bundle's folder
    std::string target;
    std::string path;  // in the bundle, for messages
  };
  struct MadeFolder {
    std::string relative;  // from the copy's root folder ("" for the root)
    mode_t mode;
  };

  // refused_ separates a bundle that is not acceptable from a read or write failure;
  // InstallBundleCopy passes this on through *refused.
  bool Refuse(const std::string& refusal) {
    error_ = "The extension bundle " + bundle_ + " cannot be installed: " + refusal;
    refused_ = true;
    return false;
  }
  // Names the destination only when copying. refused_ is cleared, so whichever of the two was
  // called last decides.
  bool Fail(const std::string& why) {
    error_ = intoPath_.empty() ? "The extension bundle " + bundle_ + " cannot be installed: " + why
                               : "Can't copy " + bundle_ + " into " + intoPath_ + ": " + why;
    refused_ = false;
    return false;
  }

  // The mode of a copy: the original's permissions without any write but the owner's.
  static mode_t CopyMode(const struct stat& st) {
    // Special bits are dropped and group and other lose write: 0775 becomes 0755, 0666 becomes
    // 0644, and 04755 becomes 0755.
    return st.st_mode & 0777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  }

  static std::string Kind(mode_t mode) {
    // Only reached for modes that are neither regular, folder, nor link.
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
  }

  // A new folder `name` in `at`, for now this user's alone (its own mode is given once
  // everything is in it): its open descriptor in *fd.
  bool MakeFolder(int at, const std::string& name, const std::string& path, int* fd) {
    // mkdirat fails with EEXIST on a name already present. Each copied folder is therefore new, so
    // the walk never merges into existing content.
    if (mkdirat(at, name.c_str(), 0700) != 0) return Fail("cannot write " + path + ": " + std::strerror(errno));
    *fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW makes sure the folder opened is the one just made, not a link put in its place.
    if (*fd < 0) return Fail("cannot write " + path + ": " + std::strerror(errno));
    return true;
  }

  static std::string Joined(const std::vector<std::string>& names) {
    std::string joined;
    // {"Contents","MacOS","A"} gives "Contents/MacOS/A", and no names give "".
    for (const auto& name : names) joined += (joined.empty() ? "" : "/") + name;
    return joined;
  }

  // Walks the open folder `fd` (taken over) at `path`, copying into `copy` (-1: no copy).
  bool Folder(int fd, int copy, const std::string& path, std::vector<std::string>* relative) {
    // fdopendir takes ownership of fd; on failure fd is closed here, so the caller never closes it
    // either way.
    DIR* dir = fdopendir(fd);
    if (!dir) {
      const int code = errno;
      close(fd);
      return Fail("cannot read " + path + ": " + std::strerror(code));
    }
    std::vector<std::string> names;
    // errno is reset before each readdir, because a null result alone cannot tell the end of the
    // listing from an error.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
      errno = 0;
    }
    const int listing = errno;
    // Fail always returns false, so a listing error sets both the message and ok.
    bool ok = listing == 0 || Fail("cannot read " + path + ": " + std::strerror(listing));
    // Sorted, so the order of the walk and of links_ and folders_ does not depend on readdir
    // order. The loop stops at the first entry that fails.
    std::sort(names.begin(), names.end());
    for (size_t i = 0; ok && i < names.size(); ++i) {
      relative->push_back(names[i]);
      // Each entry is found relative to the open folder's descriptor, never by re-resolving a path
      // that could have been swapped meanwhile.
      ok = Entry(dirfd(dir), copy, names[i], path + "/" + names[i], relative);
      relative->pop_back();
    }
    closedir(dir);
    return ok;
  }

  bool Entry(int at, int copy, const std::string& name, const std::string& path, std::vector<std::string>* relative) {
    // Only used in messages.
    const std::string copyPath = intoPath_ + "/" + fs::path(bundle_).filename().string() + "/" + Joined(*relative);
    struct stat found {};
    // AT_SYMLINK_NOFOLLOW makes a link show as itself.
    if (fstatat(at, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISLNK(found.st_mode)) {
      // The buffer is two bytes longer than the size lstat reported. A read that fills the whole
      // buffer means the link changed between the two calls: st_size 10 gives 12 bytes, and n of
      // 12 is refused.
      std::vector<char> target(static_cast<size_t>(found.st_size) + 2);
      const ssize_t n = readlinkat(at, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size())
        return Fail("cannot read " + path + ": " + (n < 0 ? std::strerror(errno) : "it changed while it was read"));
      Link link{*relative, std::string(target.data(), static_cast<size_t>(n)), path};
      // The target is recreated verbatim in the copy; whether it stays inside is decided later by
      // CheckLinks.
      if (copy >= 0 && symlinkat(link.target.c_str(), copy, name.c_str()) != 0)
        return Fail("cannot write " + copyPath + ": " + std::strerror(errno));
      links_.push_back(std::move(link));
      return true;
    }
    if (!S_ISDIR(found.st_mode) && !S_ISREG(found.st_mode))
      return Refuse("refusing " + path + ": it is " + Kind(found.st_mode) +
                    ", not a regular file, a folder or a symbolic link");
    // Opened without following a link and without waiting (for a FIFO put there meanwhile);
    // from here on only the open file counts.
    const int fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int code = errno;
      close(fd);
      return Fail("cannot read " + path + ": " + std::strerror(code));
    }
    std::string refusal;
    // Checked again on the open file, because the entry may have been replaced since fstatat. An
    // empty refusal means the type test failed before CheckTrustedItem ran.
    if ((!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) || !CheckTrustedItem(path, st, &refusal)) {
      close(fd);
      if (refusal.empty())
        refusal = "refusing " + path + ": it is " + Kind(st.st_mode) + ", not a regular file, a folder or a symbolic link";
      return Refuse(refusal);
    }
    if (S_ISDIR(st.st_mode)) {
      int made = -1;
      if (copy >= 0 && !MakeFolder(copy, name, copyPath, &made)) {
        close(fd);
        return false;
      }
      const bool ok = Folder(fd, made, path, relative);  // takes fd
      if (made >= 0) {
        close(made);
        // Pushed only once its contents are done, so a folder comes after everything inside it in
        // folders_.
        folders_.push_back({Joined(*relative), CopyMode(st)});
      }
      return ok;
    }
    // Without a copy, a regular file is only checked, never read.
    const bool ok = copy < 0 || CopyFile(fd, copy, name, st, path, copyPath);
    close(fd);
    return ok;
  }

  bool CopyFile(int from, int copy, const std::string& name, const struct stat& st, const std::string& path,
                const std::string& copyPath) {
    // The file was opened without waiting; reading waits as usual.
    fcntl(from, F_SETFL, fcntl(from, F_GETFL) & ~O_NONBLOCK);
    // O_EXCL refuses a name that already exists in the fresh folder. The file stays 0600 until its
    // content is written; only then does it get CopyMode.
    const int to = openat(copy, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) return Fail("cannot write " + copyPath + ": " + std::strerror(errno));
    // One 128 KiB buffer is reused for every file of the walk.
    buffer_.resize(1 << 17);
    bool ok = true;
    for (;;) {
      const ssize_t n = read(from, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = Fail("cannot read " + path + ": " + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      if (!pellix::WriteAll(to, buffer_.data(), static_cast<size_t>(n))) {
        ok = Fail("cannot write " + copyPath + ": " + std::strerror(errno));
        break;
      }
    }
    // Applied only after a full copy, so a half-written file never carries the bundle's execute
    // bits.
    if (ok && fchmod(to, CopyMode(st)) != 0) ok = Fail("cannot write " + copyPath + ": " + std::strerror(errno));
    if (close(to) != 0 && ok) ok = Fail("cannot write " + copyPath + ": " + std::strerror(errno));
    return ok;
  }

  enum class LinkEnd { kInside, kOutside, kTooManyLinks, kUnreadable };

  // Where a link leads, resolved within the tree at `root` (the bundle or its copy) as the
  // system would resolve it there, links on the way expanded: outside when it is absolute
  // or climbs above the root. One that leads to nothing there leads nowhere outside either.
  static LinkEnd Resolve(int root, const Link& link) {
    // Example: "Contents/Resources/l" pointing to "../MacOS/A" starts at [Contents, Resources].
    // ".." leaves [Contents], then "MacOS" and "A" are stat'ed there, and the result is inside.
    // Pointing to "../../../x" instead, the third ".." finds the list empty, so the result is
    // outside.
    std::vector<std::string> at(link.relative.begin(), link.relative.end() - 1);  // its folder
    std::deque<std::string> pending;
    // Counts the link being resolved; the chain is refused once more than 40 links have been
    // expanded.
    int links = 1;
    auto expand = [&](const std::string& target) {
      if (!target.empty() && target[0] == '/') return false;
      std::vector<std::string> names;
      for (const auto& part : fs::path(target)) names.push_back(part.string());
      // Pushed at the front, so a link's own target is walked before the names that followed it.
      pending.insert(pending.begin(), names.begin(), names.end());
      return true;
    };
    if (!expand(link.target)) return LinkEnd::kOutside;
    while (!pending.empty()) {
      const std::string name = pending.front();
      pending.pop_front();
      // Empty parts, as a trailing slash gives, and "." leave the position unchanged.
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (at.empty()) return LinkEnd::kOutside;
        at.pop_back();
        continue;
      }
      at.push_back(name);
      const std::string here = Joined(at);
      struct stat st {};
      if (fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? LinkEnd::kInside : LinkEnd::kUnreadable;
      if (!S_ISLNK(st.st_mode)) continue;
      if (++links > 40) return LinkEnd::kTooManyLinks;
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      const ssize_t n = readlinkat(root, here.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return LinkEnd::kUnreadable;
      // The link's name is replaced by its target, resolved from the link's folder, as the system
      // resolves a relative link.
      at.pop_back();
      if (!expand(std::string(target.data(), static_cast<size_t>(n)))) return LinkEnd::kOutside;
    }
    return LinkEnd::kInside;
  }

  // Every link walked, resolved within the copy (or, without one, the bundle itself).
  bool CheckLinks(int copy) {
    int root = copy;
    // With no copy, the bundle itself is opened as the root; only then is it closed here.
    if (root < 0) {
      root = open(bundle_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) return Fail("cannot read " + bundle_ + ": " + std::strerror(errno));
    }
    bool ok = true;
    for (const Link& link : links_) {
      switch (Resolve(root, link)) {
        case LinkEnd::kInside:
          continue;
        case LinkEnd::kOutside:
          ok = Refuse("refusing " + link.path + ": it is a symbolic link that leads outside the bundle (to " +
                      link.target + ")");
          break;
        case LinkEnd::kTooManyLinks:
          ok = Refuse("refusing " + link.path + ": it is a symbolic link that leads through too many links");
          break;
        case LinkEnd::kUnreadable:
          ok = Fail("cannot resolve the link " + link.path);
          break;
      }
      // Stops at the first link that is not inside, so only that link is reported.
      break;
    }
    if (copy < 0) close(root);
    return ok;
  }

  // Gives the copied folders their modes, innermost first, the copy's root last.
  bool CloseFolders(int copy, const struct stat& rootStat) {
    // Each saved mode is applied through its path relative to the copy's root, and the root gets
    // the bundle folder's own CopyMode. The first failure stops the rest.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
      if (fchmodat(copy, it->relative.c_str(), it->mode, 0) != 0)
        return Fail("cannot write " + it->relative + ": " + std::strerror(errno));
    if (fchmod(copy, CopyMode(rootStat)) != 0) return Fail("cannot write the copy: " + std::string(std::strerror(errno)));
    return true;
  }

  const std::string bundle_;
  std::string intoPath_;
  std::string error_;
  bool refused_ = false;
  std::vector<Link> links_;
  std::vector<MadeFolder> folders_;
  std::vector<char> buffer_;
};

}  // namespace

namespace {

// Removes a copy's folder with everything in it. The folders of a copy are this user's
// and may have been given a mode without the owner's write permission (as the bundle's
// had): they are opened to their owner first. A link is removed, not what it leads to.
void RemoveCopyFolder(const fs::path& folder) {
  // symlink_status keeps links from being followed. Owner read, write and search are added on each
  // folder before descending, because entries cannot be listed or removed from a folder that lacks
  // them. All errors are ignored, since the removal is best effort.
  std::function<void(const fs::path&)> open = [&](const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      open(it->path());
  };
  open(folder);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

// A walk without a copy: every entry and link is checked and nothing is written. *error is set
// only on false.
bool CheckBundleSource(const std::string& bundlePath, std::string* error) {
  BundleWalk walk(bundlePath);
  if (walk.Run(-1, "")) return true;
  *error = walk.error();
  return false;
}

// The bundle is copied into "<dir>/<uuid>.partial/<name>". Only once it is complete is it renamed
// to "<dir>/<uuid>", with *installedPath "<dir>/<uuid>/<name>". *refused is true only when the
// bundle itself is not acceptable, not for read or write failures.
bool InstallBundleCopy(const std::string& bundlePath, const std::string& executable, std::string* installedPath,
                       std::string* error, bool* refused) {
  if (refused) *refused = false;
  const std::string dir = TrustedExtensionsDirectory(error);
  if (dir.empty()) return false;
  // A random UUID gives each install a fresh folder, and RemoveLeftovers recognises copies and
  // partial copies by that name.
  const std::string folder = dir + "/" + foundation::Uuid::Random().ToString();
  const std::string partial = folder + ".partial";
  const std::string name = fs::path(bundlePath).filename().string();
  // Mode 0700 while filling; the finished folder gets 0755 below.
  if (mkdir(partial.c_str(), 0700) != 0) {
    *error = "Can't copy " + bundlePath + " into " + folder + ": cannot write " + partial + ": " + std::strerror(errno);
    return false;
  }
  // Every failure after the folder exists removes the partial copy, so only a killed install
  // leaves a ".partial" behind.
  auto discard = [&](const std::string& why, bool refusal) {
    RemoveCopyFolder(partial);
    *error = why;
    if (refused) *refused = refusal;
    return false;
  };
  const int into = open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (into < 0) return discard("Can't copy " + bundlePath + " into " + folder + ": " + std::strerror(errno), false);
  BundleWalk walk(bundlePath);
  bool copied = walk.Run(into, folder);
  // Readable by all, as the system's copies are, whatever the umask.
  if (copied && fchmod(into, 0755) != 0) {
    close(into);
    return discard("Can't copy " + bundlePath + " into " + folder + ": " + std::strerror(errno), false);
  }
  // The program is checked in the copy, not the source, and `executable` is joined to the bundle's
  // name with no separator added.
  const bool program = copied && BundleWalk::IsProgramAt(into, name + executable);
  close(into);
  if (!copied) return discard(walk.error(), walk.refused());
  if (!program)
    return discard("The extension bundle " + bundlePath + " cannot be installed: its copy has no program " +
                       name + executable,
                   true);
  // A single rename makes the finished copy appear under its final name all at once.
  if (rename(partial.c_str(), folder.c_str()) != 0)
    return discard("Can't copy " + bundlePath + " into " + folder + ": " + std::strerror(errno), false);
  *installedPath = folder + "/" + name;
  return true;
}

// Purely textual: "<extension folder>/<uuid>/<name>" in exactly the spelling
// SystemExtensionsDirectory returns, with no link resolution.
bool IsInstalledCopy(const std::string& bundlePath) {
  const fs::path copy(bundlePath);
  const fs::path folder = copy.parent_path();
  const std::string name = copy.filename().string();
  return folder.parent_path() == fs::path(SystemExtensionsDirectory(false)) &&
         foundation::Uuid::Parse(folder.filename().string()).has_value() && !name.empty() && name != "." &&
         name != "..";
}

// For records that reach a copy through another spelling of the extension folder. The folder above
// the UUID must resolve to the same real path as the system's folder. Example:
// "/alias/<uuid>/Cam.systemextension", with /alias resolving there, becomes
// "<system>/<uuid>/Cam.systemextension", and the program keeps its part after the bundle path.
bool ToInstalledCopy(std::string* bundlePath, std::string* executable) {
  if (IsInstalledCopy(*bundlePath)) return true;
  const fs::path copy(*bundlePath);
  const std::string folder = copy.parent_path().filename().string(), name = copy.filename().string();
  const std::string system = SystemExtensionsDirectory(false);
  std::string named, real;
  if (!foundation::Uuid::Parse(folder).has_value() || name.empty() || name == "." || name == ".." ||
      !RealPathOf(copy.parent_path().parent_path().string(), &named) || !RealPathOf(system, &real) || named != real)
    return false;
  const std::string renamed = system + "/" + folder + "/" + name;
  // The program must lie under "<bundlePath>/". This is checked before either field changes, so a
  // false return leaves both untouched.
  if (executable->compare(0, bundlePath->size() + 1, *bundlePath + "/") != 0) return false;
  *executable = renamed + executable->substr(bundlePath->size());
  *bundlePath = renamed;
  return true;
}

void RemoveBundleCopy(const std::string& installedPath) {
  // Only paths shaped like an installed copy are removed, and then the whole UUID folder goes.
  if (!IsInstalledCopy(installedPath)) return;
  RemoveCopyFolder(fs::path(installedPath).parent_path());
}

std::string ServicePath(const ExtensionRecord& record, pid_t pid) {
  std::string name;
  // The name comes from CMIOExtensionMachServiceName in the bundle's CMIOExtension dictionary; a
  // bundle that cannot be loaded gives an empty path.
  if (std::shared_ptr<foundation::Bundle> bundle = foundation::Bundle::AtPath(record.bundlePath)) {
    if (const foundation::PlistDictionary* camera = bundle->ObjectForInfoDictionaryKey("CMIOExtension").AsDictionary()) {
      auto it = camera->find("CMIOExtensionMachServiceName");
      if (it != camera->end() && it->second.AsString()) name = *it->second.AsString();
    }
  } else {
    return std::string();
  }
  // Without a usable name, or with one holding '/', the fallback is "<program file name>-<pid>".
  // For example, ".../MacOS/Cam" with pid 4242 gives "Cam-4242.sock". A pid of 0, as
  // RemoveLeftovers passes, gives no fallback and so an empty result.
  if (name.empty() || name.find('/') != std::string::npos) {
    if (pid <= 0) return std::string();
    name = fs::path(record.executable).filename().string() + "-" + std::to_string(pid);
  }
  std::string refused;
  // The reason for an unusable runtime folder is dropped; the caller only sees an empty path.
  const std::string dir = PrivateRuntimeDir("camera", &refused);
  return dir.empty() ? dir : dir + "/" + name + ".sock";
}

std::string WithdrawnServicePath(const std::string& servicePath) { return servicePath + ".replaced"; }

void RemoveLeftovers(const DatabaseLock& lock, const Database& database) {
  // Everything below assumes no other starter or installer is active, which only the held lock
  // assures.
  if (!lock.Held()) return;
  // A replacement killed midway: its new process goes, and the installed extension's
  // service, withdrawn for it, is published again (or removed, when its process is gone).
  StopIncomingProcessesLeft(lock);
  for (const auto& record : database.extensions) {
    // Only extensions with a declared service name are handled here, since pid 0 allows no
    // fallback name.
    const std::string service = ServicePath(record, 0);
    if (service.empty()) continue;
    const std::string withdrawn = WithdrawnServicePath(service);
    struct stat st {};
    // lstat, so a link left under that name is handled as the link itself.
    if (lstat(withdrawn.c_str(), &st) != 0) continue;
    // The withdrawn socket is put back only while the installed process still runs and the rename
    // succeeds; otherwise it is deleted.
    if (!RunningProcess(record.identifier, nullptr) || rename(withdrawn.c_str(), service.c_str()) != 0)
      unlink(withdrawn.c_str());
  }
  const std::string dir = SystemExtensionsDirectory(false);
  std::vector<std::string> recorded;
  // Recorded copies are known by the UUID folder that holds each recorded bundle.
  for (const auto& record : database.extensions)
    recorded.push_back(fs::path(record.bundlePath).parent_path().filename().string());
  // Three kinds of leftover: "<uuid>.partial" from an interrupted install, a UUID folder that no
  // record names, and "db.plist.tmp." files, which no writer can still be using under the held
  // lock.
  static const std::string kPartial = ".partial", kTemporary = "db.plist.tmp.";
  std::error_code ec;
  std::vector<fs::path> leftovers;
  // A listing error ends the scan, and only what was found up to then is removed.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool partial = name.size() > kPartial.size() &&
                         name.compare(name.size() - kPartial.size(), kPartial.size(), kPartial) == 0 &&
                         foundation::Uuid::Parse(name.substr(0, name.size() - kPartial.size())).has_value();
    // Compared by folder name only, so a recorded bundle path in another spelling still protects
    // its folder.
    const bool unrecorded = foundation::Uuid::Parse(name).has_value() &&
                            std::find(recorded.begin(), recorded.end(), name) == recorded.end();
    const bool temporary = name.compare(0, kTemporary.size(), kTemporary) == 0;
    if (partial || unrecorded || temporary) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    // Never the files of an extension that runs (a replacement that could neither stop the
    // installed extension nor record it again leaves its copy unrecorded).
    if (RecordedProcessRunsFrom(path.string())) continue;
    RemoveCopyFolder(path);  // a link is removed, not what it leads to
  }
}

// Only the three known states set a flag; any other state string leaves all three false.
ExtensionProperties PropertiesOf(const ExtensionRecord& record) {
  ExtensionProperties properties;
  // The file URL is built from the stored path, which loading has already turned into the
  // extension folder's own spelling.
  properties.url = foundation::FileURLString(record.bundlePath);
  properties.bundleIdentifier = record.identifier;
  properties.bundleVersion = record.bundleVersion;
  properties.bundleShortVersion = record.shortVersion;
  properties.isEnabled = record.state == kStateEnabled;
  properties.isAwaitingUserApproval = record.state == kStateWaitingForUser;
  properties.isUninstalling = record.state == kStateUninstallOnReboot;
  return properties;
}

}  // namespace platform::systemextensions
