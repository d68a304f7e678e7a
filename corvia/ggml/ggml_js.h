// ggmlJs: the ggml devices and the factory of speech pipelines (TtsPipelineJs).
// Registered by the module entry after the pipeline classes.
#pragma once

#include <napi.h>

class ggmlJs : public Napi::ObjectWrap<ggmlJs> {
 public:
  // Registers ggmlJs and TtsPipelineJs on exports; TtsPipelineJs keeps its
  // constructor in the last slot of AddonData.
  static void Init(Napi::Env env, Napi::Object exports);

  explicit ggmlJs(const Napi::CallbackInfo& info);

 private:
  Napi::Value GetDeviceList(const Napi::CallbackInfo& info);
  Napi::Value CreateTtsPipeline(const Napi::CallbackInfo& info);
};
