/*
 * Exposes the neuvex pipeline factory to JavaScript as the class corviaJs. initialize creates and
 * configures the factory, and getDeviceList caches the factory's device array and its count. Each
 * create method checks a device index against that cache, reads a model path, asks the factory for
 * a pipeline and wraps it with the constructor kept in an AddonData slot of the environment. Every
 * answer, failures included, is a result object rather than a thrown error. uninitialize and the
 * destructor drop the factory together with the cached device list.
 */
#include "corvia_js.h"

#include <vector>

#include "addon_data.h"
#include "c_text.h"
#include "neuvex_loader.h"
#include "pipeline_js.h"
#include "vad_pipeline_js.h"

using corvia::ResultObject;

namespace {

// The model path of argument 1, or the answer to give.
bool ModelPath(const Napi::CallbackInfo& info, std::string& path, Napi::Value& answer) {
  // Only a string yields a path, and it must pass CheckPathText before it is used; an array buffer
  // gets its own refusal text, and anything else gets the generic one.
  if (info[1].IsString()) {
    path = info[1].As<Napi::String>().Utf8Value();
    std::string error;
    if (pellix::CheckPathText(path, "Model path", error)) return true;
    answer = ResultObject(info.Env(), false, error);
    return false;
  }
  if (info[1].IsArrayBuffer())
    answer = ResultObject(info.Env(), false, "Providing model data as array buffer is not implemented yet");
  else
    answer = ResultObject(info.Env(), false, "Wrong argument 1 (string or array buffer expected)");
  return false;
}

// The last steps of the create family: the failure with the factory's text, or
// the new object of the class in slot holding pipeline.
template <class Interface>
Napi::Value CreatedAnswer(Napi::Env env, neuvex::IPipelineFactory& factory, Interface* pipeline,
                          Napi::FunctionReference AddonData::*slot, const char* prefix) {
  // A null pipeline means the factory failed, so the factory's last error text follows the prefix.
  if (pipeline == nullptr)
    return ResultObject(env, false, std::string(prefix) + corvia::LibraryText(factory.getLastError()));
  // Owned from here, so an early return or a throw from AddonData::Of deletes the pipeline instead
  // of leaking it.
  std::unique_ptr<Interface> owned(pipeline);
  Napi::FunctionReference& constructor = AddonData::Of(env).*slot;
  // An empty slot means no constructor was stored for this class in this environment.
  if (constructor.IsEmpty())
    return ResultObject(env, false, std::string(prefix) + "this build has no class for the pipeline");
  // release hands the pointer to MakePipelineObject, so the unique_ptr no longer deletes it; the
  // answer carries the object under 'pipeline'.
  Napi::Object object = corvia::MakePipelineObject(env, constructor, owned.release());
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("pipeline", object);
  answer.Set("result", true);
  answer.Set("description", "");
  return answer;
}

}  // namespace

void corviaJs::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "corviaJs",
      {
          InstanceMethod("getVersion", &corviaJs::GetVersion),
          InstanceMethod("initialize", &corviaJs::Initialize),
          InstanceMethod("uninitialize", &corviaJs::UninitializeJs),
          InstanceMethod("getDeviceList", &corviaJs::GetDeviceList),
          InstanceMethod("createLipSyncPipeline", &corviaJs::CreateLipSyncPipeline),
          InstanceMethod("createVoiceGenPipeline", &corviaJs::CreateVoiceGenPipeline),
          InstanceMethod("createVadPipeline", &corviaJs::CreateVadPipeline),
          InstanceMethod("createSpeechToTextPipeline", &corviaJs::CreateSpeechToTextPipeline),
          InstanceMethod("createTrackerPipeline", &corviaJs::CreateTrackerPipeline),
          InstanceMethod("createOcrPipeline", &corviaJs::CreateOcrPipeline),
          InstanceMethod("createStreamingSpeechToTextPipeline", &corviaJs::CreateStreamingSpeechToTextPipeline),
          InstanceMethod("createWhisperStreamingPipeline", &corviaJs::CreateWhisperStreamingPipeline),
      });
  // The record is created at registration so that the AddonData::Of call in the create methods
  // finds it; its slots start empty.
  AddonData::Create(env);
  exports.Set("corviaJs", constructor);
}

corviaJs::corviaJs(const Napi::CallbackInfo& info) : Napi::ObjectWrap<corviaJs>(info) {}

