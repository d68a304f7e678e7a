// Calls into the host's capture-device functions.
//
// The functions are looked up by name in the process at the first call that
// needs them; once found, a function stays bound (lookups are lock-free and
// safe from any thread). A function the host does not provide is looked up
// again at the next call, and the call is answered as a failure meanwhile.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "capture_device_backend.h"

// How one call of a host function ended.
struct BackendCall {
  bool result = false;  // the function's answer; false when it is missing or threw
  bool threw = false;   // it ended with an exception; error holds its text and the lists are emptied
};

BackendCall CallGetVideoCaptureDevices(int32_t type, std::list<CVideoCaptureDevice>& devices,
                                       std::string& error);
BackendCall CallGetVideoCaptureDeviceProperties(const std::string& deviceId,
                                                std::list<CVideoCaptureDeviceProperty>& properties,
                                                CVideoCaptureDevice& device, std::string& error);
BackendCall CallSetVideoCaptureDeviceProperties(const std::string& deviceId,
                                                const std::list<CVideoCaptureDeviceProperty>& properties,
                                                std::string& error);
