/*
 * Exposes the virtual camera client to JavaScript as the OculetJs class: each method checks its
 * arguments, calls the camera object and answers with an object carrying result and, in most
 * cases, description. Camera notifications arrive through OnStateChanged, OnFormatChanged,
 * OnConnectedClientsChanged and OnError, which record the latest state in a shared,
 * reference-counted Context and queue a Delivery on a thread-safe function. The JavaScript thread
 * later runs DeliverEvent or DeliverError, which read that state and call the events or errors
 * callback given to the constructor. The Context outlives the object until every thread-safe
 * function has been finalised, so deliveries still queued after destruction find no owner and are
 * dropped. Frames given to newFrame are read through a prepared script, checked against the bytes
 * their buffer holds, and handed to the FrameSubmitter.
 */
#include "oculet_js.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "event_state.h"
#include "frame_input.h"
#include "js_read.h"

// The layout numbers read from a frame object and the plane checker must agree on how many entries
// a layout has, or one side could accept a layout the other cannot hold.
static_assert(jsread::LayoutNumbers::kMaxEntries == oculet::kMaxLayoutEntries);

namespace {

// The kind travels in Delivery.kind and picks which piece of state DeliverEvent takes and which
// event name the callback gets.
enum EventKind { kRunning, kFormatChanged, kClientsChanged };

// Used in log and error texts; kClientsChanged and any other value fall to the default name.
const char* EventName(int kind) {
  switch (kind) {
    case kRunning: return "running";
    case kFormatChanged: return "format_changed";
    default: return "connected_clients_changed";
  }
}

// One queued item of a thread-safe function, allocated by Raise or RaiseError and then owned by
// the deliverer. The deliverer frees it through unique_ptr even when it returns early; an error
// delivery keeps the kind kRunning, which DeliverError never reads.
struct Delivery {
  int kind = kRunning;
  std::string text;  // error deliveries
};

// How a call of a JavaScript callback went.
enum class Called { kReturned, kThrew, kNotRun };

// Calls callback with args and undefined as this. An exception it throws is caught and
// cleared (kThrew). An environment that runs no more JavaScript (a worker that is being
// terminated, or an environment going away) does not call it, which is no exception of
// the callback (kNotRun).
Called CallBack(napi_env env, napi_value callback, size_t argc, const napi_value* argv) {
  napi_value undefined, result;
  if (napi_get_undefined(env, &undefined) != napi_ok) return Called::kNotRun;
  const napi_status status = napi_call_function(env, undefined, callback, argc, argv, &result);
  if (status == napi_ok) return Called::kReturned;
  // A failed call with no pending exception means the environment refused to run it, not that the
  // callback threw; a failed check of the pending state is treated the same way.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return Called::kNotRun;
  napi_value exception;
  // The exception is cleared so it does not stay pending in the environment after the delivery
  // returns; its value is dropped.
  napi_get_and_clear_last_exception(env, &exception);
  return Called::kThrew;
}

// Answer for a failed argument or state check: result false with the given description.
Napi::Object Failure(Napi::Env env, const char* description) {
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("result", false);
  answer.Set("description", description);
  return answer;
}

// Each size becomes a [width, height] array, so {1280, 720} gives [1280, 720]; an empty vector
// gives [].
Napi::Array SizesToJs(Napi::Env env, const std::vector<Oculet::Size>& sizes) {
  Napi::Array list = Napi::Array::New(env, sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    Napi::Array pair = Napi::Array::New(env, 2);
    pair.Set(uint32_t{0}, sizes[i].width);
    pair.Set(uint32_t{1}, sizes[i].height);
    list.Set(static_cast<uint32_t>(i), pair);
  }
  return list;
}

Napi::Array TextsToJs(Napi::Env env, const std::vector<std::string>& texts) {
  Napi::Array list = Napi::Array::New(env, texts.size());
  for (size_t i = 0; i < texts.size(); ++i) list.Set(static_cast<uint32_t>(i), texts[i]);
  return list;
}

Napi::Array SizeToJs(Napi::Env env, const Oculet::Size& size) {
  Napi::Array pair = Napi::Array::New(env, 2);
  pair.Set(uint32_t{0}, size.width);
  pair.Set(uint32_t{1}, size.height);
  return pair;
}

// Whether a number is whole and within the signed 32-bit range (nothing wraps).
bool IsInt32(double value) { return std::trunc(value) == value && value >= INT32_MIN && value <= INT32_MAX; }

// av_get_pix_fmt_name gives null for a format it does not know, such as AV_PIX_FMT_NONE; the
// answer then carries an empty text instead of null.
const char* PixelFormatName(AVPixelFormat format) {
  const char* name = av_get_pix_fmt_name(format);
  return name ? name : "";
}

}  // namespace

