// Test-only addon: exposes the addon foundation to the JavaScript suites.
#include <napi.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "FrameHelpers.h"
#include "SoundHelpers.h"
#include "js_read.h"
#include "module_helpers.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// Builds the {result, description} pair that most entry points return; description is empty
// whenever ok is true, even if error holds text.
Napi::Object Outcome(Napi::Env env, bool ok, const std::string& error) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("result", ok);
  out.Set("description", ok ? std::string() : error);
  return out;
}

// av_frame_free takes the address of the pointer, so the deleter passes its own copy; FramePtr
// then releases the frame on every early return below.
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// readFrame(frameObject, timestampRequired) -> what ReadFrame filled in.
Napi::Value ReadFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FramePtr frame(av_frame_alloc());
  size_t size = 0;
  std::string error;
  // The second argument is turned into the flag for whether the frame object must carry a
  // timestamp; size receives the byte count ReadFrame works out.
  bool ok = CFrameHelpers::ReadFrame(*frame, info[0].As<Napi::Object>(), size, info[1].ToBoolean(), error);
  Napi::Object out = Outcome(env, ok, error);
  if (!ok) return out;
  // Plane offsets below are measured from the start of the object's "data" ArrayBuffer, so they
  // only make sense when ReadFrame pointed the planes into that buffer.
  const uint8_t* base = static_cast<const uint8_t*>(info[0].As<Napi::Object>().Get("data").As<Napi::ArrayBuffer>().Data());
  out.Set("format", av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)));
  out.Set("fullRange", frame->color_range == AVCOL_RANGE_JPEG);
  out.Set("width", frame->width);
  out.Set("height", frame->height);
  // A frame without a time (AV_NOPTS_VALUE) is reported as null rather than as a number.
  out.Set("timestamp", frame->pts == AV_NOPTS_VALUE ? env.Null() : Napi::Number::New(env, double(frame->pts)));
  out.Set("size", double(size));
  Napi::Array planes = Napi::Array::New(env);
  // Planes are listed up to the first null data pointer, so a three-plane format yields three
  // entries and a packed one yields one.
  for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->data[p]; ++p) {
    Napi::Object plane = Napi::Object::New(env);
    // Offset in bytes from the buffer start; for example, a plane at base + 921600 reports 921600.
    plane.Set("offset", double(frame->data[p] - base));
    plane.Set("stride", frame->linesize[p]);
    planes.Set(uint32_t(p), plane);
  }
  out.Set("planes", planes);
  return out;
}

// storeFrame(frameObject) -> a new frame object written by StoreFrame over the same data.
Napi::Value StoreFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FramePtr frame(av_frame_alloc());
  size_t size = 0;
  std::string error;
  Napi::Object source = info[0].As<Napi::Object>();
  // This overload takes default read rules and hands back the row size and the held data buffer,
  // which the store step below reuses.
  FrameReadRules rules;
  size_t row = 0;
  HeldArrayBuffer data;
  if (!CFrameHelpers::ReadFrame(*frame, source, size, rules, row, data, error)) return Outcome(env, false, error);
  // The new frame object is written over the same ArrayBuffer the source held, so no pixel bytes
  // are copied.
  Napi::ArrayBuffer buffer(env, data.value());
  Napi::Object target = Napi::Object::New(env);
  if (!CFrameHelpers::StoreFrame(*frame, target, buffer, error)) return Outcome(env, false, error);
  return target;
}

// Copies a frame that owns one buffer into a new ArrayBuffer and writes it as a frame object.
bool StoreOwnedFrame(Napi::Env env, const AVFrame& owned, size_t size, Napi::Object& target, std::string& error) {
  // Copies size bytes from the start of buf[0]; the caller must ensure every plane lies inside
  // that range.
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, size);
  std::memcpy(buffer.Data(), owned.buf[0]->data, size);
  // The shallow copy keeps format, dimensions and line sizes; only the data pointers are moved to
  // the new buffer, each at the same offset it had from buf[0]->data (a plane at +1000 stays at
  // +1000).
  AVFrame view = owned;
  for (int p = 0; p < AV_NUM_DATA_POINTERS; ++p)
    if (owned.data[p]) view.data[p] = static_cast<uint8_t*>(buffer.Data()) + (owned.data[p] - owned.buf[0]->data);
  return CFrameHelpers::StoreFrame(view, target, buffer, error);
}

