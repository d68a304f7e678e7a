/*
 * Exposes ggml to JavaScript through a stateless class that lists the backend devices and builds
 * speech pipelines. Every call goes through the process-wide GgmlRuntime, which ensure makes ready
 * on first use. CreateTtsPipeline validates its arguments, reads the model folder's config and
 * picks the qwen or omnivoice engine from it. It then wraps the engine in a TtsPipelineJs.
 * Failures come back as result objects with a description, not as exceptions.
 */
#include "ggml/ggml_js.h"

#include <memory>
#include <string>

#include "c_text.h"
#include "ggml/ggml_runtime.h"
#include "ggml/tts/omnivoice_engine.h"
#include "ggml/tts/qwen_engine.h"
#include "ggml/tts/tts_model_config.h"
#include "ggml/tts/tts_pipeline_js.h"
#include "pipeline_js.h"

using corvia::ResultObject;
using ggmlns::GgmlDeviceInfo;
using ggmlns::GgmlRuntime;

namespace {

Napi::Object DeviceToJs(Napi::Env env, size_t index, const GgmlDeviceInfo& device) {
  Napi::Object object = Napi::Object::New(env);
  // deviceNumber is the position in the runtime's list, which is the index createTtsPipeline takes
  // as its first argument.
  object.Set("deviceNumber", Napi::Number::New(env, static_cast<double>(index)));
  object.Set("name", Napi::String::New(env, device.name));
  object.Set("description", Napi::String::New(env, device.description));
  object.Set("type", Napi::String::New(env, device.type));
  object.Set("memoryTotal", Napi::Number::New(env, static_cast<double>(device.memoryTotal)));
  object.Set("memoryFree", Napi::Number::New(env, static_cast<double>(device.memoryFree)));
  // Left out, rather than set to an empty string, when ggml gave no identifier.
  if (!device.deviceId.empty()) object.Set("deviceId", Napi::String::New(env, device.deviceId));
  Napi::Object caps = Napi::Object::New(env);
  caps.Set("async", Napi::Boolean::New(env, device.caps.async));
  caps.Set("hostBuffer", Napi::Boolean::New(env, device.caps.hostBuffer));
  caps.Set("bufferFromHostPtr", Napi::Boolean::New(env, device.caps.bufferFromHostPtr));
  caps.Set("events", Napi::Boolean::New(env, device.caps.events));
  object.Set("caps", caps);
  return object;
}

}  // namespace

void ggmlJs::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(env, "ggmlJs",
                                           {
                                               InstanceMethod("getDeviceList", &ggmlJs::GetDeviceList),
                                               InstanceMethod("createTtsPipeline", &ggmlJs::CreateTtsPipeline),
                                           });
  exports.Set("ggmlJs", constructor);
  TtsPipelineJs::Init(env, exports);
}

ggmlJs::ggmlJs(const Napi::CallbackInfo& info) : Napi::ObjectWrap<ggmlJs>(info) {}

Napi::Value ggmlJs::GetDeviceList(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  GgmlRuntime& runtime = GgmlRuntime::instance();
  std::string error;
  // ensure loads ggml only on the first successful call and later calls answer at once; a failed
  // call leaves ready unset, so the next call tries again.
  if (!runtime.ensure(error)) return ResultObject(env, false, "ggml init - " + error);
  const auto& devices = runtime.devices();
  Napi::Array list = Napi::Array::New(env, devices.size());
  for (size_t i = 0; i < devices.size(); ++i) list.Set(static_cast<uint32_t>(i), DeviceToJs(env, i, devices[i]));
  Napi::Object result = ResultObject(env, true, "");
  result.Set("DeviceList", list);
  return result;
}

Napi::Value ggmlJs::CreateTtsPipeline(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsNumber()) return ResultObject(env, false, "Wrong argument 0 (number expected)");
  if (!info[1].IsString()) return ResultObject(env, false, "Wrong argument 1 (string expected)");
  // Int32Value truncates a fraction toward zero and turns NaN or infinity into 0, so 1.7 selects
  // device 1.
  const int32_t deviceIndex = info[0].As<Napi::Number>().Int32Value();
  const std::string modelDir = info[1].As<Napi::String>().Utf8Value();
  std::string pathError;
  if (!pellix::CheckPathText(modelDir, "Model folder", pathError)) return ResultObject(env, false, pathError);

  bool useFaSet = false;
  bool useFa = false;
  if (info.Length() > 2 && info[2].IsObject()) {
    Napi::Object options = info[2].As<Napi::Object>();
    if (options.Has("useFa")) {
      Napi::Value value = options.Get("useFa");
      // An explicit undefined counts as not given, so the engine default set below still applies.
      if (!value.IsUndefined()) {
        if (!value.IsBoolean()) return ResultObject(env, false, "Wrong options.useFa (boolean expected)");
        useFaSet = true;
        useFa = value.As<Napi::Boolean>().Value();
      }
    }
  }

  ggmlns::TtsModelConfig config;
  std::string error;
  // The config is read before ggml is loaded, so a bad model folder is reported without opening
  // any library.
  if (!ggmlns::loadTtsModelConfig(modelDir, config, error)) return ResultObject(env, false, "Model config - " + error);
  GgmlRuntime& runtime = GgmlRuntime::instance();
  if (!runtime.ensure(error)) return ResultObject(env, false, "ggml init - " + error);

  // With no device listed, any index from 0 up runs on the engine library's default.
  std::string deviceName;
  const auto& devices = runtime.devices();
  // Example: with two devices, indexes 0 and 1 pass and 2 fails; with an empty list, only a
  // negative index fails.
  if (deviceIndex < 0 || (!devices.empty() && static_cast<size_t>(deviceIndex) >= devices.size())) {
    return ResultObject(env, false, "Wrong device index");
  }
  if (!devices.empty()) deviceName = devices[static_cast<size_t>(deviceIndex)].name;
  // Unless the caller chose, useFa is on for the qwen engine and off for omnivoice.
  if (!useFaSet) useFa = config.engine == ggmlns::kEngineQwen;

  // Any engine code other than kEngineQwen selects omnivoice, matching EngineName.
  std::unique_ptr<ggmlns::ITtsEngine> engine =
      config.engine == ggmlns::kEngineQwen
          ? ggmlns::QwenEngine::create(config.id, config.model, config.codec, useFa, deviceName, error)
          : ggmlns::OmniVoiceEngine::create(config.id, config.model, config.codec, useFa, deviceName, error);
  if (!engine) return ResultObject(env, false, "Create engine - " + error);

  // Ownership of the engine passes to the new pipeline object.
  Napi::Object pipeline = TtsPipelineJs::NewInstance(env, std::move(engine));
  Napi::Object result = Napi::Object::New(env);
  result.Set("pipeline", pipeline);
  result.Set("result", Napi::Boolean::New(env, true));
  result.Set("description", Napi::String::New(env, ""));
  return result;
}