// ---- the shared context -----------------------------------------------------------------------------

struct OculetJs::Context {
  std::mutex mu;  // owner, the functions and their state
  // Set to the object while it lives and cleared under mu by its destructor; both deliverers check
  // it before calling back.
  OculetJs* owner = nullptr;
  // Calls the events callback; null when no callback was given or after its finaliser ran.
  napi_threadsafe_function events = nullptr;
  napi_threadsafe_function errors = nullptr;
  bool eventsLive = false;  // created, not yet released by the object nor finalised
  bool errorsLive = false;
  // With both callbacks given this starts at 3, and it reaches 0 only after the destructor and
  // both finalisers have each dropped one.
  int references = 1;  // the object, and each function until its finaliser ran
  // Written by the On... handlers before each raise and taken by DeliverEvent, so a delivery reads
  // whatever state is current when it runs, not the state at raise time.
  OculetEventState state;

  // The last holder to drop its reference deletes the Context. The count is changed under mu, but
  // delete runs only after the lock_guard has released the mutex, because the guard must not
  // outlive the mutex it holds.
  void Unreference() {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mu);
      last = --references == 0;
    }
    if (last) delete this;
  }

  // Runs on the JavaScript thread when the events function is finalised, after the destructor's
  // release or at environment teardown. Clearing the flag keeps Raise and the destructor from
  // touching the dead handle; then the function's reference is dropped.
  static void FinalizeEvents(napi_env, void* data, void*) {
    auto* context = static_cast<Context*>(data);
    {
      std::lock_guard<std::mutex> lock(context->mu);
      context->eventsLive = false;
      context->events = nullptr;
    }
    context->Unreference();
  }

  // Does for the errors function what FinalizeEvents does for the events function.
  static void FinalizeErrors(napi_env, void* data, void*) {
    auto* context = static_cast<Context*>(data);
    {
      std::lock_guard<std::mutex> lock(context->mu);
      context->errorsLive = false;
      context->errors = nullptr;
    }
    context->Unreference();
  }

  // Queues one error delivery (any thread).
  void RaiseError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    // With no error callback, or once the function has been released or finalised, the error is
    // dropped silently.
    if (!errorsLive) return;
    // Acquiring before the call and releasing after keeps the function's thread count balanced, so
    // only the object's initial count decides when the function closes; once it is closing,
    // acquire fails and the error is only logged.
    napi_status status = napi_acquire_threadsafe_function(errors);
    if (status != napi_ok) {
      LogError("oculet - error event - Acquire() returns " + std::to_string(status));
      return;
    }
    // On a successful call, ownership passes to the queue and DeliverError frees the item; on
    // failure it is freed here.
    auto* delivery = new Delivery{kRunning, text};
    status = napi_call_threadsafe_function(errors, delivery, napi_tsfn_nonblocking);
    if (status != napi_ok) {
      delete delivery;
      LogError("oculet - error event - NonBlockingCall() returns " + std::to_string(status));
    }
    napi_release_threadsafe_function(errors, napi_tsfn_release);
  }

  // Event delivery on the JavaScript thread: the latest state, or nothing.
  static void DeliverEvent(napi_env env, napi_value callback, void* data, void* item) {
    // Taken into a unique_ptr first so that every return below frees the item.
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(item));
    auto* context = static_cast<Context*>(data);
    if (!env || !callback || !context || !delivery) return;  // the environment is going away
    {
      std::lock_guard<std::mutex> lock(context->mu);
      if (!context->owner) return;  // queued for an object that is gone
    }
    std::vector<napi_value> args;
    Called called = Called::kNotRun;
    try {
      Napi::Env e(env);
      if (delivery->kind == kRunning) {
        // With no value to take, the callback is not called. Otherwise the taken boolean is passed
        // as the second argument, for example ('running', true).
        std::optional<bool> value = context->state.TakeRunning();
        if (!value) return;
        args = {Napi::String::New(e, "running"), Napi::Boolean::New(e, *value)};
      } else if (delivery->kind == kFormatChanged) {
        if (!context->state.TakeFormatChanged()) return;
        args = {Napi::String::New(e, "format_changed")};
      } else {
        if (!context->state.TakeClientsChanged()) return;
        args = {Napi::String::New(e, "connected_clients_changed")};
      }
      called = CallBack(env, callback, args.size(), args.data());
    } catch (...) {
      return;  // the arguments could not be made: the environment is going away
    }
    // An exception from the events callback is reported through the errors callback, queued as a
    // new delivery rather than called here; a callback that was not run reports nothing.
    if (called == Called::kThrew)
      context->RaiseError(std::string("oculet - ") + EventName(delivery->kind) + " event - exception in call back");
  }

  // Calls the errors callback with ('oculet', text) and makes the same early returns as
  // DeliverEvent.
  static void DeliverError(napi_env env, napi_value callback, void* data, void* item) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(item));
    auto* context = static_cast<Context*>(data);
    if (!env || !callback || !context || !delivery) return;
    {
      std::lock_guard<std::mutex> lock(context->mu);
      if (!context->owner) return;
    }
    Called called = Called::kNotRun;
    try {
      Napi::Env e(env);
      const napi_value args[] = {Napi::String::New(e, "oculet"), Napi::String::New(e, delivery->text)};
      called = CallBack(env, callback, 2, args);
    } catch (...) {
      return;  // the arguments could not be made: the environment is going away
    }
    // An exception from the errors callback is only logged and never raised again, so an errors
    // callback that always throws cannot start a loop.
    if (called == Called::kThrew) LogError("oculet - error event - exception in call back");
  }
};

