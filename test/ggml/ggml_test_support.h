// Helpers of the ggml runtime and speech engine tests: temporary folders, the
// environment, ggml directories laid out from fake or real libraries, and the
// names of the libraries the process has loaded.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ggml_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ggml-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.good()) throw std::runtime_error("cannot write " + path);
}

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
