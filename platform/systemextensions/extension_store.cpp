#include "extension_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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

std::string DatabasePath() { return SystemExtensionsDirectory(false) + "/db.plist"; }

const std::string* Text(const foundation::PlistDictionary& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.AsString();
}

const foundation::PlistArray* Array(const foundation::PlistDictionary& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end()) return nullptr;
  const auto* array = std::get_if<std::shared_ptr<foundation::PlistArray>>(&it->second.value);
  return array && *array ? array->get() : nullptr;
}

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

bool IsValidIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier[0] == '.') return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool ExecutableInside(const std::string& bundlePath, const std::string& executable) {
  const std::string macos = bundlePath + "/Contents/MacOS/";
  if (executable.size() <= macos.size() || executable.compare(0, macos.size(), macos) != 0) return false;
  const std::string name = executable.substr(macos.size());
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

bool Database::IsApproved(const std::string& identifier) const {
  return std::find(approved.begin(), approved.end(), identifier) != approved.end();
}

Settings LoadSettings() {
  Settings settings;
  const std::string dir = StateDirectory();
  if (dir.empty()) return settings;
  const nlohmann::json json = ReadSettingsFile(dir + "/settings.json", "System extensions", [](const std::string& line) {
    foundation::LogError("%s", line.c_str());
  });
  if (json.contains("userApproval") && json["userApproval"].is_string())
    settings.approvalRequired = json["userApproval"].get<std::string>() == "required";
  if (json.contains("approvalDelaySeconds") && json["approvalDelaySeconds"].is_number())
    settings.approvalDelaySeconds = std::max(0.0, json["approvalDelaySeconds"].get<double>());
  if (json.contains("activationRequiresRestart") && json["activationRequiresRestart"].is_boolean())
    settings.activationRequiresRestart = json["activationRequiresRestart"].get<bool>();
  if (json.contains("deactivationRequiresRestart") && json["deactivationRequiresRestart"].is_boolean())
    settings.deactivationRequiresRestart = json["deactivationRequiresRestart"].get<bool>();
  return settings;
}

std::string SystemExtensionsDirectory(bool create) {
  const std::string dir = ResolveFixedPath("/Library/SystemExtensions");
  if (create) MakeDirs(dir, 0755);
  return dir;
}

namespace {

// The system's extension folder, made when missing; empty, with the reason, when anyone
// but this user and root could change what is in it.
std::string TrustedExtensionsDirectory(std::string* error) {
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
  return open((dir + "/.db.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

DatabaseLock::DatabaseLock() : ExclusiveFileLock(OpenDatabaseLockFile()) {}

bool DatabaseExists() {
  struct stat st {};
  return stat(DatabasePath().c_str(), &st) == 0;
}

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
    for (const auto& item : *extensions) {
      const foundation::PlistDictionary* entry = item.AsDictionary();
      if (!entry) continue;
      ExtensionRecord record;
      auto take = [&](const char* key, std::string* field) {
        const std::string* text = Text(*entry, key);
        if (text) *field = *text;
        return text != nullptr;
      };
      take("category", &record.category);
      take("executable", &record.executable);
      if (take("identifier", &record.identifier) && take("bundleVersion", &record.bundleVersion) &&
          take("shortVersion", &record.shortVersion) && take("state", &record.state) &&
          take("bundlePath", &record.bundlePath) && IsValidIdentifier(record.identifier) &&
          IsInstalledCopy(record.bundlePath) && ExecutableInside(record.bundlePath, record.executable))
        database->extensions.push_back(record);  // others are no record of this system's
    }
  }
  if (const foundation::PlistArray* approved = Array(*dict, "approved"))
    for (const auto& item : *approved)
      if (const std::string* identifier = item.AsString()) database->approved.push_back(*identifier);
  return true;
}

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

bool CheckBundleSource(const std::string& bundlePath, std::string* error) {
  const std::string refused = "The extension bundle " + bundlePath + " cannot be installed: ";
  // Each entry is checked before anything in it is read, so a folder is entered only when
  // nobody else could have put anything there; folders that links lead to are walked as
  // well (the copy keeps the links), each once.
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<std::string> folders;
  auto check = [&](const std::string& path) {
    std::string refusal;
    if (!CheckTrustedPath(path, &refusal)) {
      *error = refused + refusal;
      return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && visited.insert({st.st_dev, st.st_ino}).second)
      folders.push_back(path);
    return true;
  };
  if (!check(bundlePath)) return false;
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (!check(it->path().string())) return false;
    if (ec) {
      *error = refused + "can't read " + folder + ": " + ec.message();
      return false;
    }
  }
  return true;
}

bool InstallBundleCopy(const std::string& bundlePath, std::string* installedPath, std::string* error) {
  if (!CheckBundleSource(bundlePath, error)) return false;
  const std::string dir = TrustedExtensionsDirectory(error);
  if (dir.empty()) return false;
  const std::string folder = dir + "/" + foundation::Uuid::Random().ToString();
  const std::string partial = folder + ".partial";
  const std::string name = fs::path(bundlePath).filename().string();
  std::error_code ec;
  // Readable by all, as the system's copies are, whatever the umask.
  fs::create_directory(partial, ec);
  if (!ec) fs::permissions(partial, fs::perms(0755), fs::perm_options::replace, ec);
  if (!ec)
    fs::copy(bundlePath, partial + "/" + name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  // The system's copy is for nobody else to change, whatever the original allowed.
  const fs::perms othersWrite = fs::perms::group_write | fs::perms::others_write;
  if (!ec) fs::permissions(partial, othersWrite, fs::perm_options::remove, ec);
  for (auto it = fs::recursive_directory_iterator(partial, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), othersWrite, fs::perm_options::remove, ec);
  if (!ec) fs::rename(partial, folder, ec);
  if (ec) {
    fs::remove_all(partial);
    *error = "Can't copy " + bundlePath + " into " + folder + ": " + ec.message();
    return false;
  }
  *installedPath = folder + "/" + name;
  return true;
}

bool IsInstalledCopy(const std::string& bundlePath) {
  const fs::path copy(bundlePath);
  const fs::path folder = copy.parent_path();
  const std::string name = copy.filename().string();
  return folder.parent_path() == fs::path(SystemExtensionsDirectory(false)) &&
         foundation::Uuid::Parse(folder.filename().string()).has_value() && !name.empty() && name != "." &&
         name != "..";
}

void RemoveBundleCopy(const std::string& installedPath) {
  if (!IsInstalledCopy(installedPath)) return;
  std::error_code ec;
  fs::remove_all(fs::path(installedPath).parent_path(), ec);
}

void RemoveLeftovers(const DatabaseLock& lock, const Database& database) {
  if (!lock.Held()) return;
  const std::string dir = SystemExtensionsDirectory(false);
  std::vector<std::string> recorded;
  for (const auto& record : database.extensions)
    recorded.push_back(fs::path(record.bundlePath).parent_path().filename().string());
  static const std::string kPartial = ".partial", kTemporary = "db.plist.tmp.";
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool partial = name.size() > kPartial.size() &&
                         name.compare(name.size() - kPartial.size(), kPartial.size(), kPartial) == 0 &&
                         foundation::Uuid::Parse(name.substr(0, name.size() - kPartial.size())).has_value();
    const bool unrecorded = foundation::Uuid::Parse(name).has_value() &&
                            std::find(recorded.begin(), recorded.end(), name) == recorded.end();
    const bool temporary = name.compare(0, kTemporary.size(), kTemporary) == 0;
    if (partial || unrecorded || temporary) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code ignored;
    fs::remove_all(path, ignored);  // a link is removed, not what it leads to
  }
}

ExtensionProperties PropertiesOf(const ExtensionRecord& record) {
  ExtensionProperties properties;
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