// ---- class ----------------------------------------------------------------------------------------------

Napi::Object OculetJs::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "OculetJs",
      {
          InstanceMethod("startCameraService", &OculetJs::StartCameraService),
          InstanceMethod("stopCameraService", &OculetJs::StopCameraService),
          InstanceMethod("cameraServiceNeedsUpdate", &OculetJs::CameraServiceNeedsUpdate),
          InstanceMethod("setOfflineImage", &OculetJs::SetOfflineImage),
          InstanceMethod("connectToCamera", &OculetJs::ConnectToCamera),
          InstanceMethod("initCameraInput", &OculetJs::InitCameraInput),
          InstanceMethod("getConnectedClients", &OculetJs::GetConnectedClients),
          InstanceMethod("getNativeFormat", &OculetJs::getNativeFormat),
          InstanceMethod("getOutputConfiguration", &OculetJs::getOutputConfiguration),
          InstanceMethod("setOutputConfiguration", &OculetJs::setOutputConfiguration),
          InstanceMethod("newFrame", &OculetJs::NewFrame),
      });
  // The persistent reference to the constructor is kept as the environment's instance data, so the
  // class lives as long as the environment does.
  env.SetInstanceData<Napi::FunctionReference>(new Napi::FunctionReference(Napi::Persistent(constructor)));
  exports.Set("OculetJs", constructor);
  return exports;
}

OculetJs::OculetJs(const Napi::CallbackInfo& info) : Napi::ObjectWrap<OculetJs>(info) {
  Napi::Env env = info.Env();
  // The camera client reports its notifications to this object through the On... handlers below.
  camera_ = std::make_unique<OculetMac>();
  camera_->SetEvents(this);
  context_ = new Context;
  context_->owner = this;
  // Creates one thread-safe function with an unlimited queue and one initial thread, which the
  // object holds until its destructor releases it. context_ is both the finaliser's data and the
  // call context, and each successful creation adds one reference that the finaliser later drops.
  auto create = [&](const Napi::Value& callback, napi_finalize finalize, napi_threadsafe_function_call_js deliver,
                    napi_threadsafe_function* out) {
    napi_value name = Napi::String::New(env, "TSFN");
    napi_status status = napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, context_, finalize,
                                                         context_, deliver, out);
    // A failed creation throws a JavaScript error, and the reference is not added.
    if (status != napi_ok) NAPI_THROW_VOID(Napi::Error::New(env));
    std::lock_guard<std::mutex> lock(context_->mu);
    ++context_->references;
  };
  // An argument that is not a function is ignored; that kind of notification then has no callback
  // and its Live flag stays false.
  if (info.Length() > 0 && info[0].IsFunction()) {
    create(info[0], &Context::FinalizeEvents, &Context::DeliverEvent, &context_->events);
    context_->eventsLive = true;
  }
  if (info.Length() > 1 && info[1].IsFunction()) {
    create(info[1], &Context::FinalizeErrors, &Context::DeliverError, &context_->errors);
    context_->errorsLive = true;
  }
  // Frame format names and their FFmpeg formats, handed to frameScript_.Prepare for each frame and
  // each answer.
  formats_ = {
      {"I420", AV_PIX_FMT_YUV420P}, {"I420A", AV_PIX_FMT_YUVA420P}, {"I422", AV_PIX_FMT_YUV422P},
      {"I444", AV_PIX_FMT_YUV444P}, {"NV12", AV_PIX_FMT_NV12},      {"RGBA", AV_PIX_FMT_RGBA},
      {"RGBX", AV_PIX_FMT_RGB0},    {"BGRA", AV_PIX_FMT_BGRA},      {"BGRX", AV_PIX_FMT_BGR0},
  };
}

