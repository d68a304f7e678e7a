/*
 * Finds application bundles by listing the application folders, each resolved through
 * ResolveFixedPath, and matches them either by bundle file name or by the identifier a Bundle
 * reports. Applications rebuilds the full ordered list on every call. Both lookups scan that list
 * and return the first match, so a bundle in an earlier folder shadows a same-named one later.
 */
#include "workspace.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation.h"
#include "platform_paths.h"

namespace platform::foundation {
namespace {

// A path that stat cannot read counts as not a folder, so missing paths are skipped rather than
// reported.
bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only when something precedes ".app", so a bare ".app" entry is not taken as a bundle.
bool EndsWithApp(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0; }

// Entries of a folder, sorted, without hidden ones.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened yields an empty list; the callers simply find nothing there.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  // Sorting makes the search order independent of the order readdir returns entries in.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Workspace& Workspace::Shared() {
  // Created once and never deleted, so the reference stays valid during static destruction; local
  // static initialisation is thread-safe in C++11.
  static Workspace* shared = new Workspace();
  return *shared;
}

std::vector<std::string> Workspace::Applications() const {
  std::vector<std::string> apps;
  const std::string applications = ResolveFixedPath("/Applications");
  std::vector<std::string> subfolders;
  // Bundles directly in the folder come first, in name order; other folders are kept for a
  // one-level-down pass, except Utilities, which the fixed list below searches later.
  for (const auto& name : Entries(applications)) {
    std::string path = applications + "/" + name;
    if (!IsDir(path)) continue;
    if (EndsWithApp(name)) apps.push_back(path);
    else if (name != "Utilities") subfolders.push_back(path);
  }
  for (const auto& folder : subfolders)
    for (const auto& name : Entries(folder))
      if (EndsWithApp(name) && IsDir(folder + "/" + name)) apps.push_back(folder + "/" + name);
  // These folders come after /Applications and its subfolders.
  for (const char* fixed : {"/Applications/Utilities", "/System/Applications", "~/Applications"}) {
    const std::string folder = ResolveFixedPath(fixed);
    for (const auto& name : Entries(folder))
      if (EndsWithApp(name) && IsDir(folder + "/" + name)) apps.push_back(folder + "/" + name);
  }
  return apps;
}

std::string Workspace::FullPathForApplication(const std::string& name) const {
  // A name containing '/' is refused, because the suffix match below could otherwise span folder
  // levels.
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  // Example: "Foo" becomes "Foo.app", and a path must end in "/Foo.app", so ".../XFoo.app" does
  // not match.
  const std::string wanted = EndsWithApp(name) ? name : name + ".app";
  for (const auto& path : Applications())
    if (path.size() > wanted.size() && path.compare(path.size() - wanted.size() - 1, std::string::npos, "/" + wanted) == 0)
      return path;
  return std::string();
}

std::string Workspace::PathForApplicationWithBundleIdentifier(const std::string& identifier) const {
  if (identifier.empty()) return std::string();
  for (const auto& path : Applications())
    if (Bundle(path).BundleIdentifier() == identifier) return path;
  return std::string();
}

}  // namespace platform::foundation
