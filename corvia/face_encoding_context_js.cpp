/*
 * Wraps one encoding context of a lip-sync pipeline as a JavaScript object. New passes a HandOver
 * to the registered constructor inside a tagged External, and the constructor moves the pipeline
 * and the handle out of it. Whichever side still holds the handle releases it through the pipeline
 * that made it. The type tag on each object lets FromValue refuse objects of other classes, and
 * both Close and collection end in Release.
 */
#include "face_encoding_context_js.h"

#include <utility>

FaceEncodingContextJs::HandOver::~HandOver() {
  // The constructor nulls context when it takes it, so this releases only a handle that was never
  // moved out.
  if (pipeline && context) pipeline->releaseEncodingContext(context);
}

void FaceEncodingContextJs::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor =
      DefineClass(env, kName,
                  {
                      InstanceMethod("close", &FaceEncodingContextJs::Close),
                      InstanceMethod("getValidFrameCount", &FaceEncodingContextJs::GetValidFrameCount),
                  });
  AddonData::Store(AddonData::Of(env).FaceEncodingContextJs, constructor);
  exports.Set(kName, constructor);
}

Napi::Object FaceEncodingContextJs::New(Napi::Env env, HandOver& handOver) {
  Napi::FunctionReference& constructor = AddonData::Of(env).FaceEncodingContextJs;
  if (constructor.IsEmpty()) throw Napi::Error::New(env, "FaceEncodingContextJs is not registered");
  return constructor.New({neuvex::MakeTaggedExternal(env, &handOver)});
}

FaceEncodingContextJs* FaceEncodingContextJs::FromValue(const Napi::Value& value) {
  if (value.IsEmpty() || !value.IsObject()) return nullptr;
  bool tagged = false;
  // A plain object or an object of another wrapped class lacks kObjectTag, so it answers null
  // before reaching Unwrap.
  if (napi_check_object_type_tag(value.Env(), value, &kObjectTag, &tagged) != napi_ok || !tagged) return nullptr;
  return Unwrap(value.As<Napi::Object>());
}

FaceEncodingContextJs::FaceEncodingContextJs(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<FaceEncodingContextJs>(info) {
  if (napi_type_tag_object(info.Env(), info.This(), &kObjectTag) != napi_ok) throw Napi::Error::New(info.Env());
  // Called from JavaScript with no argument, or with anything but a HandOver External, the object
  // stays empty: Handle answers null and Pipeline is empty.
  HandOver* handOver = info.Length() < 1 ? nullptr : neuvex::TaggedExternalData<HandOver>(info[0]);
  if (handOver == nullptr) return;  // an empty context
  pipeline_ = std::move(handOver->pipeline);
  context_ = std::exchange(handOver->context, nullptr);
  validFrameCount_ = handOver->validFrameCount;
}

FaceEncodingContextJs::~FaceEncodingContextJs() { Release(); }

void FaceEncodingContextJs::Release() {
  // The handle goes back through the pipeline that made it, before this
  // context's share of that pipeline is dropped.
  if (pipeline_ && context_) pipeline_->releaseEncodingContext(context_);
  context_ = nullptr;
  pipeline_.reset();
}

Napi::Value FaceEncodingContextJs::Close(const Napi::CallbackInfo& info) {
  // A second close, or a close on an empty context, does nothing.
  if (pipeline_ && context_) Release();
  return info.Env().Undefined();
}

Napi::Value FaceEncodingContextJs::GetValidFrameCount(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), validFrameCount_);
}