OculetJs::~OculetJs() {
  // No event can be raised once the camera client (and its polling) is gone.
  camera_.reset();
  // Releasing under mu orders this against Raise and RaiseError, which check the Live flags under
  // the same lock. Clearing owner makes any delivery already queued return without calling back.
  if (context_) {
    {
      std::lock_guard<std::mutex> lock(context_->mu);
      context_->owner = nullptr;
      // A function whose finaliser already ran (the environment is being torn down) is
      // not touched again.
      if (context_->eventsLive) napi_release_threadsafe_function(context_->events, napi_tsfn_release);
      if (context_->errorsLive) napi_release_threadsafe_function(context_->errors, napi_tsfn_release);
      context_->eventsLive = context_->errorsLive = false;
    }
    // The object's reference goes last. The Context is freed here only if both finalisers have
    // already run; otherwise the last finaliser frees it.
    context_->Unreference();
    context_ = nullptr;
  }
}

// Writes to stdout and flushes at once, so the line is out before anything else happens; used
// where no callback can take the message.
void OculetJs::LogError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The state is stored before the raise, so the delivery that runs afterwards finds the new value.
void OculetJs::OnStateChanged(bool running) {
  context_->state.SetRunning(running);
  Raise(kRunning);
}

void OculetJs::OnFormatChanged() {
  context_->state.SetFormatChanged();
  Raise(kFormatChanged);
}

void OculetJs::OnConnectedClientsChanged() {
  context_->state.SetClientsChanged();
  Raise(kClientsChanged);
}

// The lock is held across acquire, call and release, so the destructor cannot release the function
// in between; the non-blocking call never waits while holding the lock.
void OculetJs::Raise(int kind) {
  Context* context = context_;
  std::lock_guard<std::mutex> lock(context->mu);
  if (!context->eventsLive) return;
  napi_status status = napi_acquire_threadsafe_function(context->events);
  if (status != napi_ok) {
    LogError(std::string("oculet - ") + EventName(kind) + " event - Acquire() returns " + std::to_string(status));
    return;
  }
  auto* delivery = new Delivery{kind, std::string()};
  status = napi_call_threadsafe_function(context->events, delivery, napi_tsfn_nonblocking);
  if (status != napi_ok) {
    delete delivery;
    LogError(std::string("oculet - ") + EventName(kind) + " event - NonBlockingCall() returns " +
             std::to_string(status));
  }
  napi_release_threadsafe_function(context->events, napi_tsfn_release);
}

// Errors from the camera take the same path as exceptions thrown by the events callback.
void OculetJs::OnError(const std::string& text) { context_->RaiseError(text); }

// ---- methods ----------------------------------------------------------------------------------------

Napi::Value OculetJs::StartCameraService(const Napi::CallbackInfo& info) {
  // The answer carries only result, with no description.
  Napi::Object answer = Napi::Object::New(info.Env());
  answer.Set("result", camera_->StartCameraService());
  return answer;
}

Napi::Value OculetJs::StopCameraService(const Napi::CallbackInfo& info) {
  Napi::Object answer = Napi::Object::New(info.Env());
  answer.Set("result", camera_->StopCameraService());
  return answer;
}

Napi::Value OculetJs::CameraServiceNeedsUpdate(const Napi::CallbackInfo& info) {
  Napi::Object answer = Napi::Object::New(info.Env());
  answer.Set("result", camera_->CameraServiceNeedsUpdate());
  return answer;
}

Napi::Value OculetJs::SetOfflineImage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return Failure(env, "Invalid number of arguments");
  if (!info[0].IsString() && !info[0].IsNull()) return Failure(env, "Wrong argument (string or null expected)");
  // A camera that does not answer is answered for before the text (megabytes, perhaps)
  // is converted.
  if (!camera_->CameraResponding()) return Failure(env, oculet::kCameraNotResponding);
  // A null argument is passed on as an empty text.
  std::string text = info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : std::string();
  std::string error;
  bool ok = camera_->SetOfflineImage(std::move(text), error);
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("result", ok);
  answer.Set("description", error);
  return answer;
}

