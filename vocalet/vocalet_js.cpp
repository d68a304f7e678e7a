/*
 * Exposes the virtual microphone to JavaScript as the VocaletJs class, with a macOS backend behind
 * it. newFrame reads a frame object, checks that every plane its format needs fits in its data,
 * and enqueues the frame to the backend. If the frame's format differs from the device's, it is
 * first converted with libswresample. The converter and its output frame persist across calls and
 * are drained and rebuilt only when either format changes. Backend state changes reach an optional
 * JavaScript callback through a thread-safe function. The object and that function's finalizer
 * share a lock-guarded state, so either one may end first.
 */
#include "vocalet_js.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "c_text.h"
#include "js_read.h"
#include "module_entry.h"
#include "vocalet_mac.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

// Lets the offsets read from a layout array cover every plane a planar format can have.
static_assert(jsread::LayoutNumbers::kMaxEntries == Vocalet::kMaxPlanes);

namespace {

// The thread-safe function's state, shared by the object and the function's
// finalizer: whichever of the two ends last frees it. The backend raises
// events on its own threads, and the environment may finalize the function
// (when it is torn down) before the object is destroyed: an event is posted
// only under the lock, and only while the function is not finalized.
struct TsfnState {
  std::mutex lock;
  // Set by the function's finalizer and checked before every post.
  bool finalized = false;
  // Set by the destructor; whichever of the two flags is set second decides who deletes the state.
  bool ownerGone = false;
};

// sample_fmt and sample_rate are required. A nonzero channel_layout from the object wins. When the
// object has no channel_layout, the layout already held in format is kept. channels is consulted
// only when no nonzero layout results.
bool FormatFromJs(Vocalet::Format& format, const Napi::Object& object, std::string& error) {
  using namespace jsread;
  napi_env env = object.Env();
  napi_value value;
  if (!Get(env, object, "sample_fmt", value)) {
    error = "Format object is missing 'sample_fmt' field";
    return false;
  }
  format.sample_fmt = ToUtf8(env, value);
  if (!Get(env, object, "sample_rate", value)) {
    error = "Format object is missing 'sample_rate' field";
    return false;
  }
  format.sample_rate = ToInt32(env, value);
  if (Get(env, object, "channel_layout", value)) {
    format.channel_layout = uint64_t(ToInt64(env, value));
    if (format.channel_layout != 0) return true;
  } else if (format.channel_layout != 0) {
    return true;
  }
  if (GetOptional(env, object, "channels", value)) {
    uint32_t channels = ToUint32(env, value);
    AVChannelLayout layout{};
    // Capping the count keeps the int conversion in range. A default layout without native order
    // gives mask 0 and so the error below.
    av_channel_layout_default(&layout, int(std::min<uint32_t>(channels, 1024)));
    format.channel_layout = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    if (format.channel_layout != 0) return true;
  }
  error = "Format object is missing valid 'channel_layout' or 'channels' field";
  return false;
}

// FFmpeg's sample format of a name; a name with anything after an embedded NUL
// character names none.
AVSampleFormat SampleFormatOf(const std::string& name) {
  if (pellix::HoldsNul(name)) return AV_SAMPLE_FMT_NONE;
  return av_get_sample_fmt(name.c_str());
}

Napi::Object FormatToJs(Napi::Env env, const Vocalet::Format& format) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("sample_fmt", format.sample_fmt);
  object.Set("sample_rate", format.sample_rate);
  object.Set("channel_layout", double(format.channel_layout));
  // The channel count is derived from the mask, so it always agrees with channel_layout.
  object.Set("channels", Vocalet::ChannelsInLayout(format.channel_layout));
  return object;
}

std::string FormatError(const std::string& text, int code) {
  char buffer[512];
  // Text longer than the buffer is cut off at 511 characters.
  snprintf(buffer, sizeof buffer, "Value: %d, String: %s", code, text.c_str());
  return buffer;
}

bool LayoutFromMask(AVChannelLayout& layout, uint64_t mask) {
  return av_channel_layout_from_mask(&layout, mask) == 0;
}

}  // namespace

struct VocaletJs::CallbackState : TsfnState {};

