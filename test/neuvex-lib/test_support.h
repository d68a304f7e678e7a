// Helpers of the inference library tests: temporary folders, files, and the
// stand-in library opened through its factory functions.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "neuvex_interface.h"

namespace neuvex_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "neuvex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  ASSERT_TRUE(file.good()) << path;
}

// The stand-in library, opened once for the test process as the addons open it.
class Library {
 public:
  static neuvex::IPipelineFactory* CreateFactory() { return Get().corvia_(); }
  static neuvex::IEffectsEngine* CreateEngine() { return Get().effects_(); }

 private:
  Library() {
    handle_ = dlopen(NEUVEX_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    corvia_ = reinterpret_cast<neuvex::CreateNeuvexCorviaFunction>(dlsym(handle_, neuvex::kCreateNeuvexCorviaSymbol));
    effects_ = reinterpret_cast<neuvex::CreateNeuvexFunction>(dlsym(handle_, neuvex::kCreateNeuvexSymbol));
    if (corvia_ == nullptr || effects_ == nullptr) throw std::runtime_error("factory symbols missing");
  }
  static Library& Get() {
    static Library library;
    return library;
  }

  void* handle_ = nullptr;
  neuvex::CreateNeuvexCorviaFunction corvia_ = nullptr;
  neuvex::CreateNeuvexFunction effects_ = nullptr;
};

// The key/value texts that follow a device record's description.
inline std::vector<std::pair<std::string, std::string>> DevicePairs(const neuvex::MLDevice& device) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const char* p = device.description + std::strlen(device.description) + 1;
  while (*p != '\0') {
    std::string key = p;
    p += key.size() + 1;
    std::string value = p;
    p += value.size() + 1;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

}  // namespace neuvex_test