Napi::Value OculetJs::ConnectToCamera(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return Failure(env, "Invalid number of arguments");
  if (!info[0].IsString()) return Failure(env, "Wrong argument (string expected)");
  std::string name = info[0].As<Napi::String>().Utf8Value();
  std::string error;
  bool ok = camera_->ConnectToCamera(name, error);
  Napi::Object answer = Napi::Object::New(env);
  if (ok) {
    // On success the answer also carries the sink resolutions, only when there are any, and the
    // native format as both its FFmpeg name and the camera's own text.
    std::vector<Oculet::Size> resolutions = camera_->GetCameraSinkResolutions();
    if (!resolutions.empty()) answer.Set("resolutions", SizesToJs(env, resolutions));
    std::string formatText;
    AVPixelFormat format = camera_->GetCameraPixelFormat(formatText);
    answer.Set("nativePixelFormat", PixelFormatName(format));
    answer.Set("nativePixelFormatEx", formatText);
  }
  answer.Set("result", ok);
  answer.Set("description", error);
  return answer;
}

Napi::Value OculetJs::InitCameraInput(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return Failure(env, "Invalid number of arguments");
  if (!info[0].IsObject()) return Failure(env, "Wrong argument (object expected)");
  Napi::Object params = info[0].ToObject();
  // Each size is taken as the number it is (a text as the number it reads as) only when it
  // is whole and within the signed 32-bit range, as a frame's: nothing wraps or is cut.
  if (!params.Has("width")) return Failure(env, "Params object is missing 'width' field");
  // Get may return any value; ToNumber converts it the JavaScript way, so '720' gives 720, while
  // 1920.5, NaN or 3e9 fail IsInt32 and are refused.
  const double width = params.Get("width").ToNumber().DoubleValue();
  if (!IsInt32(width))
    return Failure(env, "Params object 'width' field is not an integer from -2147483648 to 2147483647");
  if (!params.Has("height")) return Failure(env, "Params object is missing 'height' field");
  const double height = params.Get("height").ToNumber().DoubleValue();
  if (!IsInt32(height))
    return Failure(env, "Params object 'height' field is not an integer from -2147483648 to 2147483647");
  std::string error;
  // The checked 32-bit value is converted to unsigned modulo 2^32, so -1 reaches the camera as
  // 4294967295.
  bool ok = camera_->InitCameraInput(static_cast<uint32_t>(static_cast<int32_t>(width)),
                                     static_cast<uint32_t>(static_cast<int32_t>(height)), error);
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("result", ok);
  answer.Set("description", error);
  return answer;
}

Napi::Value OculetJs::GetConnectedClients(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int32_t count = 0;
  std::vector<std::string> paths;
  std::string error;
  // count and paths go into the answer whatever the call returns; they keep 0 and [] when the call
  // leaves them untouched.
  bool ok = camera_->GetCameraConnectedClients(count, paths, error);
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("count", count);
  answer.Set("paths", TextsToJs(env, paths));
  answer.Set("result", ok);
  answer.Set("description", error);
  return answer;
}

Napi::Value OculetJs::getNativeFormat(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object answer = Napi::Object::New(env);
  std::string formatText;
  AVPixelFormat format = camera_->GetCameraPixelFormat(formatText);
  answer.Set("nativePixelFormat", PixelFormatName(format));
  answer.Set("nativePixelFormatEx", formatText);
  std::vector<Oculet::Size> resolutions = camera_->GetCameraSinkResolutions();
  if (!resolutions.empty()) answer.Set("resolutions", SizesToJs(env, resolutions));
  std::string error;
  bool running = camera_->GetCameraRunning(error);
  // result is always true here; running false with no message from the camera gets a default
  // description.
  if (!running && error.empty()) error = "Virtual camera is not running";
  answer.Set("running", running);
  answer.Set("result", true);
  answer.Set("description", error);
  return answer;
}

// ---- output configuration -----------------------------------------------------------------------------

namespace {

// out is replaced only when every element is a string; on failure it keeps its old contents and
// error names the first problem.
bool ReadTexts(const Napi::Value& value, const char* notArray, std::vector<std::string>& out, std::string& error) {
  if (!value.IsArray()) {
    error = notArray;
    return false;
  }
  Napi::Array array = value.As<Napi::Array>();
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsString()) {
      error = "Formats array element is not a string";
      return false;
    }
    texts.push_back(element.As<Napi::String>().Utf8Value());
  }
  out = std::move(texts);
  return true;
}

