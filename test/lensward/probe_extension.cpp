// probe_extension: a system extension for the manager's tests. Prints one line about
// itself (process, session, the version of the bundle it runs from, its open descriptors,
// whether a main-bundle setting reached it), then runs until SIGTERM and says so.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation.h"

int main() {
  int descriptors = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++descriptors;
    closedir(dir);
    --descriptors;  // the listing's own
  }
  const platform::foundation::PlistValue version =
      platform::foundation::Bundle::Main().ObjectForInfoDictionaryKey("CFBundleVersion");
  std::printf("probe pid=%d sid=%d version=%s descriptors=%d mainBundleSetting=%s\n", getpid(), getsid(0),
              version.AsString() ? version.AsString()->c_str() : "", descriptors,
              std::getenv("PELLIX_PLATFORM_MAIN_BUNDLE") ? "yes" : "no");
  std::fflush(stdout);
  platform::foundation::RunMainLoop();
  std::printf("probe %d stopped\n", getpid());
  return 0;
}
