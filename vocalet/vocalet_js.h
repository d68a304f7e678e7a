// VocaletJs: the virtual microphone as JavaScript sees it. Connects to the
// virtual audio device by name, sets the format audio is handed to the device
// in, reports how many applications read the device, and takes audio frames,
// converting them to the device's sink format when they differ.
#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "vocalet.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

class VocaletJs : public Napi::ObjectWrap<VocaletJs>, public VocaletEvents {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit VocaletJs(const Napi::CallbackInfo& info);
  ~VocaletJs() override;

  // From any thread: calls the constructor's callback with ("running", running)
  // on the JavaScript thread.
  void OnStateChanged(bool running) override;

 private:
  struct CallbackState;

  Napi::Value ConnectToMicrophone(const Napi::CallbackInfo& info);
  Napi::Value InitMicrophoneInput(const Napi::CallbackInfo& info);
  Napi::Value GetNumOfClients(const Napi::CallbackInfo& info);
  Napi::Value NewFrame(const Napi::CallbackInfo& info);

  void FreeConverter();
  // The converter's held-back samples, stored into the ring.
  void DrainConverter(Vocalet::Format& sink);
  Vocalet::Planes TargetPlanes() const;
  bool Enqueue(const Vocalet::Planes& planes, int samples, Vocalet::Format& format, std::string& error);

  std::unique_ptr<VocaletBackend> backend_;
  Napi::ThreadSafeFunction callback_;
  CallbackState* callbackState_ = nullptr;
  SwrContext* converter_ = nullptr;
  Vocalet::Format converterInput_;
  Vocalet::Format converterOutput_;
  AVFrame* targetFrame_ = nullptr;  // its nb_samples is its capacity
};

// Registers VocaletJs on exports and keeps its constructor for this environment.
Napi::Object InitVocalet(Napi::Env env, Napi::Object exports);
