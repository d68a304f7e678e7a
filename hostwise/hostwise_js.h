// The JavaScript class hostwiseJs: the machine identifier and the bridge to the
// host's capture-device functions.
#pragma once

#include <napi.h>

class hostwiseJs : public Napi::ObjectWrap<hostwiseJs> {
 public:
  // Registers the class on exports and keeps its constructor as the
  // environment's instance data.
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit hostwiseJs(const Napi::CallbackInfo& info);

 private:
  Napi::Value MachineUniqueId(const Napi::CallbackInfo& info);
  Napi::Value GetVideoCaptureDevices(const Napi::CallbackInfo& info);
  Napi::Value GetVideoCaptureDeviceProperties(const Napi::CallbackInfo& info);
  Napi::Value SetVideoCaptureDeviceProperties(const Napi::CallbackInfo& info);
};
