// A small fake of ggml's backend registry for the runtime's tests. The build
// compiles it several times, each with the parts of the registry one scenario
// needs, into libraries placed in folders of their own:
//   FAKE_LOAD_ALL  ggml_backend_load_all_from_path (records the path it was given)
//   FAKE_DEVICES   ggml_backend_dev_count, _get and _type
//   FAKE_NAMES     ggml_backend_dev_name and _description
//   FAKE_PROPS     ggml_backend_dev_get_props
// Every library also exports fake_ggml_* probes the tests read.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FakeDevice {
  const char* name;
  const char* description;
  int type;
  size_t memoryFree;
  size_t memoryTotal;
  const char* id;
  bool caps[4];
};

// Type codes 0 to 3 as ggml defines them, and one it does not; the fifth device
// answers no texts; the list's last entry is a null handle.
FakeDevice g_devices[] = {
    {"CPU", "Fake processor", 0, 1000, 2000, nullptr, {false, true, false, false}},
    {"GPU0", "Fake discrete graphics", 1, 3000, 4000, "0000:01:00.0", {true, false, true, true}},
    {"IGPU", "Fake integrated graphics", 2, 5000, 6000, "igpu-1", {false, false, false, true}},
    {"NPU", "Fake accelerator", 3, 7000, 8000, "", {true, true, true, true}},
    {nullptr, nullptr, 7, 0, 0, nullptr, {false, false, false, false}},
};
constexpr size_t kDeviceCount = sizeof(g_devices) / sizeof(g_devices[0]) + 1;

std::mutex g_mutex;
std::string g_loadPath;
std::atomic<int> g_loadCalls{0};
std::atomic<int> g_countCalls{0};

[[maybe_unused]] FakeDevice* Device(void* handle) { return static_cast<FakeDevice*>(handle); }

}  // namespace

#ifdef FAKE_LOAD_ALL
FAKE_EXPORT void ggml_backend_load_all_from_path(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_loadPath = path != nullptr ? path : "(null)";
  ++g_loadCalls;
}
#endif

#ifdef FAKE_DEVICES
FAKE_EXPORT size_t ggml_backend_dev_count() {
  ++g_countCalls;
  return kDeviceCount;
}
FAKE_EXPORT void* ggml_backend_dev_get(size_t index) {
  return index < kDeviceCount - 1 ? &g_devices[index] : nullptr;
}
FAKE_EXPORT int ggml_backend_dev_type(void* device) { return Device(device)->type; }
#endif

#ifdef FAKE_NAMES
FAKE_EXPORT const char* ggml_backend_dev_name(void* device) { return Device(device)->name; }
FAKE_EXPORT const char* ggml_backend_dev_description(void* device) { return Device(device)->description; }
#endif

#ifdef FAKE_PROPS
// Clears its whole record first, as ggml does.
FAKE_EXPORT void ggml_backend_dev_get_props(void* device, void* props) {
  struct Props {
    const char* name;
    const char* description;
    size_t memoryFree;
    size_t memoryTotal;
    int type;
    const char* id;
    bool caps[4];
  };
  static_assert(sizeof(Props) == 56);
  Props* record = static_cast<Props*>(props);
  std::memset(record, 0, sizeof *record);
  const FakeDevice* fake = Device(device);
  record->name = fake->name;
  record->description = fake->description;
  record->memoryFree = fake->memoryFree;
  record->memoryTotal = fake->memoryTotal;
  record->type = fake->type;
  record->id = fake->id;
  std::memcpy(record->caps, fake->caps, sizeof record->caps);
}
#endif

FAKE_EXPORT const char* fake_ggml_load_path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  static std::string copy;
  copy = g_loadPath;
  return copy.c_str();
}
FAKE_EXPORT int fake_ggml_load_calls() { return g_loadCalls.load(); }
FAKE_EXPORT int fake_ggml_count_calls() { return g_countCalls.load(); }