// A [width, height] pair; prefix names it in the messages ("Resolution", "ResolutionDefault").
// Sizes are whole signed 32-bit numbers; other pairs (the rate) are taken as they come.
bool ReadPair(const Napi::Value& value, const std::string& prefix, int32_t& first, int32_t& second,
              std::string& error, bool sizes = true) {
  // Callers check IsArray first, because As does no check of its own.
  Napi::Array pair = value.As<Napi::Array>();
  if (pair.Length() != 2) {
    error = prefix + " array is not 2 elements length";
    return false;
  }
  Napi::Value a = pair.Get(uint32_t{0});
  if (!a.IsNumber()) {
    error = prefix + " array element 0 is not a number";
    return false;
  }
  Napi::Value b = pair.Get(uint32_t{1});
  if (!b.IsNumber()) {
    error = prefix + " array element 1 is not a number";
    return false;
  }
  // Sizes must be whole 32-bit numbers, so [1280.5, 720] fails on element 0. For the rate, only
  // the length and the number types are checked.
  if (sizes) {
    for (int i = 0; i < 2; ++i)
      if (!IsInt32((i == 0 ? a : b).As<Napi::Number>().DoubleValue())) {
        error = prefix + " array element " + std::to_string(i) + " is not an integer from -2147483648 to 2147483647";
        return false;
      }
  }
  // After the IsInt32 check, Int32Value is exact; for a rate it applies the engine's 32-bit
  // conversion, and the caller does not use these values.
  first = a.As<Napi::Number>().Int32Value();
  second = b.As<Napi::Number>().Int32Value();
  return true;
}

// A failing resolution stops the read and leaves out as it was; [] is accepted and gives an empty
// list.
bool ReadResolutions(const Napi::Value& value, const char* notArray, std::vector<Oculet::Size>& out,
                     std::string& error) {
  if (!value.IsArray()) {
    error = notArray;
    return false;
  }
  Napi::Array array = value.As<Napi::Array>();
  std::vector<Oculet::Size> sizes;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsArray()) {
      error = "Resolutions array element is not an array";
      return false;
    }
    Oculet::Size size;
    if (!ReadPair(element, "Resolution", size.width, size.height, error)) return false;
    sizes.push_back(size);
  }
  out = std::move(sizes);
  return true;
}

bool ReadResolutionDefault(const Napi::Value& value, const char* notArray, Oculet::Size& out, std::string& error) {
  if (!value.IsArray()) {
    error = notArray;
    return false;
  }
  // ReadPair writes out's fields only when both numbers pass, so a failure leaves the old default
  // in place.
  return ReadPair(value, "ResolutionDefault", out.width, out.height, error);
}

// Name is required, and every other field is read only when present, so an absent field keeps its
// default. On failure, process may be left partly filled.
bool ReadProcess(const Napi::Value& value, Oculet::COutputConfigPerProcess& process, std::string& error) {
  if (!value.IsObject()) {
    error = "Processes array element is not an object";
    return false;
  }
  Napi::Object object = value.ToObject();
  if (!object.Has("Name")) {
    error = "Process object is missing 'Name' field";
    return false;
  }
  Napi::Value name = object.Get("Name");
  if (!name.IsString()) {
    error = "Process object 'Name' field is not a string";
    return false;
  }
  process.Name = name.As<Napi::String>().Utf8Value();
  if (object.Has("Formats") &&
      !ReadTexts(object.Get("Formats"), "Process object 'Formats' field is not an array", process.Formats, error))
    return false;
  if (object.Has("FormatDefault")) {
    Napi::Value format = object.Get("FormatDefault");
    if (!format.IsString()) {
      error = "Process object 'FormatDefault' field is not a string";
      return false;
    }
    process.FormatDefault = format.As<Napi::String>().Utf8Value();
  }
  if (object.Has("Resolutions") && !ReadResolutions(object.Get("Resolutions"),
                                                    "Process object 'Resolutions' field is not an array",
                                                    process.Resolutions, error))
    return false;
  if (object.Has("ResolutionDefault") &&
      !ReadResolutionDefault(object.Get("ResolutionDefault"), "Process object 'ResolutionDefault' field is not an array",
                             process.ResolutionDefault, error))
    return false;
  return true;
}

}  // namespace

