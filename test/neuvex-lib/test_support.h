// Helpers of the inference library tests: temporary folders, files, the
// stand-in library opened through its factory functions, and a factory of its
// pipelines.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "neuvex_interface.h"
#include "../lib/test_files.h"

namespace neuvex_test {

namespace fs = std::filesystem;

using pellix_test::TempDir;
using pellix_test::WriteFile;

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

// A pipeline factory of the stand-in library over a temporary cache folder
// (holding the settings file neuvex.json when settings are given), and model
// files written on demand. Pipelines are made on its first device.
class PipelineFactory {
 public:
  explicit PipelineFactory(const std::string& settings = "") {
    if (!settings.empty()) WriteFile(cache_ / "neuvex.json", settings);
    factory_.reset(Library::CreateFactory());
    if (!factory_) throw std::runtime_error("no factory");
    if (factory_->setCacheDirectory(cache_.path().c_str(), 0) != 0) throw std::runtime_error(factory_->getLastError());
    int32_t count = 0;
    const neuvex::MLDevice* const* list = factory_->getDeviceList(&count);
    if (list == nullptr || count < 1) throw std::runtime_error("no device");
    device_ = list[0];
  }

  // A model file of kind with extra keys (JSON members, without braces).
  std::string Model(const std::string& kind, const std::string& extra = "") {
    const std::string path = models_ / (kind + std::to_string(++modelCount_) + ".json");
    WriteFile(path, "{\"pipeline\": \"" + kind + "\"" + (extra.empty() ? "" : ", " + extra) + "}");
    return path;
  }

  neuvex::IPipelineFactory& factory() { return *factory_; }
  const neuvex::MLDevice* device() const { return device_; }

 protected:
  // A pipeline the factory made, owned; a test failure with the factory's last
  // error when it made none.
  template <class T>
  std::unique_ptr<T> Checked(T* pipeline) {
    EXPECT_NE(pipeline, nullptr) << factory_->getLastError();
    return std::unique_ptr<T>(pipeline);
  }

 private:
  struct FactoryDeleter {
    void operator()(neuvex::IPipelineFactory* factory) const { delete factory; }
  };
  TempDir cache_;
  TempDir models_;
  int modelCount_ = 0;
  std::unique_ptr<neuvex::IPipelineFactory, FactoryDeleter> factory_;
  const neuvex::MLDevice* device_ = nullptr;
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
