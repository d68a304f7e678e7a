// The process-wide owner of ggml: finds the ggml directory, opens ggml there at
// run time (it is never linked), lets it load its backends, keeps the list of
// backend devices and opens the speech engine libraries that lie beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ggmlns {

// One backend device as ggml reported it when the runtime was made ready.
struct GgmlDeviceInfo {
  std::string name;
  std::string description;
  std::string type;  // "gpu" or "cpu"
  uint64_t memoryTotal = 0;
  uint64_t memoryFree = 0;
  std::string deviceId;
  struct Caps {
    bool async = false;
    bool hostBuffer = false;
    bool bufferFromHostPtr = false;
    bool events = false;
  } caps;
};

class GgmlRuntime {
 public:
  // The addon's runtime, one per process. Tests make runtimes of their own.
  static GgmlRuntime& instance();

  GgmlRuntime() = default;
  GgmlRuntime(const GgmlRuntime&) = delete;
  GgmlRuntime& operator=(const GgmlRuntime&) = delete;

  // NEUVEX_GGML_DIR when set and not empty (unchanged), else the addon's own directory.
  std::string resolveDir(std::string& error) const;
  // Opens ggml, loads its backends and lists their devices, once; later calls answer at once.
  bool ensure(std::string& error);
  // "lib<name>.so" from the ggml directory; only after a successful ensure.
  void* loadEngine(const std::string& name, std::string& error);

  // Read only after a successful ensure: then neither changes again.
  const std::vector<GgmlDeviceInfo>& devices() const { return devices_; }
  const std::string& directory() const { return directory_; }
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  static void* openLib(const std::string& path, std::string& error);
  static std::string joinPath(const std::string& base, const std::string& name);
  static std::string platformLibName(const std::string& base);

 private:
  bool ensureLocked(std::string& error);
  void* lookup(const char* name) const;

  std::atomic<bool> ready_{false};
  std::mutex mutex_;  // held for the whole of the loading
  std::string directory_;
  void* core_ = nullptr;
  void* base_ = nullptr;
  std::vector<GgmlDeviceInfo> devices_;
};

}  // namespace ggmlns
