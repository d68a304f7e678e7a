// What the system keeps of system extensions: the database of installed extensions and
// approvals ("/Library/SystemExtensions/db.plist" under the platform root, changed only
// under its lock), the installed copies beside it, and the manager's settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "file_lock.h"
#include "system_extensions.h"

namespace platform::systemextensions {

inline constexpr const char* kStateWaitingForUser = "activated_waiting_for_user";
inline constexpr const char* kStateEnabled = "activated_enabled";
inline constexpr const char* kStateWaitingForReboot = "activated_waiting_for_reboot";
inline constexpr const char* kStateUninstallOnReboot = "terminated_waiting_to_uninstall_on_reboot";

// A bundle identifier that may name files: letters, digits, "-", "_" and ".", not
// starting with ".", at most 255 characters.
bool IsValidIdentifier(const std::string& identifier);

// True when the executable is "<bundle>/Contents/MacOS/<name>" with a plain name.
bool ExecutableInside(const std::string& bundlePath, const std::string& executable);

struct ExtensionRecord {
  std::string identifier;
  std::string bundleVersion;
  std::string shortVersion;
  std::string category;
  std::string state;
  std::string bundlePath;  // the installed copy
  std::string executable;  // inside the installed copy
};

struct Database {
  std::vector<ExtensionRecord> extensions;  // in the order they were installed
  std::vector<std::string> approved;        // identifiers the user approved
  bool IsApproved(const std::string& identifier) const;
};

struct Settings {
  bool approvalRequired = false;
  std::optional<double> approvalDelaySeconds;
  bool activationRequiresRestart = false;
  bool deactivationRequiresRestart = false;
};

// The settings file; defaults for what it does not say (or when it is missing). A file
// that is not valid JSON is reported in the log and read as the defaults.
Settings LoadSettings();

std::string SystemExtensionsDirectory(bool create);

// Holds the database's lock (an exclusive lock on a file beside it) while it lives.
class DatabaseLock : public ExclusiveFileLock {
 public:
  DatabaseLock();
};

// Reads the database (empty when there is none yet); false when the file cannot be read
// as one, or when it or the system's extension folder is not for this user and root
// alone to change (platform::CheckTrustedPath). Call with the lock held.
bool LoadDatabase(Database* database, std::string* error);
bool SaveDatabase(const Database& database, std::string* error);
// True when a database file exists at all (no lock needed).
bool DatabaseExists();

// Whether an application's extension bundle may be installed: the bundle, every folder and
// file in it, and the folders on the way to it must be for nobody but this user and root
// to change (platform::CheckTrustedPath), it may hold nothing but folders, regular files
// and symbolic links, and no link in it may lead outside it. The system runs its copy as a
// program: a bundle others could have changed is refused, with the reason in *error.
// Links are never followed: each entry is opened without following one, and what was
// opened is checked. The copy makes the same walk and the same checks on what it copies.
bool CheckBundleSource(const std::string& bundlePath, std::string* error);

// Copies the bundle folder into a new folder of the system's extension folder, which
// only this user and root may change, checking every entry as CheckBundleSource does as it
// is copied, from the very file that was checked, and closes the copy to writes by anyone
// else. The copy is made in "<UUID>.partial" and renamed to "<UUID>" only when it is whole
// and "<bundle><executable>" in it is a program; answers the copy's path. Anything less
// fails, with no copy left: *refused (optional) tells a bundle refused by the checks from
// one that could not be copied. Call with the lock held.
bool InstallBundleCopy(const std::string& bundlePath, const std::string& executable, std::string* installedPath,
                       std::string* error, bool* refused = nullptr);
// Removes what writers of the system's extension folder that were killed midway left
// there: partial copies ("<UUID>.partial"), copies that no record of the database names
// ("<UUID>": copied, but killed before the record was saved) and temporaries of the
// database ("db.plist.tmp.*"); and undoes what a replacement killed midway left: the new
// version's process is stopped and the installed one's service published again (see
// WithdrawnServicePath). Every writer holds the database's lock from before it makes such
// an entry until it is renamed, recorded or removed, so while the caller holds the lock
// (nothing is done otherwise) whoever made one of them is gone. A copy that a recorded
// process still runs from is never removed.
void RemoveLeftovers(const DatabaseLock& lock, const Database& database);

// Where the extension's process `pid` publishes its service: a camera extension's
// provider listens at "<runtime>/camera/<name>.sock" (platform::camera), the name being
// the bundle's "CMIOExtension" / "CMIOExtensionMachServiceName", or without one the
// program's name and the process's id. Empty when it cannot be told (no process id for a
// name that needs one, a bundle that cannot be read, a runtime folder that is refused).
std::string ServicePath(const ExtensionRecord& record, pid_t pid);
// Where a replacement keeps the installed extension's service while the new version
// starts ("<service>.replaced"): the installed extension keeps serving the clients it
// has, and the new one can publish its own under the name.
std::string WithdrawnServicePath(const std::string& servicePath);
// True for "<system extensions folder>/<UUID>/<bundle>", the form of the copies made here.
bool IsInstalledCopy(const std::string& bundlePath);
// The same for a copy named through another name of the platform root (a link to it, as
// records of earlier runs may hold): true, with the path (and the executable, which must
// lie in it) rewritten to the root's one name.
bool ToInstalledCopy(std::string* bundlePath, std::string* executable);
// Removes an installed copy (and the folder made for it); nothing else.
void RemoveBundleCopy(const std::string& installedPath);

ExtensionProperties PropertiesOf(const ExtensionRecord& record);

}  // namespace platform::systemextensions
