// TtsPipelineJs: one speech pipeline over its engine. Voices are cloned from
// reference audio on the JavaScript thread; speech is synthesised on the Node-API
// worker pool and answered as a promise of an audio object, with progress and
// cancel.
//
// Re-entrancy: reading a request runs JavaScript (getters, Proxies), which may
// close this pipeline or start a synthesis on it. Methods read every JavaScript
// value first and check the state again before they touch the engine.
#pragma once

#include <napi.h>

#include <memory>

#include "ggml/tts/tts_engine.h"

class TtsPipelineJs : public Napi::ObjectWrap<TtsPipelineJs> {
 public:
  static void Init(Napi::Env env, Napi::Object exports);
  // A new pipeline object that owns engine. engine is destroyed when the object
  // cannot be made.
  static Napi::Object NewInstance(Napi::Env env, std::unique_ptr<ggmlns::ITtsEngine> engine);

  // Takes the engine of an External made by NewInstance; anything else gives a
  // closed pipeline.
  explicit TtsPipelineJs(const Napi::CallbackInfo& info);

  // Called by the synthesis job on the JavaScript thread once it has answered.
  void SynthesisEnded() { busy_ = false; }

 private:
  Napi::Value EncodeReference(const Napi::CallbackInfo& info);
  Napi::Value Synthesize(const Napi::CallbackInfo& info);
  Napi::Value Cancel(const Napi::CallbackInfo& info);
  Napi::Value GetProgress(const Napi::CallbackInfo& info);
  Napi::Value GetVersion(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);

  std::unique_ptr<ggmlns::ITtsEngine> engine_;  // none: closed
  bool busy_ = false;                           // a synthesis is queued or running
};
