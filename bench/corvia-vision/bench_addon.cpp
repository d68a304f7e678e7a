// Baselines for vision_cost.js: the library's vision work beside the addon,
// called directly on frames already in packed BGR, and the scaler conversions
// the addon makes around it, in the same process as the addon's methods.
#include <napi.h>

#include <chrono>

#include "baselines.h"
#include "neuvex_loader.h"

namespace {

using namespace vision_bench;

neuvex::LibraryLoadState g_loadState;

struct State {
  std::unique_ptr<Pipelines> pipelines;
  Conversions conversions;
  std::array<Nv12, 16> batch;      // the caller's frames
  std::array<Bgr, 16> batchBgr;    // converted for the library
  std::array<Nv12, 16> batchBack;  // converted back
  Nv12 first, next;                // the tracker's scene before and after a move
  Bgr firstBgr, nextBgr;
};

using Clock = std::chrono::steady_clock;
double Micros(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

State& Of(const Napi::Value& value) { return *value.As<Napi::External<State>>().Data(); }
int Count(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }

Napi::ArrayBuffer Copy(Napi::Env env, const Nv12& frame) {
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, frame.bytes.size());
  std::copy(frame.bytes.begin(), frame.bytes.end(), static_cast<uint8_t*>(buffer.Data()));
  return buffer;
}

// open(cacheDir): the library's pipelines, a batch of sixteen NV12 frames and
// the tracker's two scenes.
Napi::Value Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto state = std::make_unique<State>();
  std::string error;
  auto* factory =
      neuvex::LoadAndCreate<neuvex::IPipelineFactory>(g_loadState, neuvex::kCreateNeuvexCorviaSymbol, error);
  if (factory == nullptr) throw Napi::Error::New(env, error);
  try {
    state->pipelines = std::make_unique<Pipelines>(factory, info[0].As<Napi::String>().Utf8Value());
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, e.what());
  }
  for (int i = 0; i < 16; ++i) {
    Scene(state->batch[i], 100 + 10 * i, 200);
    state->conversions.ToBgr(state->batch[i].planes, state->batch[i].strides, state->batchBgr[i]);
  }
  Scene(state->first, 600, 300);
  Scene(state->next, 620, 290);
  state->conversions.ToBgr(state->first.planes, state->first.strides, state->firstBgr);
  state->conversions.ToBgr(state->next.planes, state->next.strides, state->nextBgr);
  return Napi::External<State>::New(env, state.release(), [](Napi::Env, State* s) { delete s; });
}

// frames(handle): {batch: [16 ArrayBuffers], first, next} of NV12 1280 x 720.
Napi::Value Frames(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  State& s = Of(info[0]);
  Napi::Array batch = Napi::Array::New(env, 16);
  for (uint32_t i = 0; i < 16; ++i) batch.Set(i, Copy(env, s.batch[i]));
  Napi::Object out = Napi::Object::New(env);
  out.Set("batch", batch);
  out.Set("first", Copy(env, s.first));
  out.Set("next", Copy(env, s.next));
  return out;
}

Napi::Value ResetAudio(const Napi::CallbackInfo& info) {
  Of(info[0]).pipelines->ResetAudio();
  return info.Env().Undefined();
}

// batchDirect(handle, n): microseconds for n processVideoBatch16 calls.
Napi::Value BatchDirect(const Napi::CallbackInfo& info) {
  State& s = Of(info[0]);
  std::array<neuvex::ImageFormat, 16> formats;
  std::array<uint8_t*, 16> pixels;
  for (int i = 0; i < 16; ++i) {
    formats[i] = s.batchBgr[i].format;
    pixels[i] = s.batchBgr[i].bytes.data();
  }
  const int n = Count(info[1]);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (s.pipelines->lipSync->processVideoBatch16(formats.data(), pixels.data(), nullptr) != 0)
      throw Napi::Error::New(info.Env(), s.pipelines->lipSync->getLastError());
  return Napi::Number::New(info.Env(), Micros(start));
}

// batchConversions(handle, n): microseconds for n times sixteen frames to BGR and back.
Napi::Value BatchConversions(const Napi::CallbackInfo& info) {
  State& s = Of(info[0]);
  const int n = Count(info[1]);
  const auto start = Clock::now();
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < 16; ++i) {
      s.conversions.ToBgr(s.batch[i].planes, s.batch[i].strides, s.batchBgr[i]);
      s.conversions.ToNv12(s.batchBgr[i], s.batchBack[i]);
    }
  return Napi::Number::New(info.Env(), Micros(start));
}

Napi::Value TrackStart(const Napi::CallbackInfo& info) {
  State& s = Of(info[0]);
  if (s.pipelines->tracker->startTracking(&s.firstBgr.format, s.firstBgr.bytes.data(), 600, 300, 64, 48) != 0)
    throw Napi::Error::New(info.Env(), s.pipelines->tracker->getLastError());
  return info.Env().Undefined();
}

// trackDirect(handle, n): microseconds for n track calls on the moved scene.
Napi::Value TrackDirect(const Napi::CallbackInfo& info) {
  State& s = Of(info[0]);
  const int n = Count(info[1]);
  neuvex::TrackResult result{};
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (s.pipelines->tracker->track(&s.nextBgr.format, s.nextBgr.bytes.data(), &result) != 0)
      throw Napi::Error::New(info.Env(), s.pipelines->tracker->getLastError());
  return Napi::Number::New(info.Env(), Micros(start));
}

// trackConversions(handle, n): microseconds for n conversions of the scene to BGR.
Napi::Value TrackConversions(const Napi::CallbackInfo& info) {
  State& s = Of(info[0]);
  const int n = Count(info[1]);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) s.conversions.ToBgr(s.next.planes, s.next.strides, s.nextBgr);
  return Napi::Number::New(info.Env(), Micros(start));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("open", Napi::Function::New(env, Open));
  exports.Set("frames", Napi::Function::New(env, Frames));
  exports.Set("resetAudio", Napi::Function::New(env, ResetAudio));
  exports.Set("batchDirect", Napi::Function::New(env, BatchDirect));
  exports.Set("batchConversions", Napi::Function::New(env, BatchConversions));
  exports.Set("trackStart", Napi::Function::New(env, TrackStart));
  exports.Set("trackDirect", Napi::Function::New(env, TrackDirect));
  exports.Set("trackConversions", Napi::Function::New(env, TrackConversions));
  return exports;
}

}  // namespace

NODE_API_MODULE(corvia_vision_bench, Init)