corviaJs::~corviaJs() { Uninitialize(); }

// The count and list are cleared together with the factory, because the list's records go away
// with it; a later getDeviceList rebuilds them.
void corviaJs::Uninitialize() {
  deviceCount_ = 0;
  deviceList_ = nullptr;
  factory_.reset();
}

Napi::Value corviaJs::GetVersion(const Napi::CallbackInfo& info) {
  // -1 stands for no factory, before initialize or after uninitialize.
  return Napi::Number::New(info.Env(), factory_ ? factory_->getVersion() : -1);
}

Napi::Value corviaJs::Initialize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsString()) return ResultObject(env, false, "Wrong argument 0 (string expected)");
  // This is checked after the argument types, so a call with wrong arguments reports them even
  // when a factory is already held.
  if (factory_) return ResultObject(env, false, "Already initialized");
  const std::string directory = info[0].As<Napi::String>().Utf8Value();
  uint32_t option = 0;
  if (info.Length() >= 2) {
    if (!info[1].IsNumber()) return ResultObject(env, false, "Wrong argument 1 (number expected)");
    // Uint32Value applies ToUint32, so -1 becomes 4294967295 and 2.7 becomes 2.
    option = info[1].As<Napi::Number>().Uint32Value();
  }
  std::string error;
  if (!pellix::CheckPathText(directory, "Cache folder", error)) return ResultObject(env, false, error);
  // A null instance leaves factory_ empty, so initialize may be called again.
  factory_.reset(CreateInstance(error));
  if (!factory_) return ResultObject(env, false, "Create instance - " + error);
  // A factory whose cache directory was refused stays held: initialize answers
  // "Already initialized" until uninitialize.
  if (factory_->setCacheDirectory(directory.c_str(), option) != 0)
    return ResultObject(env, false, std::string("setCacheDirectory - ") + corvia::LibraryText(factory_->getLastError()));
  return ResultObject(env, true, "");
}

Napi::Value corviaJs::UninitializeJs(const Napi::CallbackInfo& info) {
  Uninitialize();
  return ResultObject(info.Env(), true, "");
}

Napi::Value corviaJs::GetDeviceList(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!factory_) return ResultObject(env, false, "Not initialized");
  int32_t count = 0;
  const neuvex::MLDevice* const* list = factory_->getDeviceList(&count);
  // Example: a null list with count 5 becomes count 0, so the cache holds no devices and
  // CheckCreate refuses every index.
  if (list == nullptr || count < 0) count = 0;  // no array, or a count below 0: no devices
  deviceList_ = list;
  deviceCount_ = count;
  // Copied before any JavaScript object is built (building may run JavaScript,
  // which may drop the factory and with it the records).
  std::vector<corvia::DeviceCopy> devices;
  devices.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) devices.push_back(corvia::CopyDevice(list[i], factory_->getVersion()));

  Napi::Object answer = ResultObject(env, true, "");
  Napi::Array array = Napi::Array::New(env, devices.size());
  for (size_t i = 0; i < devices.size(); ++i) array.Set(static_cast<uint32_t>(i), corvia::DeviceToJs(env, devices[i]));
  answer.Set("DeviceList", array);
  return answer;
}

bool corviaJs::CheckCreate(const Napi::CallbackInfo& info, size_t arguments, const neuvex::MLDevice*& device,
                           Napi::Value& answer) {
  Napi::Env env = info.Env();
  if (!factory_) {
    answer = ResultObject(env, false, "Not initialized");
    return false;
  }
  // The argument count is a minimum: 2 for device index and model path, and 3 when a voice
  // activity pipeline follows.
  if (info.Length() < arguments) {
    answer = ResultObject(env, false, "Invalid number of arguments");
    return false;
  }
  if (!info[0].IsNumber()) {
    answer = ResultObject(env, false, "Wrong argument 0 (number expected)");
    return false;
  }
  const int32_t index = info[0].As<Napi::Number>().Int32Value();  // ToInt32: the fraction is dropped
  // Example: with deviceCount_ 2, index 2 or -1 is refused, while 1.9 truncates to 1 and is
  // accepted; before any getDeviceList the count is 0, so every index is refused.
  if (index < 0 || index >= deviceCount_) {
    answer = ResultObject(env, false, "Wrong device index");
    return false;
  }
  // The record comes from the list cached by the last getDeviceList.
  device = deviceList_[index];
  return true;
}