// Wraps one SwsConversion per JavaScript instance so repeated convert calls share its state.
class FrameConverter : public Napi::ObjectWrap<FrameConverter> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "FrameConverter", {InstanceMethod("convert", &FrameConverter::Convert)});
  }
  explicit FrameConverter(const Napi::CallbackInfo& info) : Napi::ObjectWrap<FrameConverter>(info) {}

 private:
  // convert(frameObject, pixelFormatName, fullRange) -> {result, description, frame}
  Napi::Value Convert(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    FramePtr input(av_frame_alloc());
    size_t size = 0;
    std::string error;
    // A timestamp is not required for conversion input.
    if (!CFrameHelpers::ReadFrame(*input, info[0].As<Napi::Object>(), size, false, error))
      return Outcome(env, false, "Read video frame - " + error);
    std::string name = info[1].ToString().Utf8Value();
    // The pixel format name given from JavaScript is mapped to an FFmpeg pixel format before
    // conversion.
    AVPixelFormat format = CFrameHelpers::FormatToFF(name.c_str());
    AVFrame* frame = input.get();
    // True asks for full (JPEG) range, false for limited (MPEG) range; ConvFrame may point frame
    // at a different frame and update size, which then serves as the byte count to copy.
    if (!CFrameHelpers::ConvFrame(frame, size, format, info[2].ToBoolean() ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG,
                                  conversion_, error))
      return Outcome(env, false, "Convert video frame - " + error);
    Napi::Object out = Outcome(env, true, "");
    Napi::Object stored = Napi::Object::New(env);
    // An unchanged pointer means no conversion took place, so the result carries converted false
    // and no frame.
    if (frame == input.get()) {
      out.Set("converted", false);
      return out;
    }
    // The converted pixels are copied into a fresh JavaScript ArrayBuffer before being described
    // as a frame object.
    if (!StoreOwnedFrame(env, *frame, size, stored, error)) return Outcome(env, false, "Store video frame - " + error);
    out.Set("converted", true);
    out.Set("frame", stored);
    return out;
  }
  SwsConversion conversion_;
};

// formatFromJs(formatObject[, startLayout]) -> the record FormatFromJs filled.
Napi::Value FormatFromJs(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  AudioDataFormat format;
  // An optional second argument presets the channel layout before FormatFromJs runs, so tests can
  // see how an existing layout is treated.
  if (info.Length() > 1) format.channelLayout = uint64_t(info[1].ToNumber().Int64Value());
  std::string error;
  Napi::Object object = info[0].As<Napi::Object>();
  bool ok = CSoundHelpers::FormatFromJs(format, object, error);
  Napi::Object out = Outcome(env, ok, error);
  // These fields are set even when FormatFromJs fails, exposing whatever it filled before
  // stopping.
  out.Set("format", format.format);
  out.Set("sampleFormat", format.sampleFormat);
  out.Set("sampleRate", format.sampleRate);
  // Sent as a double; layouts above 2^53 would lose precision in JavaScript.
  out.Set("channelLayout", double(format.channelLayout));
  return out;
}

// readAudio(audioObject) -> what ReadAudio filled in.
Napi::Value ReadAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FramePtr frame(av_frame_alloc());
  AudioDataFormat format;
  size_t size = 0;
  std::string error;
  bool ok = CSoundHelpers::ReadAudio(*frame, info[0].As<Napi::Object>(), format, size, error);
  Napi::Object out = Outcome(env, ok, error);
  if (!ok) return out;
  out.Set("sampleFormat", frame->format);
  out.Set("sampleRate", frame->sample_rate);
  out.Set("channels", frame->ch_layout.nb_channels);
  out.Set("numberOfFrames", frame->nb_samples);
  out.Set("size", double(size));
  return out;
}