Napi::Function VocaletJs::DefineClass(Napi::Env env) {
  return ObjectWrap<VocaletJs>::DefineClass(env, "VocaletJs",
                                            {
                                                InstanceMethod("connectToMicrophone", &VocaletJs::ConnectToMicrophone),
                                                InstanceMethod("initMicrophoneInput", &VocaletJs::InitMicrophoneInput),
                                                InstanceMethod("getNumOfClients", &VocaletJs::GetNumOfClients),
                                                InstanceMethod("newFrame", &VocaletJs::NewFrame),
                                            });
}

// The callback is optional. Its queue has no size limit, it starts with one thread and it carries
// this object as context, while the finalizer receives the shared state.
VocaletJs::VocaletJs(const Napi::CallbackInfo& info) : ObjectWrap<VocaletJs>(info) {
  backend_ = std::make_unique<VocaletMac>();
  backend_->SetEvents(this);
  if (info.Length() > 0 && info[0].IsFunction()) {
    auto* state = new CallbackState;
    callback_ = Napi::ThreadSafeFunction::New(
        info.Env(), info[0].As<Napi::Function>(), "TSFN", 0, 1, this,
        [](Napi::Env, CallbackState* s, VocaletJs*) {
          bool ownerGone;
          {
            std::lock_guard<std::mutex> lock(s->lock);
            s->finalized = true;
            ownerGone = s->ownerGone;
          }
          // If the object still exists, its destructor deletes the state instead.
          if (ownerGone) delete s;
        },
        state);
    callbackState_ = state;
    // Events alone must not keep the process alive.
    callback_.Unref(info.Env());
  }
}

// The converter and target frame are freed after the backend, so no enqueue can still be using
// them.
VocaletJs::~VocaletJs() {
  // The backend goes first: once it is gone, no thread of it raises an event.
  backend_.reset();
  av_frame_free(&targetFrame_);
  FreeConverter();
  if (callbackState_) {
    bool finalized;
    {
      std::lock_guard<std::mutex> lock(callbackState_->lock);
      finalized = callbackState_->finalized;
      callbackState_->ownerGone = true;
    }
    // Either the finalizer has already run and the state is freed here, or Release lets the
    // function finalize later, and its finalizer sees ownerGone and frees it.
    if (finalized) delete callbackState_;
    else callback_.Release();
    callbackState_ = nullptr;
  }
}

void VocaletJs::OnStateChanged(bool running) {
  if (!callbackState_) return;
  // Holding the lock across the post keeps the finalizer from running between the finalized check
  // and the call.
  std::lock_guard<std::mutex> lock(callbackState_->lock);
  if (callbackState_->finalized) return;
  if (callback_.Acquire() != napi_ok) return;
  // The heap value belongs to the JavaScript-side callback once the post is queued; if queueing
  // fails it is deleted here.
  bool* value = new bool(running);
  napi_status status = callback_.NonBlockingCall(value, [](Napi::Env env, Napi::Function callback, bool* v) {
    bool state = *v;
    delete v;
    // A null env means the function is being torn down and the event is dropped.
    if (env == nullptr || callback.IsEmpty()) return;
    callback.Call({Napi::String::New(env, "running"), Napi::Boolean::New(env, state)});
  });
  if (status != napi_ok) delete value;
  callback_.Release();
}

void VocaletJs::FreeConverter() {
  if (converter_) {
    // swr_free also sets converter_ back to null, so the next frame builds a new converter.
    swr_close(converter_);
    swr_free(&converter_);
  }
}

Vocalet::Planes VocaletJs::TargetPlanes() const {
  Vocalet::Planes planes;
  AVSampleFormat format = AVSampleFormat(targetFrame_->format);
  // Planar output takes one plane per channel, capped at 8; interleaved output has a single plane.
  planes.count = av_sample_fmt_is_planar(format) ? std::min(targetFrame_->ch_layout.nb_channels, Vocalet::kMaxPlanes) : 1;
  for (int i = 0; i < planes.count; ++i) {
    AVBufferRef* buffer = targetFrame_->buf[i] ? targetFrame_->buf[i] : targetFrame_->buf[0];
    planes.data[i] = targetFrame_->extended_data[i];
    // Readable bytes run from the plane's start to the end of its buffer. Planes without their own
    // buffer lie in buf[0].
    planes.bytes[i] = size_t(buffer->data + buffer->size - targetFrame_->extended_data[i]);
  }
  return planes;
}