Napi::Value OculetJs::getOutputConfiguration(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Oculet::COutputConfiguration configuration;
  std::string error;
  // A failed read answers only result and description; on success the configuration is built with
  // the same field names that setOutputConfiguration reads.
  if (!camera_->GetCameraOutputConfiguration(configuration, error)) {
    Napi::Object answer = Napi::Object::New(env);
    answer.Set("result", false);
    answer.Set("description", error);
    return answer;
  }
  Napi::Object object = Napi::Object::New(env);
  object.Set("Formats", TextsToJs(env, configuration.Formats));
  object.Set("Resolutions", SizesToJs(env, configuration.Resolutions));
  object.Set("Splash", configuration.Splash);
  object.Set("ResolutionDefault", SizeToJs(env, configuration.ResolutionDefault));
  Napi::Array rate = Napi::Array::New(env, 2);
  rate.Set(uint32_t{0}, configuration.Rate[0]);
  rate.Set(uint32_t{1}, configuration.Rate[1]);
  object.Set("Rate", rate);
  Napi::Array processes = Napi::Array::New(env, configuration.Processes.size());
  for (size_t i = 0; i < configuration.Processes.size(); ++i) {
    const auto& p = configuration.Processes[i];
    Napi::Object process = Napi::Object::New(env);
    process.Set("Name", p.Name);
    process.Set("Formats", TextsToJs(env, p.Formats));
    process.Set("FormatDefault", p.FormatDefault);
    process.Set("Resolutions", SizesToJs(env, p.Resolutions));
    process.Set("ResolutionDefault", SizeToJs(env, p.ResolutionDefault));
    processes.Set(static_cast<uint32_t>(i), process);
  }
  object.Set("Processes", processes);
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("result", true);
  answer.Set("configuration", object);
  return answer;
}

Napi::Value OculetJs::setOutputConfiguration(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return Failure(env, "Invalid number of arguments");
  if (!info[0].IsObject()) return Failure(env, "Wrong argument (object expected)");
  Napi::Object object = info[0].ToObject();
  Oculet::COutputConfiguration configuration;
  std::string error;
  // The failing step fills error before fail() is called, so the answer carries that step's
  // message.
  auto fail = [&] { return Failure(env, error.c_str()); };
  if (object.Has("Formats") &&
      !ReadTexts(object.Get("Formats"), "Configuration object 'Formats' field is not an array", configuration.Formats,
                 error))
    return fail();
  if (object.Has("Resolutions") &&
      !ReadResolutions(object.Get("Resolutions"), "Configuration object 'Resolutions' field is not an array",
                       configuration.Resolutions, error))
    return fail();
  if (object.Has("Splash")) {
    Napi::Value splash = object.Get("Splash");
    if (!splash.IsString()) {
      error = "Configuration object 'Splash' field is not a string";
      return fail();
    }
    configuration.Splash = splash.As<Napi::String>().Utf8Value();
  }
  if (object.Has("ResolutionDefault") &&
      !ReadResolutionDefault(object.Get("ResolutionDefault"),
                             "Configuration object 'ResolutionDefault' field is not an array",
                             configuration.ResolutionDefault, error))
    return fail();
  if (object.Has("Rate")) {
    Napi::Value rate = object.Get("Rate");
    if (!rate.IsArray()) {
      error = "Configuration object 'Rate' field is not an array";
      return fail();
    }
    int32_t first = 0, second = 0;
    // ReadPair checks only the rate's length and number types; the numbers are read again below as
    // unsigned values with Uint32Value.
    if (!ReadPair(rate, "Rate", first, second, error, false)) return fail();
    Napi::Array pair = rate.As<Napi::Array>();
    configuration.Rate[0] = pair.Get(uint32_t{0}).As<Napi::Number>().Uint32Value();
    configuration.Rate[1] = pair.Get(uint32_t{1}).As<Napi::Number>().Uint32Value();
  }
  if (object.Has("Processes")) {
    Napi::Value processes = object.Get("Processes");
    if (!processes.IsArray()) {
      error = "Configuration object 'Processes' field is not an array";
      return fail();
    }
    Napi::Array array = processes.As<Napi::Array>();
    // Processes are read in order, and the first invalid one ends the call before the camera is
    // asked.
    for (uint32_t i = 0; i < array.Length(); ++i) {
      Oculet::COutputConfigPerProcess process;
      if (!ReadProcess(array.Get(i), process, error)) return fail();
      configuration.Processes.push_back(std::move(process));
    }
  }
  // Fields missing from the object keep the values of a default-built COutputConfiguration.
  bool ok = camera_->SetCameraOutputConfiguration(configuration, error);
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("result", ok);
  answer.Set("description", error);
  return answer;
}

