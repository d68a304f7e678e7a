// The host process's capture-device functions and the records they exchange.
//
// The host (the desktop application) provides the three functions below with C
// linkage; the hostwise addon looks them up by name in the process and links
// none of them. Both sides are built from this header, so the records and
// signatures agree exactly. Every function starts with empty output records and
// an empty error text, fills them, and answers its success. The error text may
// also carry a note on success. A function may throw; callers must be prepared
// for that. All three may be called from any thread, concurrently.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct CVideoCaptureDevice {
  // One process that uses the device.
  struct Process {
    uint32_t processId = 0;
    bool active = false;
    std::string path;  // executable path of the process
  };

  std::string id;
  std::string name;
  std::list<Process> processes;
};

struct CVideoCaptureDeviceProperty {
  std::string property;
  int32_t value = 0;
  int32_t flags = 0;
  int32_t min = 0;
  int32_t max = 0;
  int32_t steppingDelta = 0;
  int32_t defaultValue = 0;  // "default" on the JavaScript side
  int32_t capsFlags = 0;
};

// The host exports the functions from its image; declarations only for the addon.
#define CAPTURE_HOST_EXPORT __attribute__((visibility("default")))

extern "C" {

// Lists the video capture devices of the given type with the processes using them.
CAPTURE_HOST_EXPORT bool global_getVideoCaptureDevices(int32_t type,
                                                       std::list<CVideoCaptureDevice>& devices,
                                                       std::string& error);

// Reads the properties of one device; only the processes of device are filled.
CAPTURE_HOST_EXPORT bool global_getVideoCaptureDeviceProperties(
    const std::string& deviceId, std::list<CVideoCaptureDeviceProperty>& properties,
    CVideoCaptureDevice& device, std::string& error);

// Applies property, value and flags of each entry to one device.
CAPTURE_HOST_EXPORT bool global_setVideoCaptureDeviceProperties(
    const std::string& deviceId, const std::list<CVideoCaptureDeviceProperty>& properties,
    std::string& error);

}  // extern "C"

// The exported names, for lookups by name.
inline constexpr const char* kGetVideoCaptureDevicesName = "global_getVideoCaptureDevices";
inline constexpr const char* kGetVideoCaptureDevicePropertiesName = "global_getVideoCaptureDeviceProperties";
inline constexpr const char* kSetVideoCaptureDevicePropertiesName = "global_setVideoCaptureDeviceProperties";

using GetVideoCaptureDevicesFn = decltype(&global_getVideoCaptureDevices);
using GetVideoCaptureDevicePropertiesFn = decltype(&global_getVideoCaptureDeviceProperties);
using SetVideoCaptureDevicePropertiesFn = decltype(&global_setVideoCaptureDeviceProperties);
