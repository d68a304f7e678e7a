// ggmlJs and TtsPipelineJs: local speech synthesis, registered by the module
// entry after the pipeline classes.
#pragma once

#include <napi.h>

class ggmlJs {
 public:
  // Registers ggmlJs and TtsPipelineJs on exports; TtsPipelineJs keeps its
  // constructor in the last slot of AddonData.
  static void Init(Napi::Env env, Napi::Object exports);
};
