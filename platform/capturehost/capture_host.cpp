// The host's capture-device functions, over a device description file.
//
// The file is "<runtime>/capturehost/devices.json" (runtime: platform_paths.h)
// and is read anew on every call, so whoever writes it decides what the host
// sees. A missing file is a host without capture devices; anything but a regular
// file of at most 1 MiB fails the call with a message naming it. Its form:
//
//   {
//     "devices": [
//       { "id": "cam-0", "name": "Studio Camera", "type": 1,
//         "processes": [ { "processId": 812, "active": true, "path": "/usr/bin/app" } ],
//         "properties": [ { "property": "Brightness", "value": 0, "flags": 2,
//                           "min": -64, "max": 64, "steppingDelta": 1, "default": 0,
//                           "capsFlags": 3 } ] } ],
//     "behaviour": {
//       "getVideoCaptureDevices": { "delayMs": 200, "fail": "text", "throw": "text",
//                                   "throwUnknown": true },
//       "getVideoCaptureDeviceProperties": { ... },
//       "setVideoCaptureDeviceProperties": { ... } } }
//
// Devices are listed, in file order, under their "type" (default 1).
// "behaviour" scripts a function: wait "delayMs" milliseconds, then end with a
// thrown value that is no standard exception ("throwUnknown"), a standard
// exception carrying "throw", or a failure with the text "fail" (first that is
// given); otherwise the call goes on normally.
//
// Setting properties writes the file back: every named property must exist on
// the device and every value lie within the property's "min".."max" (when it
// has both), or nothing is changed. A value between two steps of
// "steppingDelta" (counted from "min") is moved to the nearest step, with a
// note in the error text of the successful call. The flags are stored as given.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_device_backend.h"
#include "file_io.h"
#include "file_lock.h"
#include "platform_paths.h"

