/*
 * Binds the host process's three capture-device functions by symbol name and calls them so that no
 * exception escapes. Each Call function gets its pointer through Bind, which caches a found
 * pointer in an atomic slot, and runs it through Invoke, which turns an exception into
 * BackendCall::threw with the exception text in error. Outputs the host may have half-filled
 * before throwing are emptied before returning.
 */
#include "capture_backend.h"

#include <dlfcn.h>

#include <atomic>
#include <exception>

namespace {

std::atomic<GetVideoCaptureDevicesFn> g_getDevices{nullptr};
std::atomic<GetVideoCaptureDevicePropertiesFn> g_getProperties{nullptr};
std::atomic<SetVideoCaptureDevicePropertiesFn> g_setProperties{nullptr};

template <typename Fn>
Fn Bind(std::atomic<Fn>& slot, const char* name) {
  // The acquire load pairs with the release store below, so a pointer seen here is one already
  // fully stored; two threads racing on the first call may both look the name up.
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    if (fn != nullptr) slot.store(fn, std::memory_order_release);
  }
  return fn;
}

std::string Missing(const char* name) {
  return std::string("The host process provides no capture device function ") + name;
}

// The text of the exception being handled; never empty.
std::string CurrentExceptionText() {
  try {
    // Rethrows the exception in flight, so this must only be called from inside a catch handler.
    throw;
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? "The capture device backend threw an exception without a message" : text;
  } catch (...) {
    return "The capture device backend threw an unknown exception";
  }
}

// Calls fn with args; an exception becomes BackendCall::threw with its text in error.
template <typename Fn, typename... Args>
BackendCall Invoke(Fn fn, std::string& error, Args&... args) {
  BackendCall call;
  try {
    // error is passed as the last argument, after the caller's arguments in their given order.
    call.result = fn(args..., error);
  } catch (...) {
    call.threw = true;
    call.result = false;
    error = CurrentExceptionText();
  }
  return call;
}

}  // namespace

BackendCall CallGetVideoCaptureDevices(int32_t type, std::list<CVideoCaptureDevice>& devices,
                                       std::string& error) {
  auto fn = Bind(g_getDevices, kGetVideoCaptureDevicesName);
  if (fn == nullptr) {
    error = Missing(kGetVideoCaptureDevicesName);
    // A default BackendCall, with result and threw both false; only error tells why.
    return {};
  }
  BackendCall call = Invoke(fn, error, type, devices);
  // The host may have added some devices before throwing; clearing keeps a partial list from being
  // read as an answer.
  if (call.threw) devices.clear();
  return call;
}

BackendCall CallGetVideoCaptureDeviceProperties(const std::string& deviceId,
                                                std::list<CVideoCaptureDeviceProperty>& properties,
                                                CVideoCaptureDevice& device, std::string& error) {
  auto fn = Bind(g_getProperties, kGetVideoCaptureDevicePropertiesName);
  if (fn == nullptr) {
    error = Missing(kGetVideoCaptureDevicePropertiesName);
    return {};
  }
  BackendCall call = Invoke(fn, error, deviceId, properties, device);
  if (call.threw) {
    properties.clear();
    // Reset to a default-constructed device so no half-written fields remain.
    device = CVideoCaptureDevice();
  }
  return call;
}

BackendCall CallSetVideoCaptureDeviceProperties(const std::string& deviceId,
                                                const std::list<CVideoCaptureDeviceProperty>& properties,
                                                std::string& error) {
  auto fn = Bind(g_setProperties, kSetVideoCaptureDevicePropertiesName);
  if (fn == nullptr) {
    error = Missing(kSetVideoCaptureDevicePropertiesName);
    return {};
  }
  return Invoke(fn, error, deviceId, properties);
}
