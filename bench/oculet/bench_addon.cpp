// Baselines for new_frame.js, called from JavaScript so that they run in the same
// process and loop as OculetJs.newFrame, in alternation with it:
//   empty(frame)                  an addon call that does nothing with its argument
//   copy(source, destination)     memcpy of the source ArrayBuffer into the destination
//   scaler(frame, targetName)     a scaler for the frame's conversion ("NV12" or "BGRA"),
//                                 holding the frame and an output picture of its own
//   scale(scaler)                 sws_scale of that frame into that picture, nothing else
// Frames are the benchmark's own: {pixelFormat, width, height, data, layout}.
#include <napi.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <map>
#include <string>

namespace {

const std::map<std::string, AVPixelFormat> kFormats = {
    {"I420", AV_PIX_FMT_YUV420P}, {"NV12", AV_PIX_FMT_NV12}, {"RGBA", AV_PIX_FMT_RGBA}, {"BGRA", AV_PIX_FMT_BGRA}};

AVPixelFormat FormatOf(Napi::Env env, const std::string& name) {
  auto it = kFormats.find(name);
  if (it == kFormats.end()) throw Napi::Error::New(env, "unknown pixel format " + name);
  return it->second;
}

struct Planes {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  const uint8_t* data[4] = {};
  int stride[4] = {};
};

Planes ReadFrame(Napi::Object frame) {
  Planes p;
  p.format = FormatOf(frame.Env(), frame.Get("pixelFormat").As<Napi::String>().Utf8Value());
  p.width = frame.Get("width").As<Napi::Number>().Int32Value();
  p.height = frame.Get("height").As<Napi::Number>().Int32Value();
  const uint8_t* base = static_cast<const uint8_t*>(frame.Get("data").As<Napi::ArrayBuffer>().Data());
  Napi::Array layout = frame.Get("layout").As<Napi::Array>();
  for (uint32_t i = 0; i < layout.Length() && i < 4; ++i) {
    Napi::Object plane = layout.Get(i).As<Napi::Object>();
    p.data[i] = base + plane.Get("offset").As<Napi::Number>().Uint32Value();
    p.stride[i] = plane.Get("stride").As<Napi::Number>().Int32Value();
  }
  return p;
}

struct Scaler {
  Napi::Reference<Napi::ArrayBuffer> frameData;  // keeps the frame's planes alive
  Planes frame;
  SwsContext* context = nullptr;
  uint8_t* out[4] = {};
  int outStride[4] = {};
  ~Scaler() {
    av_freep(&out[0]);
    sws_freeContext(context);
  }
};

Napi::Value Empty(const Napi::CallbackInfo& info) { return info.Env().Undefined(); }

Napi::Value Copy(const Napi::CallbackInfo& info) {
  Napi::ArrayBuffer source = info[0].As<Napi::ArrayBuffer>();
  Napi::ArrayBuffer destination = info[1].As<Napi::ArrayBuffer>();
  if (destination.ByteLength() < source.ByteLength()) throw Napi::Error::New(info.Env(), "destination too small");
  std::memcpy(destination.Data(), source.Data(), source.ByteLength());
  return info.Env().Undefined();
}

// The conversion newFrame makes of such a frame: same size, point sampling.
Napi::Value MakeScaler(const Napi::CallbackInfo& info) {
  Napi::Object frame = info[0].As<Napi::Object>();
  Planes p = ReadFrame(frame);
  const AVPixelFormat target = FormatOf(info.Env(), info[1].As<Napi::String>().Utf8Value());
  auto* scaler = new Scaler;
  scaler->frameData = Napi::Persistent(frame.Get("data").As<Napi::ArrayBuffer>());
  scaler->frame = p;
  scaler->context =
      sws_getContext(p.width, p.height, p.format, p.width, p.height, target, SWS_POINT, nullptr, nullptr, nullptr);
  if (!scaler->context || av_image_alloc(scaler->out, scaler->outStride, p.width, p.height, target, 64) < 0) {
    delete scaler;
    throw Napi::Error::New(info.Env(), "no scaler for that conversion");
  }
  return Napi::External<Scaler>::New(info.Env(), scaler, [](Napi::Env, Scaler* s) { delete s; });
}

Napi::Value Scale(const Napi::CallbackInfo& info) {
  Scaler* scaler = info[0].As<Napi::External<Scaler>>().Data();
  const Planes& p = scaler->frame;
  sws_scale(scaler->context, p.data, p.stride, 0, p.height, scaler->out, scaler->outStride);
  return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("empty", Napi::Function::New(env, Empty));
  exports.Set("copy", Napi::Function::New(env, Copy));
  exports.Set("scaler", Napi::Function::New(env, MakeScaler));
  exports.Set("scale", Napi::Function::New(env, Scale));
  return exports;
}

}  // namespace

NODE_API_MODULE(oculet_bench, Init)
