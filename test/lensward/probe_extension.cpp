// probe_extension: a system extension for the manager's tests. Prints one line about
// itself (process, session, the version of the bundle it runs from, its open descriptors,
// whether a main-bundle setting reached it, whether the manager's record of its process
// named it as it started), publishes its service as a camera extension does (a provider
// without cameras), then runs until SIGTERM and says so.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "camera_extension.h"
#include "foundation.h"

namespace {

// "self" when the manager's process file for this extension names this process, "none"
// when there is none, "other" otherwise.
std::string RecordAtStart(const std::string& identifier) {
  const char* runtime = std::getenv("PELLIX_PLATFORM_RUNTIME");
  if (!runtime) return "none";
  std::ifstream in(std::string(runtime) + "/systemextensions/" + identifier + ".pid");
  long pid = 0;
  if (!(in >> pid)) return "none";
  return pid == getpid() ? "self" : "other";
}

class Provider : public platform::camera::ProviderSource {
 public:
  bool ConnectClient(const platform::camera::ClientRef&, std::string*) override { return true; }
  void DisconnectClient(const platform::camera::ClientRef&) override {}
  platform::camera::PropertySet AvailableProperties() override { return {}; }
  bool ProviderProperties(const platform::camera::PropertySet&, platform::camera::PropertyStates*,
                          std::string*) override {
    return true;
  }
  bool SetProviderProperties(const platform::camera::PropertyStates&, std::string*) override { return true; }
};

}  // namespace

int main() {
  const std::string record = RecordAtStart(platform::foundation::Bundle::Main().BundleIdentifier());
  int descriptors = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++descriptors;
    closedir(dir);
    --descriptors;  // the listing's own
  }
  const platform::foundation::PlistValue version =
      platform::foundation::Bundle::Main().ObjectForInfoDictionaryKey("CFBundleVersion");
  std::printf("probe pid=%d sid=%d version=%s descriptors=%d mainBundleSetting=%s record=%s\n", getpid(), getsid(0),
              version.AsString() ? version.AsString()->c_str() : "", descriptors,
              std::getenv("PELLIX_PLATFORM_MAIN_BUNDLE") ? "yes" : "no", record.c_str());
  std::fflush(stdout);
  static Provider source;  // lives for the process
  const auto provider = platform::camera::ExtensionProvider::Create(&source, nullptr);
  std::string error;
  if (!platform::camera::ExtensionProvider::StartService(provider, &error)) {
    std::printf("probe %d cannot publish its service: %s\n", getpid(), error.c_str());
    return 1;
  }
  platform::foundation::RunMainLoop();
  platform::camera::ExtensionProvider::StopService(provider);
  std::printf("probe %d stopped\n", getpid());
  return 0;
}