namespace {

using json = nlohmann::json;

// Thrown when the script asks for an exception that is no std::exception.
struct CaptureHostFault {
  int code;
};

// A description of the host's devices: a few kilobytes.
constexpr uint64_t kMaxScriptBytes = 1 << 20;

std::string ScriptDir() { return platform::RuntimeDir() + "/capturehost"; }
std::string ScriptPath() { return ScriptDir() + "/devices.json"; }

// The parsed description file; an empty object when there is none.
bool LoadScript(const std::string& path, json& script, std::string& error) {
  std::string text;
  pellix::FileError failure;
  if (!pellix::ReadBoundedFile(path, kMaxScriptBytes, pellix::FileLinks::kFollow, &text, &failure)) {
    if (failure.code == ENOENT) {
      script = json::object();
      return true;
    }
    error = "capture host: " + failure.message;
    return false;
  }
  script = json::parse(text, nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    error = "capture host: " + path + " is not a valid device description";
    return false;
  }
  return true;
}

// The scripted behaviour of one function. True when the call goes on normally.
bool Behave(const json& script, const char* function, std::string& error) {
  auto behaviours = script.find("behaviour");
  if (behaviours == script.end()) return true;
  auto found = behaviours->find(function);
  if (found == behaviours->end()) return true;
  const json& behaviour = *found;
  int delay = behaviour.value("delayMs", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (behaviour.value("throwUnknown", false)) throw CaptureHostFault{1};
  if (behaviour.contains("throw")) throw std::runtime_error(behaviour.at("throw").get<std::string>());
  if (behaviour.contains("fail")) {
    error = behaviour.at("fail").get<std::string>();
    return false;
  }
  return true;
}

const json& Devices(const json& script) {
  static const json kNone = json::array();
  auto devices = script.find("devices");
  return devices == script.end() ? kNone : *devices;
}

// The device with this id, or null.
json* FindDevice(json& script, const std::string& id) {
  auto devices = script.find("devices");
  if (devices == script.end()) return nullptr;
  for (json& device : *devices) {
    if (device.at("id").get<std::string>() == id) return &device;
  }
  return nullptr;
}

void ReadProcesses(const json& device, std::list<CVideoCaptureDevice::Process>& processes) {
  auto list = device.find("processes");
  if (list == device.end()) return;
  for (const json& entry : *list) {
    CVideoCaptureDevice::Process process;
    process.processId = entry.at("processId").get<uint32_t>();
    process.active = entry.value("active", false);
    process.path = entry.value("path", std::string());
    processes.push_back(std::move(process));
  }
}

CVideoCaptureDeviceProperty ReadProperty(const json& entry) {
  CVideoCaptureDeviceProperty property;
  property.property = entry.at("property").get<std::string>();
  property.value = entry.value("value", 0);
  property.flags = entry.value("flags", 0);
  property.min = entry.value("min", 0);
  property.max = entry.value("max", 0);
  property.steppingDelta = entry.value("steppingDelta", 0);
  property.defaultValue = entry.value("default", 0);
  property.capsFlags = entry.value("capsFlags", 0);
  return property;
}

std::string Malformed(const std::exception& e) {
  return std::string("capture host: malformed device description: ") + e.what();
}

// Holds an exclusive lock on the description file's lock file while alive, so
// read-modify-write cycles of threads and processes do not interleave.
class ScriptLock {
 public:
  explicit ScriptLock(const std::string& path)
      : lock_(platform::OpenPrivateFile(path + ".lock", platform::PrivateFile::kOpenOrCreate, &error_)) {
    if (!lock_.Held() && error_.empty()) error_ = "the lock cannot be taken";
  }
  bool Held() const { return lock_.Held(); }
  const std::string& Error() const { return error_; }

 private:
  std::string error_;  // made before lock_, which reports into it
  platform::ExclusiveFileLock lock_;
};

// Replaces the description file in one step: readers see the old or the new one.
bool StoreScript(const std::string& path, const json& script, std::string& error) {
  pellix::FileError failure;
  if (pellix::ReplaceFile(path, script.dump(2) + '\n', 0600, &failure)) return true;
  error = "capture host: " + failure.message;
  return false;
}

}  // namespace

extern "C" bool global_getVideoCaptureDevices(int32_t type, std::list<CVideoCaptureDevice>& devices,
                                              std::string& error) {
  json script;
  if (!LoadScript(ScriptPath(), script, error)) return false;
  try {
    if (!Behave(script, "getVideoCaptureDevices", error)) return false;
    for (const json& entry : Devices(script)) {
      if (entry.value("type", 1) != type) continue;
      CVideoCaptureDevice device;
      device.id = entry.at("id").get<std::string>();
      device.name = entry.value("name", std::string());
      ReadProcesses(entry, device.processes);
      devices.push_back(std::move(device));
    }
    return true;
  } catch (const json::exception& e) {
    devices.clear();
    error = Malformed(e);
    return false;
  }
}

extern "C" bool global_getVideoCaptureDeviceProperties(
    const std::string& deviceId, std::list<CVideoCaptureDeviceProperty>& properties,
    CVideoCaptureDevice& device, std::string& error) {
  json script;
  if (!LoadScript(ScriptPath(), script, error)) return false;
  try {
    if (!Behave(script, "getVideoCaptureDeviceProperties", error)) return false;
    json* entry = FindDevice(script, deviceId);
    if (entry == nullptr) {
      error = "no video capture device with id '" + deviceId + "'";
      return false;
    }
    device.id = deviceId;
    device.name = entry->value("name", std::string());
    ReadProcesses(*entry, device.processes);
    auto list = entry->find("properties");
    if (list != entry->end()) {
      for (const json& property : *list) properties.push_back(ReadProperty(property));
    }
    return true;
  } catch (const json::exception& e) {
    properties.clear();
    device.processes.clear();
    error = Malformed(e);
    return false;
  }
}

extern "C" bool global_setVideoCaptureDeviceProperties(
    const std::string& deviceId, const std::list<CVideoCaptureDeviceProperty>& properties,
    std::string& error) {
  // The folder is the user's own (the description file is replaced through it).
  std::string folderError;
  if (platform::PrivateRuntimeDir("capturehost", &folderError).empty()) {
    error = "capture host: " + folderError;
    return false;
  }
  const std::string path = ScriptPath();
  ScriptLock lock(path);
  if (!lock.Held()) {
    error = "capture host: cannot lock " + path + ": " + lock.Error();
    return false;
  }
  json script;
  if (!LoadScript(path, script, error)) return false;
  try {
    if (!Behave(script, "setVideoCaptureDeviceProperties", error)) return false;
    json* device = FindDevice(script, deviceId);
    if (device == nullptr) {
      error = "no video capture device with id '" + deviceId + "'";
      return false;
    }
    // Check everything before changing anything.
    struct Change {
      json* target;
      int64_t value;
      int32_t flags;
    };
    std::vector<Change> changes;
    std::string notes;
    for (const CVideoCaptureDeviceProperty& wanted : properties) {
      json* target = nullptr;
      if (auto list = device->find("properties"); list != device->end()) {
        for (json& property : *list) {
          if (property.at("property").get<std::string>() == wanted.property) {
            target = &property;
            break;
          }
        }
      }
      if (target == nullptr) {
        error = "device '" + deviceId + "' has no property '" + wanted.property + "'";
        return false;
      }
      int64_t value = wanted.value;
      bool ranged = target->contains("min") && target->contains("max");
      int64_t min = target->value("min", 0);
      int64_t max = target->value("max", 0);
      if (ranged && (value < min || value > max)) {
        error = "'" + wanted.property + "' value " + std::to_string(value) + " is outside " +
                std::to_string(min) + ".." + std::to_string(max);
        return false;
      }
      int64_t step = target->value("steppingDelta", 0);
      if (step > 1) {
        int64_t base = ranged ? min : 0;
        int64_t snapped = base + std::llround(static_cast<double>(value - base) / step) * step;
        if (ranged && snapped > max) snapped -= step;
        if (snapped != value) {
          if (!notes.empty()) notes += "; ";
          notes += "'" + wanted.property + "' value " + std::to_string(value) + " rounded to " +
                   std::to_string(snapped);
          value = snapped;
        }
      }
      changes.push_back({target, value, wanted.flags});
    }
    for (const Change& change : changes) {
      (*change.target)["value"] = change.value;
      (*change.target)["flags"] = change.flags;
    }
    if (!StoreScript(path, script, error)) return false;
    error = notes;
    return true;
  } catch (const json::exception& e) {
    error = Malformed(e);
    return false;
  }
}