// storeAudio(audioObject[, pts]) -> a new audio object: read, copied into an owned frame, stored.
Napi::Value StoreAudio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FramePtr input(av_frame_alloc());
  AudioDataFormat format;
  size_t size = 0;
  std::string error;
  if (!CSoundHelpers::ReadAudio(*input, info[0].As<Napi::Object>(), format, size, error))
    return Outcome(env, false, error);
  // The output side is set to the input's own sample format, layout and rate, so ExtendAudio only
  // sizes a frame and no resampling is involved.
  SwrConversion conversion;
  conversion.frame = av_frame_alloc();
  conversion.outFormat = input->format;
  conversion.outLayout = format.channelLayout;
  conversion.outRate = input->sample_rate;
  // ExtendAudio has to make conversion.frame large enough for nb_samples before the copy below
  // writes into it.
  if (!CSoundHelpers::ExtendAudio(conversion, input->nb_samples, error)) return Outcome(env, false, error);
  // Copies every sample of every channel from offset 0 to offset 0; the channel count comes from
  // the input's layout.
  av_samples_copy(conversion.frame->data, input->data, 0, 0, input->nb_samples, input->ch_layout.nb_channels,
                  static_cast<AVSampleFormat>(input->format));
  // Set explicitly so StoreAudio sees the copied sample count.
  conversion.frame->nb_samples = input->nb_samples;
  // "timestamp" is never read from audio objects; the caller may give the frame a time.
  conversion.frame->pts = info.Length() > 1 && info[1].IsNumber() ? info[1].As<Napi::Number>().Int64Value() : AV_NOPTS_VALUE;
  Napi::Object target = Napi::Object::New(env);
  if (!CSoundHelpers::StoreAudio(*conversion.frame, target, error)) return Outcome(env, false, error);
  return target;
}

// Like FrameConverter, holds one SwrConversion per instance, reused across convert calls.
class AudioConverter : public Napi::ObjectWrap<AudioConverter> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "AudioConverter", {InstanceMethod("convert", &AudioConverter::Convert)});
  }
  explicit AudioConverter(const Napi::CallbackInfo& info) : Napi::ObjectWrap<AudioConverter>(info) {}

 private:
  // convert(audioObject, targetFormatObject) -> {result, description, audio}
  Napi::Value Convert(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    FramePtr input(av_frame_alloc());
    AudioDataFormat inFormat, outFormat;
    size_t size = 0;
    std::string error;
    if (!CSoundHelpers::ReadAudio(*input, info[0].As<Napi::Object>(), inFormat, size, error))
      return Outcome(env, false, "Read audio - " + error);
    Napi::Object target = info[1].As<Napi::Object>();
    if (!CSoundHelpers::FormatFromJs(outFormat, target, error)) return Outcome(env, false, "Output format - " + error);
    AVFrame* frame = input.get();
    // ConvAudio may point frame at a converted frame and update size, which is reported below as
    // bufferSize.
    if (!CSoundHelpers::ConvAudio(frame, size, static_cast<AVSampleFormat>(outFormat.sampleFormat),
                                  outFormat.channelLayout, outFormat.sampleRate, conversion_, error))
      return Outcome(env, false, "Convert audio - " + error);
    Napi::Object out = Outcome(env, true, "");
    // Conversion is detected by the frame pointer changing; when it does not, no audio object is
    // returned.
    out.Set("converted", frame != input.get());
    if (frame != input.get()) {
      Napi::Object audio = Napi::Object::New(env);
      if (!CSoundHelpers::StoreAudio(*frame, audio, error)) return Outcome(env, false, "Store audio - " + error);
      out.Set("audio", audio);
      out.Set("bufferSize", double(size));
    }
    return out;
  }
  SwrConversion conversion_;
};

Napi::Value FillNeuvexAudioFormat(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  FramePtr frame(av_frame_alloc());
  AudioDataFormat format;
  size_t size = 0;
  std::string error;
  if (!CSoundHelpers::ReadAudio(*frame, info[0].As<Napi::Object>(), format, size, error))
    return Outcome(env, false, error);
  // Every field starts at -1, so the test can tell which ones FillNeuvexAudioFormat left unset.
  neuvex::AudioFormat record{-1, -1, -1};
  bool ok = CSoundHelpers::FillNeuvexAudioFormat(record, frame.get(), error);
  Napi::Object out = Outcome(env, ok, error);
  out.Set("sampleType", record.sampleType);
  out.Set("sampleRate", record.sampleRate);
  out.Set("sampleCount", record.sampleCount);
  return out;
}

