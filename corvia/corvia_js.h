// corviaJs: the root class of the corvia addon. Each object loads the inference
// library's generative factory, lists its inference devices and creates the
// pipeline objects. Methods run synchronously on the JavaScript thread and
// answer result objects; only failures of Node-API itself throw.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <string>

#include "neuvex_interface.h"

class corviaJs : public Napi::ObjectWrap<corviaJs> {
 public:
  // Registers the class, creates the environment's AddonData and exports the class.
  static void Init(Napi::Env env, Napi::Object exports);

  explicit corviaJs(const Napi::CallbackInfo& info);
  ~corviaJs() override;

 private:
  Napi::Value GetVersion(const Napi::CallbackInfo& info);
  Napi::Value Initialize(const Napi::CallbackInfo& info);
  Napi::Value UninitializeJs(const Napi::CallbackInfo& info);
  Napi::Value GetDeviceList(const Napi::CallbackInfo& info);
  Napi::Value CreateLipSyncPipeline(const Napi::CallbackInfo& info);
  Napi::Value CreateVoiceGenPipeline(const Napi::CallbackInfo& info);
  Napi::Value CreateVadPipeline(const Napi::CallbackInfo& info);
  Napi::Value CreateSpeechToTextPipeline(const Napi::CallbackInfo& info);
  Napi::Value CreateTrackerPipeline(const Napi::CallbackInfo& info);
  Napi::Value CreateOcrPipeline(const Napi::CallbackInfo& info);
  Napi::Value CreateStreamingSpeechToTextPipeline(const Napi::CallbackInfo& info);
  Napi::Value CreateWhisperStreamingPipeline(const Napi::CallbackInfo& info);

  // The common steps of the create family up to the device record: false with
  // the answer to give.
  bool CheckCreate(const Napi::CallbackInfo& info, size_t arguments, const neuvex::MLDevice*& device,
                   Napi::Value& answer);
  // Drops the device list and deletes the factory.
  void Uninitialize();

  std::unique_ptr<neuvex::IPipelineFactory> factory_;
  // The list of the last getDeviceList, owned by the library.
  const neuvex::MLDevice* const* deviceList_ = nullptr;
  int32_t deviceCount_ = 0;
};
