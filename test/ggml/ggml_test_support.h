// Helpers of the ggml runtime and speech engine tests: temporary folders, the
// environment, ggml directories laid out from fake or real libraries, and the
// names of the libraries the process has loaded.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../lib/test_files.h"

namespace ggml_test {

namespace fs = std::filesystem;

using pellix_test::ScopedEnv;
using pellix_test::TempDir;
using pellix_test::WriteFile;

// Copies every file of from into to. A copy is a library of its own to the loader,
// so each test gets fresh fake state.
inline void CopyFiles(const std::string& from, const std::string& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), fs::path(to) / entry.path().filename());
  }
}

// A copy of a fake ggml's folder, named by NEUVEX_GGML_DIR while it lives.
class FakeGgmlDir {
 public:
  explicit FakeGgmlDir(const std::string& fake, const std::string& suffix = "")
      : env_("NEUVEX_GGML_DIR", (CopyFiles(fake, dir_.str()), dir_.str() + suffix)) {}
  const TempDir& dir() const { return dir_; }
  std::string core() const { return dir_ / "libggml.so"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Links ggml's libraries from its package folder into directory, with
// "libggml.so" naming the core library, as the build lays out the addons' folder.
inline void LinkRealGgml(const std::string& directory, bool withCore = true) {
  for (const auto& entry : fs::directory_iterator(PELLIX_GGML_PACKAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("libggml", 0) == 0 && entry.path().extension() == ".so") {
      fs::create_symlink(entry.path(), fs::path(directory) / name);
    }
  }
  if (withCore) fs::create_symlink(PELLIX_GGML_CORE_NAME, fs::path(directory) / "libggml.so");
}

// The names under which the process loaded its shared objects.
inline std::vector<std::string> LoadedObjects() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  return names;
}

inline bool IsLoaded(const std::string& name) {
  for (const std::string& loaded : LoadedObjects()) {
    if (loaded == name) return true;
  }
  return false;
}

// A function of a library the process already loaded from path.
template <class Function>
Function Probe(const std::string& path, const char* symbol) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error(path + " is not loaded");
  void* address = dlsym(handle, symbol);
  dlclose(handle);  // drops only the reference NOLOAD took
  if (address == nullptr) throw std::runtime_error(std::string(symbol) + " missing in " + path);
  return reinterpret_cast<Function>(address);
}

}  // namespace ggml_test