// ---- frames -------------------------------------------------------------------------------------------

bool OculetJs::SubmitFrame(Napi::Object frame, std::string& error, bool& enqueueFailed) {
  enqueueFailed = false;
  // Every JavaScript value is read first: getters and proxies run code that may detach
  // "data", so its memory is taken only after the last read.
  oculet::FrameObjectScript::Frame read;
  HeldArrayBuffer data;
  // Prepare runs for every frame; when no script can be made, the frame fails with a message
  // instead of being read some other way.
  frameScript_.Prepare(frame.Env(), formats_);
  if (!frameScript_.IsReady()) {
    error = "Unable to read the frame object";  // no script could be compiled here
    return false;
  }
  // Read fills read and data from the object, or fails with its own message.
  if (!frameScript_.Read(frame, read, data, error)) return false;
  std::string formatText;
  // target starts as the frame's own format before the camera call. Submit then compares it with
  // the source format, and when the two are equal the frame is enqueued with one copy and no
  // conversion.
  AVPixelFormat target = read.format;
  camera_->GetCameraSupportedInput(static_cast<uint32_t>(read.width), static_cast<uint32_t>(read.height), target,
                                   formatText);

  // No JavaScript runs from here on: the memory stays as it is now. A buffer detached
  // meanwhile has no bytes.
  const bool attached = data.Refresh();
  // A detached buffer gives a null base and a length of 0, so the plane check measures the layout
  // against no bytes at all.
  const uint8_t* base = attached ? data.data() : nullptr;
  const uint64_t byteLength = base ? data.byteLength() : 0;
  oculet::FramePlanes planes;
  // Only planes that fit in byteLength reach the submitter, which uses the checked offsets and
  // strides as they are.
  if (!oculet::CheckFramePlanes(read.format, read.width, read.height, read.layout, byteLength, &planes, error))
    return false;

  oculet::SourceFrame source;
  source.format = read.format;
  source.width = read.width;
  source.height = read.height;
  source.base = base;
  source.planes = planes;
  source.premultiplied = read.premultiplied;
  // The frame's memory is read only during this call, with no JavaScript running in between.
  return submitter_.Submit(source, target, *camera_, formatText, error, enqueueFailed);
}

Napi::Object OculetJs::FrameAnswer(Napi::Env env, AVPixelFormat native, const std::string& formatText, bool running,
                                   bool result, const std::string& description) {
  frameScript_.Prepare(env, formats_);
  // The prepared script builds the answer for two formats, chosen by a flag (true for NV12, false
  // for BGRA); any other format, or a missing script, gets a plain object built here.
  if (frameScript_.IsReady() && (native == AV_PIX_FMT_NV12 || native == AV_PIX_FMT_BGRA))
    return frameScript_.Answer(env, native == AV_PIX_FMT_NV12, formatText, running, result, description);
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("nativePixelFormat", PixelFormatName(native));
  answer.Set("nativePixelFormatEx", formatText);
  answer.Set("running", running);
  answer.Set("result", result);
  answer.Set("description", description);
  return answer;
}

Napi::Value OculetJs::NewFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return Failure(env, "Invalid number of arguments");
  if (!info[0].IsObject()) return Failure(env, "Wrong argument (object expected)");
  std::string formatText;
  AVPixelFormat native = camera_->GetCameraPixelFormat(formatText);
  std::string runningError;
  bool running = camera_->GetCameraRunning(runningError);
  // A stopped camera is not treated as a frame error: result stays true, the frame is not read,
  // and the description says why.
  if (!running)
    return FrameAnswer(env, native, formatText, false, true,
                       runningError.empty() ? std::string("Virtual camera is not running") : runningError);
  std::string error;
  bool enqueueFailed = false;
  bool ok = SubmitFrame(info[0].ToObject(), error, enqueueFailed);
  Napi::Object answer = FrameAnswer(env, native, formatText, true, ok, error);
  // When the camera client refused the frame or gave no buffer, the answer also lists the sink
  // resolutions, if there are any.
  if (enqueueFailed) {
    std::vector<Oculet::Size> resolutions = camera_->GetCameraSinkResolutions();
    if (!resolutions.empty()) answer.Set("resolutions", SizesToJs(env, resolutions));
  }
  return answer;
}