bool VocaletJs::Enqueue(const Vocalet::Planes& planes, int samples, Vocalet::Format& format, std::string& error) {
  // A single plane is interleaved or mono audio and goes to EnqueueFrame; several planes go to
  // EnqueuePlanes.
  if (planes.count == 1) return backend_->EnqueueFrame(planes.data[0], samples, format, planes.bytes[0], error);
  return backend_->EnqueuePlanes(planes, samples, format, error);
}

void VocaletJs::DrainConverter(Vocalet::Format& sink) {
  for (;;) {
    // Converting with no input flushes the samples the resampler still holds; this repeats until
    // none come out. Enqueue errors are ignored.
    int count = swr_convert(converter_, targetFrame_->extended_data, targetFrame_->nb_samples, nullptr, 0);
    if (count <= 0) break;
    std::string ignored;
    Enqueue(TargetPlanes(), count, sink, ignored);
  }
}

Napi::Value VocaletJs::ConnectToMicrophone(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object answer = Napi::Object::New(env);
  if (info.Length() < 1 || !info[0].IsString()) {
    answer.Set("result", false);
    answer.Set("description", info.Length() < 1 ? "Invalid number of arguments" : "Wrong argument (string expected)");
    return answer;
  }
  std::string name = info[0].As<Napi::String>().Utf8Value();
  std::string error;
  bool ok = backend_->ConnectToMicrophone(name, error);
  // The device format is returned only on success, so JavaScript knows which format needs no
  // conversion.
  if (ok) answer.Set("format", FormatToJs(env, backend_->GetMicrophoneSinkFormat()));
  answer.Set("result", ok);
  answer.Set("description", error);
  return answer;
}

Napi::Value VocaletJs::InitMicrophoneInput(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object answer = Napi::Object::New(env);
  if (info.Length() < 1 || !info[0].IsObject()) {
    answer.Set("result", false);
    answer.Set("description", info.Length() < 1 ? "Invalid number of arguments" : "Wrong argument (object expected)");
    return answer;
  }
  Vocalet::Format format;
  std::string error;
  if (!FormatFromJs(format, info[0].ToObject(), error)) {
    answer.Set("result", false);
    answer.Set("description", error);
    return answer;
  }
  // The backend looks the name up as a C string: one holding a NUL character names no format.
  if (pellix::HoldsNul(format.sample_fmt)) {
    answer.Set("result", false);
    answer.Set("description", "Unsupported format provided format: Unsupported or invalid sample format");
    return answer;
  }
  // Dropping the converter here means the next frame builds one for whatever format the device now
  // takes.
  FreeConverter();
  bool ok = backend_->InitMicrophoneInput(format, error);
  answer.Set("result", ok);
  answer.Set("description", error);
  return answer;
}

Napi::Value VocaletJs::GetNumOfClients(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string error;
  int clients = backend_->GetMicrophoneNumOfClients(error);
  Napi::Object answer = Napi::Object::New(env);
  // result holds the backend's client count, and description holds any error text it set.
  answer.Set("result", clients);
  answer.Set("description", error);
  return answer;
}