// One create method without a member-specific argument.
#define CORVIA_CREATE(Method, Operation, Slot, Prefix)                                                   \
  Napi::Value corviaJs::Method(const Napi::CallbackInfo& info) {                                        \
    const neuvex::MLDevice* device = nullptr;                                                           \
    Napi::Value answer;                                                                                 \
    if (!CheckCreate(info, 2, device, answer)) return answer;                                           \
    std::string model;                                                                                  \
    if (!ModelPath(info, model, answer)) return answer;                                                 \
    auto* pipeline = factory_->Operation(device, model.c_str());                                        \
    return CreatedAnswer(info.Env(), *factory_, pipeline, &AddonData::Slot, Prefix);                    \
  }

// Each expansion defines a create method taking (device index, model path) whose object is built
// with the named slot's constructor; the lip-sync prefix is the generic "Error creating pipeline -
// ".
CORVIA_CREATE(CreateLipSyncPipeline, createLipSyncPipeline, LipSyncPipelineJs, "Error creating pipeline - ")
CORVIA_CREATE(CreateVoiceGenPipeline, createVoiceGenPipeline, VoiceGenPipelineJs, "Error creating VoiceGenPipeline - ")
CORVIA_CREATE(CreateVadPipeline, createVadPipeline, VadPipelineJs, "Error creating VadPipeline - ")
CORVIA_CREATE(CreateSpeechToTextPipeline, createSpeechToTextPipeline, SpeechToTextPipelineJs,
              "Error creating SpeechToTextPipeline - ")
CORVIA_CREATE(CreateTrackerPipeline, createTrackerPipeline, TrackerPipelineJs, "Error creating TrackerPipeline - ")
CORVIA_CREATE(CreateStreamingSpeechToTextPipeline, createStreamingSpeechToTextPipeline,
              StreamingSpeechToTextPipelineJs, "Error creating StreamingSpeechToTextPipeline - ")

#undef CORVIA_CREATE

Napi::Value corviaJs::CreateOcrPipeline(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const neuvex::MLDevice* device = nullptr;
  Napi::Value answer;
  if (!CheckCreate(info, 2, device, answer)) return answer;
  // The third argument is optional and the factory gets 0 without it; it is checked before the
  // model path, so a bad option is reported first.
  uint32_t option = 0;
  if (info.Length() >= 3) {
    if (!info[2].IsNumber()) return ResultObject(env, false, "Wrong argument 2 (number expected)");
    option = info[2].As<Napi::Number>().Uint32Value();
  }
  std::string model;
  if (!ModelPath(info, model, answer)) return answer;
  neuvex::IOcrPipeline* pipeline = factory_->createOcrPipeline(device, model.c_str(), option);
  return CreatedAnswer(env, *factory_, pipeline, &AddonData::OcrPipelineJs, "Error creating OcrPipeline - ");
}

Napi::Value corviaJs::CreateWhisperStreamingPipeline(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const neuvex::MLDevice* device = nullptr;
  Napi::Value answer;
  if (!CheckCreate(info, 3, device, answer)) return answer;
  // Argument 2 must be a live VadPipelineJs: FromValue yields null for any other object, and a
  // closed one has no pipeline to hand over.
  if (!info[2].IsObject()) return ResultObject(env, false, "Wrong argument (object expected)");
  VadPipelineJs* vad = VadPipelineJs::FromValue(info[2]);
  if (vad == nullptr) return ResultObject(env, false, "Wrong argument (vad pipeline expected)");
  if (!vad->HasPipeline()) return ResultObject(env, false, "Wrong argument (vad pipeline is closed)");
  std::string model;
  if (!ModelPath(info, model, answer)) return answer;  // nothing taken over
  // The library takes the voice activity pipeline over whatever it answers.
  std::unique_ptr<neuvex::IVadPipeline> handed = vad->Detach();
  neuvex::IStreamingSpeechToTextPipeline* pipeline =
      factory_->createWhisperStreamingPipeline(device, model.c_str(), handed.release());
  // The JavaScript voice activity object is closed whatever the factory answered, since its
  // pipeline has already been handed over.
  vad->CloseInternal();
  // This uses the same slot as createStreamingSpeechToTextPipeline, so both methods create objects
  // of one class.
  return CreatedAnswer(env, *factory_, pipeline, &AddonData::StreamingSpeechToTextPipelineJs,
                       "Error creating StreamingSpeechToTextPipeline - ");
}