// reallocArrayBuffer(value, size) / extendArrayBuffer(value, size) -> {result, buffer}
template <bool (*Fn)(const Napi::CallbackInfo&, Napi::ArrayBuffer&, size_t)>
Napi::Value ArrayBufferHelper(const Napi::CallbackInfo& info) {
  Napi::ArrayBuffer buffer = info[0].As<Napi::ArrayBuffer>();
  // The size argument is read as a double and truncated to size_t; Fn may replace buffer through
  // the reference.
  bool ok = Fn(info, buffer, size_t(info[1].ToNumber().DoubleValue()));
  Napi::Object out = Napi::Object::New(info.Env());
  out.Set("result", ok);
  // An empty buffer after the call is reported as undefined.
  out.Set("buffer", buffer.IsEmpty() ? info.Env().Undefined() : Napi::Value(buffer));
  return out;
}

// Reports the directory even on failure, alongside the error text.
Napi::Value ModulePath(const Napi::CallbackInfo& info) {
  std::string directory, error;
  bool ok = GetCurrModulePath(directory, error);
  Napi::Object out = Outcome(info.Env(), ok, error);
  out.Set("directory", directory);
  return out;
}

// benchReadStore(frameObject, iterations) -> nanoseconds per ReadFrame + StoreFrame.
Napi::Value BenchReadStore(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object source = info[0].As<Napi::Object>();
  // With zero iterations the final division yields a non-finite number.
  const uint32_t iterations = info[1].ToNumber().Uint32Value();
  Napi::ArrayBuffer buffer = source.Get("data").As<Napi::ArrayBuffer>();
  FramePtr frame(av_frame_alloc());
  std::string error;
  auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < iterations; ++i) {
    // A handle scope per iteration frees each pass's handles, so memory use does not grow with the
    // iteration count.
    Napi::HandleScope scope(env);
    size_t size = 0;
    Napi::Object target = Napi::Object::New(env);
    // The same AVFrame is read into on every pass; any failure throws a JavaScript error carrying
    // the helper's message and ends the benchmark.
    if (!CFrameHelpers::ReadFrame(*frame, source, size, false, error) ||
        !CFrameHelpers::StoreFrame(*frame, target, buffer, error))
      throw Napi::Error::New(env, error);
  }
  // steady_clock is monotonic, so wall-clock adjustments do not skew the average.
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return Napi::Number::New(env, elapsed.count() / iterations);
}

// Registers the test entry points and the two converter classes on the module's exports.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("benchReadStore", Napi::Function::New(env, BenchReadStore));
  exports.Set("readFrame", Napi::Function::New(env, ReadFrame));
  exports.Set("storeFrame", Napi::Function::New(env, StoreFrame));
  exports.Set("FrameConverter", FrameConverter::Define(env));
  exports.Set("formatFromJs", Napi::Function::New(env, FormatFromJs));
  exports.Set("readAudio", Napi::Function::New(env, ReadAudio));
  exports.Set("storeAudio", Napi::Function::New(env, StoreAudio));
  exports.Set("AudioConverter", AudioConverter::Define(env));
  exports.Set("fillNeuvexAudioFormat", Napi::Function::New(env, FillNeuvexAudioFormat));
  exports.Set("reallocArrayBuffer", Napi::Function::New(env, ArrayBufferHelper<ReallocArrayBuffer>));
  exports.Set("extendArrayBuffer", Napi::Function::New(env, ArrayBufferHelper<ExtendArrayBuffer>));
  exports.Set("modulePath", Napi::Function::New(env, ModulePath));
  return exports;
}

}  // namespace

// Makes Init the module's entry point under the name foundation_test.
NODE_API_MODULE(foundation_test, Init)
