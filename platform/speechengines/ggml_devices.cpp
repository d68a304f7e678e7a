/*
 * Looks up ggml's device functions by name in the process's global symbol scope, picks a device by
 * name or by position, and starts or frees a backend on it. Each public function resolves the
 * symbols afresh through a local Ggml, so no state is kept between calls.
 */
#include "ggml_devices.h"

#include <dlfcn.h>

namespace speechengines {

namespace {

// ggml's functions, from the global scope.
struct Ggml {
  size_t (*devCount)() = nullptr;
  void* (*devGet)(size_t) = nullptr;
  void* (*devByName)(const char*) = nullptr;
  const char* (*devName)(void*) = nullptr;
  void* (*devInit)(void*, const char*) = nullptr;
  void (*backendFree)(void*) = nullptr;

  bool Load(std::string& error) {
    Find(devCount, "ggml_backend_dev_count");
    Find(devGet, "ggml_backend_dev_get");
    Find(devByName, "ggml_backend_dev_by_name");
    Find(devName, "ggml_backend_dev_name");
    Find(devInit, "ggml_backend_dev_init");
    Find(backendFree, "ggml_backend_free");
    // All six must resolve; a process with ggml loaded privately, or not loaded at all, finds none
    // of them through RTLD_DEFAULT.
    if (devCount && devGet && devByName && devName && devInit && backendFree) return true;
    error = "ggml is not loaded in this process";
    return false;
  }

 private:
  template <class Function>
  static void Find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
  }
};

void* Device(const Ggml& ggml, const std::string& name, std::string& error) {
  // An empty name means ggml's first device, index 0; a device count of zero leaves no device.
  void* device = name.empty() ? (ggml.devCount() > 0 ? ggml.devGet(0) : nullptr) : ggml.devByName(name.c_str());
  if (device == nullptr) {
    error = name.empty() ? std::string("ggml lists no device") : "ggml lists no device called '" + name + "'";
  }
  return device;
}

}  // namespace

bool FindDevice(const std::string& name, std::string& error) {
  Ggml ggml;
  return ggml.Load(error) && Device(ggml, name, error) != nullptr;
}

bool StartBackend(const std::string& name, void*& backend, std::string& deviceName, std::string& error) {
  Ggml ggml;
  const bool loaded = ggml.Load(error);
  // Only an empty name may fall back to no backend. A named device with ggml missing fails below
  // with Load's error.
  if (name.empty() && (!loaded || ggml.devCount() == 0)) {
    // No device asked for and none offered: the library's own processor code.
    backend = nullptr;
    deviceName.clear();
    return true;
  }
  if (!loaded) return false;
  void* device = Device(ggml, name, error);
  if (device == nullptr) return false;
  backend = ggml.devInit(device, nullptr);
  if (backend == nullptr) {
    error = "ggml could not start a backend on '" + std::string(ggml.devName(device)) + "'";
    return false;
  }
  deviceName = ggml.devName(device);
  return true;
}

void StopBackend(void* backend) {
  // A null backend means the library runs on its own, with nothing of ggml's to free.
  if (backend == nullptr) return;
  Ggml ggml;
  std::string ignored;
  if (ggml.Load(ignored)) ggml.backendFree(backend);
}

}  // namespace speechengines
