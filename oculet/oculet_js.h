// OculetJs: the JavaScript class of the camera bridge. Every camera operation goes to
// the camera client OculetMac that the object owns; the client's events come back
// through OculetEvents and reach JavaScript through thread-safe functions.
#pragma once

#include <napi.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <map>
#include <memory>
#include <string>

#include "frame_object.h"
#include "frame_submitter.h"
#include "oculet_mac.h"
#include "oculet_types.h"

class OculetJs : public Napi::ObjectWrap<OculetJs>, public OculetEvents {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit OculetJs(const Napi::CallbackInfo& info);
  ~OculetJs() override;

  void OnStateChanged(bool running) override;
  void OnFormatChanged() override;
  void OnConnectedClientsChanged() override;
  // Queues one call of the error callback; safe from any thread.
  void OnError(const std::string& text);
  // Writes the text and a line feed to standard output.
  static void LogError(const std::string& text);

  // What the thread-safe functions share with the object: it outlives both, so that
  // a raising, a delivery or a finaliser never reaches a freed object or function.
  struct Context;

 private:
  Napi::Value StartCameraService(const Napi::CallbackInfo& info);
  Napi::Value StopCameraService(const Napi::CallbackInfo& info);
  Napi::Value CameraServiceNeedsUpdate(const Napi::CallbackInfo& info);
  Napi::Value SetOfflineImage(const Napi::CallbackInfo& info);
  Napi::Value ConnectToCamera(const Napi::CallbackInfo& info);
  Napi::Value InitCameraInput(const Napi::CallbackInfo& info);
  Napi::Value GetConnectedClients(const Napi::CallbackInfo& info);
  Napi::Value getNativeFormat(const Napi::CallbackInfo& info);
  Napi::Value getOutputConfiguration(const Napi::CallbackInfo& info);
  Napi::Value setOutputConfiguration(const Napi::CallbackInfo& info);
  Napi::Value NewFrame(const Napi::CallbackInfo& info);

  // newFrame from reading the frame object to the enqueue; enqueueFailed tells a
  // refusal of the camera from a refusal of the frame.
  bool SubmitFrame(Napi::Object frame, std::string& error, bool& enqueueFailed);
  // newFrame's answer: {nativePixelFormat, nativePixelFormatEx, running, result, description}.
  Napi::Object FrameAnswer(Napi::Env env, AVPixelFormat native, const std::string& formatText, bool running,
                           bool result, const std::string& description);
  void Raise(int kind);

  Context* context_ = nullptr;
  std::unique_ptr<OculetMac> camera_;
  std::map<std::string, AVPixelFormat> formats_;
  // The conversion state of newFrame (scaler, target and premultiplied frames).
  oculet::FrameSubmitter submitter_;
  // newFrame's frame reader and answer in script (see frame_object.h).
  oculet::FrameObjectScript frameScript_;
};
