// systemextensionsctl: the user's side of system extensions.
//
//   systemextensionsctl list                 the installed extensions and their state
//   systemextensionsctl approve IDENTIFIER   approve an extension (as in the system settings)
//   systemextensionsctl restart              what a restart of the computer completes
#include <cstdio>
#include <string>
#include <vector>

#include "system_extensions.h"

namespace sx = platform::systemextensions;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: systemextensionsctl list\n"
               "       systemextensionsctl approve IDENTIFIER\n"
               "       systemextensionsctl restart\n");
  return 64;
}

int Failed(const std::string& error) {
  std::fprintf(stderr, "systemextensionsctl: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (args.size() == 1 && args[0] == "list") {
    std::vector<sx::InstalledExtension> extensions;
    if (!sx::ListInstalledExtensions(&extensions, &error)) return Failed(error);
    std::printf("%zu extension(s)\n", extensions.size());
    std::printf("enabled\tactive\tbundleID (version/bundleVersion)\t[state]\tpid\n");
    for (const auto& e : extensions)
      std::printf("%s\t%s\t%s (%s/%s)\t[%s]\t%d\n", e.properties.isEnabled ? "*" : "", e.pid ? "*" : "",
                  e.properties.bundleIdentifier.c_str(), e.properties.bundleShortVersion.c_str(),
                  e.properties.bundleVersion.c_str(), e.state.c_str(), e.pid);
    return 0;
  }
  if (args.size() == 2 && args[0] == "approve") return sx::ApproveExtension(args[1], &error) ? 0 : Failed(error);
  if (args.size() == 1 && args[0] == "restart") return sx::CompletePendingChangesAfterRestart(&error) ? 0 : Failed(error);
  return Usage();
}