Napi::Value VocaletJs::NewFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object answer = Napi::Object::New(env);
  if (info.Length() < 1 || !info[0].IsObject()) {
    answer.Set("result", false);
    answer.Set("description", info.Length() < 1 ? "Invalid number of arguments" : "Wrong argument (object expected)");
    return answer;
  }
  std::string error;
  bool running = backend_->GetMicrophoneRunning(error);
  answer.Set("running", running);
  auto fail = [&](const std::string& text) {
    answer.Set("result", false);
    answer.Set("description", text);
    return answer;
  };
  // Not running is not a failure: result is true, and any samples the converter held are discarded
  // along with it.
  if (!running) {
    FreeConverter();
    answer.Set("result", true);
    answer.Set("description", "Virtual microphone is not running");
    return answer;
  }

  // The frame's format and planes. Every JavaScript value is read before the
  // plane pointers are made: getters and coercions may detach or resize "data".
  using namespace jsread;
  Napi::Object frame = info[0].ToObject();
  napi_value value;
  Vocalet::Format input;
  if (!Get(env, frame, "format", value)) return fail("Frame object is missing 'format' field");
  const napi_valuetype formatType = TypeOf(env, value);
  // Functions are objects in JavaScript, so either can carry the format's fields.
  if (formatType != napi_object && formatType != napi_function) return fail("Frame object 'format' field is not an object");
  if (!FormatFromJs(input, Napi::Object(env, value), error)) return fail(error);
  if (!Get(env, frame, "layout", value)) return fail("Frame object is missing 'layout' field");
  if (!IsArray(env, value)) return fail("Frame object 'layout' field is not an array");
  const napi_value layout = value;

  AVSampleFormat inputFormat = SampleFormatOf(input.sample_fmt);
  if (inputFormat == AV_SAMPLE_FMT_NONE) return fail("Unsupported input sample_fmt");
  if (input.sample_rate <= 0) return fail("Unsupported input sample_rate");
  if (input.channel_layout == 0) return fail("Unsupported input channel_layout");

  if (!Get(env, frame, "nb_samples", value)) return fail("Frame object is missing 'nb_samples' field");
  int32_t samples = ToInt32(env, value);
  if (!Get(env, frame, "data", value)) return fail("Frame object is missing 'data' field");
  // Not an ArrayBuffer: the Node-API call fails and throws to JavaScript.
  HeldArrayBuffer data;
  if (!data.Take(env, value)) ThrowIfFailed(env, napi_invalid_arg);

  // The layout's numbers (a plane's stride is its line size; sizes follow from nb_samples).
  LayoutNumbers layoutNumbers;
  // Coerce lets the layout entries be converted to numbers. Offsets are taken from it; plane sizes
  // come from nb_samples.
  if (!ReadLayout(env, layout, NumberRule::Coerce, layoutNumbers, error)) return fail(error);
  const uint32_t entries = uint32_t(layoutNumbers.count);
  const uint32_t* offsets = layoutNumbers.offsets;

  // The last JavaScript of the frame has run: now its memory, as it is.
  if (!data.Refresh()) return fail("Frame object 'data' field was detached or resized");
  const uint8_t* bytes = data.data();
  size_t byteLength = data.byteLength();

  // Every plane the format needs is there and holds nb_samples samples.
  bool planar = av_sample_fmt_is_planar(inputFormat);
  int channels = Vocalet::ChannelsInLayout(input.channel_layout);
  if (planar && channels > Vocalet::kMaxPlanes) return fail("Planar input formats carry at most 8 channels");
  int planesNeeded = planar ? channels : 1;
  if (int(entries) < planesNeeded)
    return fail("Frame object 'layout' field has " + std::to_string(entries) + " planes, its format needs " +
                std::to_string(planesNeeded));
  if (samples < 0) return fail("Frame object 'nb_samples' field is negative");
  // Example: 480 samples of interleaved s16 stereo need 480 * 2 * 2 = 1920 bytes in one plane.
  // Planar flt needs 480 * 4 per plane. The 64-bit product cannot overflow.
  uint64_t planeBytes = uint64_t(samples) * av_get_bytes_per_sample(inputFormat) * (planar ? 1 : channels);
  Vocalet::Planes inputPlanes;
  inputPlanes.count = planesNeeded;
  for (int i = 0; i < planesNeeded; ++i) {
    // Checking the offset first keeps byteLength - offsets[i] from wrapping below zero.
    if (offsets[i] > byteLength || planeBytes > byteLength - offsets[i])
      return fail("Layout plane " + std::to_string(i) + " does not fit in 'data' (" + std::to_string(samples) +
                  " samples need " + std::to_string(planeBytes) + " bytes from offset " + std::to_string(offsets[i]) +
                  ", 'data' has " + std::to_string(byteLength) + ")");
    inputPlanes.data[i] = bytes + offsets[i];
    // The backend is told every byte up to the end of data, not just planeBytes.
    inputPlanes.bytes[i] = byteLength - offsets[i];
  }

  // The format the device takes.
  Vocalet::Format sink = backend_->GetMicrophoneSinkFormat();
  AVSampleFormat sinkFormat = SampleFormatOf(sink.sample_fmt);
  if (sinkFormat == AV_SAMPLE_FMT_NONE) return fail("Unsupported virtual microphone sample_fmt");
  if (sink.sample_rate <= 0) return fail("Unsupported virtual microphone sample_rate");
  if (sink.channel_layout == 0 ||
      (av_sample_fmt_is_planar(sinkFormat) && Vocalet::ChannelsInLayout(sink.channel_layout) > Vocalet::kMaxPlanes))
    return fail("Unsupported virtual microphone channel_layout");

  // A converter built for other formats goes; its held-back samples go to the
  // ring first when they are in the sink's format.
  if (converter_ && (input == sink || input != converterInput_ || sink != converterOutput_)) {
    // The held samples are drained only when they are already in the sink's format and a target
    // frame exists to receive them.
    if (sink == converterOutput_ && targetFrame_ && targetFrame_->buf[0]) DrainConverter(sink);
    FreeConverter();
  }

  Vocalet::Planes planes;
  int count = 0;
  if (input == sink) {
    planes = inputPlanes;
    count = samples;
  } else {
    if (!converter_) {
      AVChannelLayout inputLayout{}, sinkLayout{};
      SwrContext* converter = nullptr;
      bool built = LayoutFromMask(inputLayout, input.channel_layout) && LayoutFromMask(sinkLayout, sink.channel_layout) &&
                   swr_alloc_set_opts2(&converter, &sinkLayout, sinkFormat, sink.sample_rate, &inputLayout,
                                       inputFormat, input.sample_rate, 0, nullptr) >= 0 &&
                   converter;
      av_channel_layout_uninit(&inputLayout);
      av_channel_layout_uninit(&sinkLayout);
      if (!built) {
        swr_free(&converter);
        return fail("Unable to get converter context");
      }
      int status = swr_init(converter);
      if (status < 0) {
        swr_free(&converter);
        return fail(FormatError("Unable to init converter context", status));
      }
      converter_ = converter;
      converterInput_ = input;
      converterOutput_ = sink;
    }
    // needed is at least 63, and the frame is sized needed + 1. Example: 960 expected samples
    // allocate 961. A later need of 961 fails nb_samples > needed and reallocates.
    int needed = std::max(swr_get_out_samples(converter_, samples), 63);
    if (!targetFrame_ && !(targetFrame_ = av_frame_alloc())) return fail("Unable to allocate target frame");
    bool reuse = targetFrame_->buf[0] && targetFrame_->format == sinkFormat &&
                 targetFrame_->sample_rate == sink.sample_rate &&
                 targetFrame_->ch_layout.order == AV_CHANNEL_ORDER_NATIVE &&
                 targetFrame_->ch_layout.u.mask == sink.channel_layout && targetFrame_->nb_samples > needed;
    if (!reuse) {
      av_frame_unref(targetFrame_);
      targetFrame_->format = sinkFormat;
      targetFrame_->sample_rate = sink.sample_rate;
      LayoutFromMask(targetFrame_->ch_layout, sink.channel_layout);
      targetFrame_->nb_samples = needed + 1;
      // Alignment 1 leaves the planes without padding, so TargetPlanes' byte counts reflect the
      // exact buffer sizes.
      int status = av_frame_get_buffer(targetFrame_, 1);
      if (status < 0) return fail(FormatError("Unable to allocate target frame buffer", status));
    }
    const uint8_t* in[Vocalet::kMaxPlanes];
    // Unused entries stay null from the Planes defaults.
    std::copy(inputPlanes.data, inputPlanes.data + Vocalet::kMaxPlanes, in);
    // The resampler may return fewer samples than it took, or none, while it holds some back.
    count = swr_convert(converter_, targetFrame_->extended_data, targetFrame_->nb_samples, in, samples);
    if (count < 0) return fail(FormatError("Unable to convert audio format", count));
    planes = TargetPlanes();
  }

  std::string enqueueError;
  bool ok = Enqueue(planes, count, sink, enqueueError);
  answer.Set("result", ok);
  answer.Set("description", enqueueError);
  // The current device format is sent back with every enqueued frame.
  answer.Set("format", FormatToJs(env, backend_->GetMicrophoneSinkFormat()));
  return answer;
}

Napi::Object InitVocalet(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = VocaletJs::DefineClass(env);
  // The constructor is kept as a persistent reference in the environment's instance data.
  env.SetInstanceData<Napi::FunctionReference>(new Napi::FunctionReference(Napi::Persistent(constructor)));
  exports.Set("VocaletJs", constructor);
  return exports;
}

PELLIX_RESIDENT_ADDON_MODULE(InitVocalet)
