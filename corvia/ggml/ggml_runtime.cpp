/*
 * Loads ggml into the process with dlopen and keeps what it reports. ensure returns early when an
 * atomic flag is set; otherwise it serializes loading under the mutex. ensureLocked resolves the
 * directory, opens the base and core libraries and has ggml load its backends from that directory.
 * It then copies each device's details into devices_ before publishing the flag. loadEngine opens
 * further libraries from the same directory and works only once the flag is set.
 */
#include "ggml/ggml_runtime.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "module_path.h"

namespace ggmlns {

namespace {

// ggml's public device properties record, as ggml_backend_dev_get_props fills it.
struct GgmlDevProps {
  const char* name;
  const char* description;
  size_t memoryFree;
  size_t memoryTotal;
  int type;
  const char* deviceId;
  struct {
    bool async;
    bool hostBuffer;
    bool bufferFromHostPtr;
    bool events;
  } caps;
};
// These pin the record to a layout with 8-byte pointers and sizes, so a build with any other
// layout fails to compile instead of misreading ggml's fields.
static_assert(offsetof(GgmlDevProps, memoryFree) == 16 && offsetof(GgmlDevProps, memoryTotal) == 24);
static_assert(offsetof(GgmlDevProps, type) == 32 && offsetof(GgmlDevProps, deviceId) == 40);
static_assert(offsetof(GgmlDevProps, caps) == 48 && sizeof(GgmlDevProps) == 56);

// ggml clears and fills its whole record, which may grow in later releases: the
// record is handed over inside room to spare.
union GgmlDevPropsRoom {
  GgmlDevProps props;
  unsigned char room[512];
};

using LoadAllFromPath = void (*)(const char*);
using DevCount = size_t (*)();
using DevGet = void* (*)(size_t);
using DevText = const char* (*)(void*);
using DevType = int (*)(void*);
using DevGetProps = void (*)(void*, void*);

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

GgmlRuntime& GgmlRuntime::instance() {
  static GgmlRuntime runtime;
  return runtime;
}

std::string GgmlRuntime::resolveDir(std::string& error) const {
  const char* fromEnvironment = std::getenv("NEUVEX_GGML_DIR");
  // A NEUVEX_GGML_DIR that is set but empty is ignored, and the addon's directory is used instead.
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  std::string directory;
  std::string lookupError;
  if (!GetCurrModulePath(directory, lookupError)) {
    error = "NEUVEX_GGML_DIR not set and module path lookup failed: " + lookupError;
    return std::string();
  }
  return directory;
}

bool GgmlRuntime::ensure(std::string& error) {
  // This acquire load pairs with the release store at the end of ensureLocked, so a caller that
  // sees true also sees the finished devices_ and directory_.
  if (ready_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_.load(std::memory_order_relaxed)) return true;  // made ready while this call waited
  return ensureLocked(error);
}

void* GgmlRuntime::lookup(const char* name) const {
  void* symbol = core_ != nullptr ? dlsym(core_, name) : nullptr;
  // core is searched first, so when ggml is built as one library every symbol comes from it; base
  // is tried only for what core lacks.
  if (symbol == nullptr && base_ != nullptr) symbol = dlsym(base_, name);
  return symbol;
}

bool GgmlRuntime::ensureLocked(std::string& error) {
  directory_ = resolveDir(error);
  if (directory_.empty()) return false;

  std::string ignored;  // ggml may be built as one library: a missing base library is no fault
  base_ = openLib(joinPath(directory_, platformLibName("ggml-base")), ignored);
  core_ = openLib(joinPath(directory_, platformLibName("ggml")), error);
  if (core_ == nullptr) return false;

  auto loadAll = reinterpret_cast<LoadAllFromPath>(lookup("ggml_backend_load_all_from_path"));
  if (loadAll == nullptr) {
    error = "ggml_backend_load_all_from_path not found in ggml core";
    return false;
  }
  // Backends are loaded before counting, so the device list includes the devices they add.
  loadAll(directory_.c_str());

  auto count = reinterpret_cast<DevCount>(lookup("ggml_backend_dev_count"));
  auto get = reinterpret_cast<DevGet>(lookup("ggml_backend_dev_get"));
  auto name = reinterpret_cast<DevText>(lookup("ggml_backend_dev_name"));
  auto description = reinterpret_cast<DevText>(lookup("ggml_backend_dev_description"));
  auto type = reinterpret_cast<DevType>(lookup("ggml_backend_dev_type"));
  auto getProps = reinterpret_cast<DevGetProps>(lookup("ggml_backend_dev_get_props"));

  devices_.clear();
  // Without count or get the list stays empty but the runtime still becomes ready;
  // CreateTtsPipeline then accepts any non-negative index and uses the library's default device.
  if (count != nullptr && get != nullptr) {
    const size_t total = count();
    for (size_t i = 0; i < total; ++i) {
      void* device = get(i);
      GgmlDeviceInfo info;
      if (device != nullptr) {
        if (name != nullptr) info.name = Text(name(device));
        if (description != nullptr) info.description = Text(description(device));
      }
      const int code = (type != nullptr && device != nullptr) ? type(device) : 0;
      // Codes 1 and 2 report "gpu"; every other code, and a missing function or device, reports
      // "cpu".
      info.type = (code == 1 || code == 2) ? "gpu" : "cpu";
      if (getProps != nullptr && device != nullptr) {
        GgmlDevPropsRoom record;
        // Zeroing the whole union before the call means any field ggml leaves unwritten reads as
        // zero, false or null, and Text turns a null deviceId into an empty string.
        std::memset(&record, 0, sizeof record);
        getProps(device, &record);
        info.memoryTotal = record.props.memoryTotal;
        info.memoryFree = record.props.memoryFree;
        info.deviceId = Text(record.props.deviceId);
        info.caps.async = record.props.caps.async;
        info.caps.hostBuffer = record.props.caps.hostBuffer;
        info.caps.bufferFromHostPtr = record.props.caps.bufferFromHostPtr;
        info.caps.events = record.props.caps.events;
      }
      devices_.push_back(std::move(info));
    }
  }
  ready_.store(true, std::memory_order_release);
  return true;
}

void* GgmlRuntime::loadEngine(const std::string& name, std::string& error) {
  if (!ready_.load(std::memory_order_acquire)) {
    error = "ggml runtime not initialized";
    return nullptr;
  }
  return openLib(joinPath(directory_, platformLibName(name)), error);
}

void* GgmlRuntime::openLib(const std::string& path, std::string& error) {
  // RTLD_NOW makes unresolved symbols fail here rather than at first call, and RTLD_GLOBAL exposes
  // this library's symbols to libraries opened later, such as backends and engines.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);  // never closed
  if (handle == nullptr) {
    error = "dlopen failed for " + path;
    if (const char* loaderText = dlerror()) error += std::string(": ") + loaderText;
  }
  return handle;
}

std::string GgmlRuntime::joinPath(const std::string& base, const std::string& name) {
  // Example: "/opt/g" and "/opt/g/" both give "/opt/g/libggml.so", while an empty base leaves the
  // bare name to the loader's own search.
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string GgmlRuntime::platformLibName(const std::string& base) { return "lib" + base + ".so"; }

}  // namespace ggmlns
