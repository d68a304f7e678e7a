#include "module_path.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

bool GetCurrModulePath(std::string& directory, std::string& error) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetCurrModulePath), &info) == 0 || info.dli_fname == nullptr) {
    error = "dladdr() failed";
    return false;
  }
  // realpath with a null buffer allocates one as long as the path needs.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr), &std::free);
  if (!resolved) {
    error = "realpath() failed with: " + std::to_string(errno);
    return false;
  }
  std::string path(resolved.get());
  directory = path.substr(0, path.rfind('/') + 1);
  return true;
}
