// The workspace's application lookup: applications are bundles named "<name>.app" in
// the platform's application folders ("/Applications" and its subfolders one level
// down, "/Applications/Utilities", "/System/Applications", "~/Applications"), all
// resolved under the platform root.
#pragma once

#include <string>
#include <vector>

namespace platform::foundation {

class Workspace {
 public:
  static Workspace& Shared();

  // The full path of the application bundle with that name ("Lensward" or
  // "Lensward.app"); empty when there is none. Folders are searched in the order above.
  std::string FullPathForApplication(const std::string& name) const;
  // The application bundle whose "CFBundleIdentifier" is the identifier; empty when none.
  std::string PathForApplicationWithBundleIdentifier(const std::string& identifier) const;

 private:
  // The application bundles of the folders above, in search order.
  std::vector<std::string> Applications() const;
};

}  // namespace platform::foundation
