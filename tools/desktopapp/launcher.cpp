// Pellix, the program of the desktop application's bundle Pellix.app: runs node on the
// desktop application's script that the bundle carries, as the launch agent starts it
// (desktopapp.js --serve, with the bridge addon of the bundle):
//
//   Pellix.app/Contents/MacOS/Pellix                 this program
//   Pellix.app/Contents/Resources/desktopapp.js      the script, and pictures.js beside it
//   Pellix.app/Contents/Resources/package.json       CommonJS, whatever a folder above says
//   Pellix.app/Contents/Resources/addons/oculet.node the addon it loads
//
// Like every program the platform runs, it runs nothing that someone other than this
// user and root could have changed: node, and every file and folder of the bundle (with
// the folders on the way to them, and where links in it lead), are checked first
// (pellix::CheckTrustedPath). Anything refused is named with the fix, and nothing runs.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "trusted_path.h"

#ifndef PELLIX_NODE
#error "PELLIX_NODE names the node program"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kStatusRefused = 77;  // what it would run could have been changed by others
constexpr int kStatusFailed = 71;   // the bundle cannot be found, or node cannot be started

// The bundle this program lies in: three levels above the program's real path.
std::string OwnBundle() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = '\0';
  return fs::path(path).parent_path().parent_path().parent_path().string();
}

// Every file and folder of the bundle, the bundle first; false with the first refusal.
bool CheckBundle(const std::string& bundle, std::string* refusal) {
  if (!pellix::CheckTrustedPath(bundle, refusal)) return false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!pellix::CheckTrustedPath(it->path().string(), refusal)) return false;
  }
  if (ec) {
    *refusal = "cannot read the bundle " + bundle + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bundle = OwnBundle();
  if (bundle.empty()) {
    std::fprintf(stderr, "Pellix: cannot find its own bundle: %s\n", std::strerror(errno));
    return kStatusFailed;
  }
  std::string refusal;
  if (!pellix::CheckTrustedPath(PELLIX_NODE, &refusal) || !CheckBundle(bundle, &refusal)) {
    std::fprintf(stderr, "Pellix: not started, since what it runs could have been changed by others: %s\n",
                 refusal.c_str());
    return kStatusRefused;
  }
  const std::string resources = bundle + "/Contents/Resources";
  const std::string script = resources + "/desktopapp.js";
  // The script loads its addons from "<PELLIX_BUILD_DIR>/addons": the bundle's.
  setenv("PELLIX_BUILD_DIR", resources.c_str(), 1);
  setenv("PELLIX_PLATFORM_MAIN_BUNDLE", bundle.c_str(), 1);
  std::vector<char*> args = {const_cast<char*>(PELLIX_NODE), const_cast<char*>(script.c_str()),
                             const_cast<char*>("--serve")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(PELLIX_NODE, args.data());
  std::fprintf(stderr, "Pellix: cannot start %s: %s\n", PELLIX_NODE, std::strerror(errno));
  return kStatusFailed;
}
