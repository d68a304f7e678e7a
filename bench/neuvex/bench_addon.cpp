// Baselines for process_frame.js, called from JavaScript so that they run in the
// same process and under the same conditions as processFrame, in alternation
// with it: the effects engine called directly (run + getOutput, no addon) and
// sws_scale of the same frame in its own format.
#include <napi.h>

#include <chrono>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "neuvex_loader.h"

namespace {

neuvex::LibraryLoadState g_loadState;

struct Engine {
  std::unique_ptr<neuvex::IEffectsEngine> engine;
};

// openEngine(resourceDirectory, modelPath): an engine in pass-through mode with
// its default device, from the library beside this addon.
Napi::Value OpenEngine(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string error;
  auto* holder = new Engine;
  holder->engine.reset(neuvex::LoadAndCreate<neuvex::IEffectsEngine>(g_loadState, neuvex::kCreateNeuvexSymbol, error));
  neuvex::IEffectsEngine* e = holder->engine.get();
  if (!e || e->init(info[0].As<Napi::String>().Utf8Value().c_str()) != 0 ||
      e->loadModel(info[1].As<Napi::String>().Utf8Value().c_str()) != 0 || e->openDevice(0, -1) != 0 ||
      e->setOutputMode(5) != 0) {
    std::string text = e ? e->getLastError() : error;
    delete holder;
    throw Napi::Error::New(env, text);
  }
  return Napi::External<Engine>::New(env, holder, [](Napi::Env, Engine* h) { delete h; });
}

struct FrameArgs {
  neuvex::ImageFormat format{};
  AVPixelFormat ffFormat = AV_PIX_FMT_NONE;
  uint8_t* data[4] = {};
  int linesize[4] = {};
};

// A frame object of the tests' shape: NV12 or I420, planes in its layout.
FrameArgs ReadFrame(Napi::Object frame) {
  FrameArgs f;
  const std::string name = frame.Get("pixelFormat").As<Napi::String>().Utf8Value();
  const bool nv12 = name == "NV12";
  f.ffFormat = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  uint8_t* base = static_cast<uint8_t*>(frame.Get("data").As<Napi::ArrayBuffer>().Data());
  Napi::Array layout = frame.Get("layout").As<Napi::Array>();
  for (uint32_t i = 0; i < layout.Length(); ++i) {
    Napi::Object plane = layout.Get(i).As<Napi::Object>();
    f.data[i] = base + plane.Get("offset").As<Napi::Number>().Uint32Value();
    f.linesize[i] = plane.Get("stride").As<Napi::Number>().Int32Value();
  }
  f.format = neuvex::ImageFormat{nv12 ? neuvex::PixelFormat_NV12 : neuvex::PixelFormat_I420,
                                 frame.Get("width").As<Napi::Number>().Int32Value(),
                                 frame.Get("height").As<Napi::Number>().Int32Value(), f.linesize[0], f.linesize[1]};
  return f;
}

// engineDirect(engine, frame, output ArrayBuffer, count): microseconds for count frames.
Napi::Value EngineDirect(const Napi::CallbackInfo& info) {
  neuvex::IEffectsEngine* e = info[0].As<Napi::External<Engine>>().Data()->engine.get();
  FrameArgs f = ReadFrame(info[1].As<Napi::Object>());
  uint8_t* out = static_cast<uint8_t*>(info[2].As<Napi::ArrayBuffer>().Data());
  const uint32_t count = info[3].As<Napi::Number>().Uint32Value();
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    neuvex::ImageFormat output{};
    if (e->run(&f.format, f.data[0], f.data[1], &output) != 0 || e->getOutput(&output, out, 0) != 0)
      throw Napi::Error::New(info.Env(), e->getLastError());
  }
  return Napi::Number::New(info.Env(),
                           std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
}

// swsDirect(frame, output ArrayBuffer, count): microseconds for count sws_scale
// calls into the output buffer, in the frame's own format.
Napi::Value SwsDirect(const Napi::CallbackInfo& info) {
  FrameArgs f = ReadFrame(info[0].As<Napi::Object>());
  uint8_t* out = static_cast<uint8_t*>(info[1].As<Napi::ArrayBuffer>().Data());
  const uint32_t count = info[2].As<Napi::Number>().Uint32Value();
  uint8_t* target[4] = {};
  int targetLinesize[4] = {};
  av_image_fill_arrays(target, targetLinesize, out, f.ffFormat, f.format.width, f.format.height, 1);
  SwsContext* context = sws_getContext(f.format.width, f.format.height, f.ffFormat, f.format.width, f.format.height,
                                       f.ffFormat, SWS_POINT, nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < count; ++i)
    sws_scale(context, f.data, f.linesize, 0, f.format.height, target, targetLinesize);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  sws_freeContext(context);
  return Napi::Number::New(info.Env(), us);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("openEngine", Napi::Function::New(env, OpenEngine));
  exports.Set("engineDirect", Napi::Function::New(env, EngineDirect));
  exports.Set("swsDirect", Napi::Function::New(env, SwsDirect));
  return exports;
}

}  // namespace

NODE_API_MODULE(neuvex_bench, Init)
