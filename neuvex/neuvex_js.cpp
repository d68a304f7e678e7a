/*
 * Implements the NeuvexJs JavaScript class over one Context. Each method checks its arguments,
 * calls the context, and mostly answers {result, description}. processFrame reads the input frame
 * through the input format table and converts it with swscale when the library needs another
 * layout. It optionally reads an alpha frame and runs the engine. It then lets the engine write
 * either straight into the answer ArrayBuffer or into an engine-format frame that swscale converts
 * into that buffer. Three reusable AVFrames, the conversions and the last layout persist on the
 * instance, and the answer shapes are shared per environment through its instance data.
 */
#include "neuvex_js.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "js_read.h"
#include "module_helpers.h"
#include "object_shape.h"

using neuvex::Context;
using neuvex::DeviceDescriptor;
using neuvex::OutputMode;

namespace {

// The smallest byte length that CheckNeuvexPlanes accepts for the single plane of a bitmap frame.
constexpr int32_t kBitmapHeaderBytes = 54;

// ---------------------------------------------------------------------------
// Format tables as the frame readers see them

// Names of the input format table with their JavaScript-side formats, row for
// row, so that a row index of the reader is a row of the input format table.
const PixelFormatTable& InputFormatTable() {
  // Built once, on first use, from Context::FormatMapInputRows in the same row order. Because of
  // that, the index the reader returns also indexes the context's map, as ReadInputFrame relies
  // on.
  static const std::vector<PixelFormatMatch> rows = [] {
    size_t count = 0;
    const Context::FormatMap* map = Context::FormatMapInputRows(count);
    std::vector<PixelFormatMatch> list;
    for (size_t i = 0; i < count; ++i) list.push_back({map[i].name, static_cast<AVPixelFormat>(map[i].jsFormat)});
    return list;
  }();
  // The table points into rows. Both are function statics, so the pointer stays valid for the life
  // of the process.
  static const PixelFormatTable table{rows.data(), rows.size()};
  return table;
}

// Names accepted for overlay pictures.
const PixelFormatMatch g_formatmatch_ff_overlay[] = {
    {"I420", AV_PIX_FMT_YUV420P}, {"I420A", AV_PIX_FMT_YUVA420P}, {"I422", AV_PIX_FMT_YUV422P},
    {"I444", AV_PIX_FMT_YUV444P}, {"NV12", AV_PIX_FMT_NV12},      {"RGBA", AV_PIX_FMT_RGBA},
    {"RGBX", AV_PIX_FMT_RGB0},    {"BGRA", AV_PIX_FMT_BGRA},      {"BGRX", AV_PIX_FMT_BGR0},
};
// This table has no bitmap entry, so overlay pictures are limited to these FFmpeg formats.
const PixelFormatTable g_overlayFormats{g_formatmatch_ff_overlay, std::size(g_formatmatch_ff_overlay)};

// The plane check of the addon's frames. A bitmap ("BMP") is one plane whose
// stride is the bitmap's byte length: it must hold at least a bitmap header and
// lie inside "data". Every other format has FFmpeg's plane rule.
bool CheckNeuvexPlanes(const AVFrame& frame, int planesRead, const uint8_t* base, size_t size, std::string& error) {
  if (frame.format != AV_PIX_FMT_NONE) return CFrameHelpers::CheckPlanes(frame, planesRead, base, size, error);
  if (planesRead < 1) {
    error = "Frame object 'layout' field has no entry for plane 0";
    return false;
  }
  const int32_t length = frame.linesize[0];
  if (length < kBitmapHeaderBytes) {
    error = "Bitmap frame stride " + std::to_string(length) + " is less than a bitmap header (" +
            std::to_string(kBitmapHeaderBytes) + " bytes)";
    return false;
  }
  // The end is the offset of plane 0 from the start of 'data' plus its stride, computed in 64
  // bits. For example, a plane at offset 10 with stride 100 needs 110 bytes of 'data'.
  const uint64_t end = static_cast<uint64_t>(frame.data[0] - base) + static_cast<uint64_t>(length);
  if (end > size) {
    error = "Bitmap frame does not fit inside 'data' (" + std::to_string(end) + " bytes needed, " +
            std::to_string(size) + " given)";
    return false;
  }
  return true;
}

// Reads a frame object by the input format table and answers its row of the format map.
bool ReadInputFrame(AVFrame& frame, Napi::Object object, FrameReadRules rules, const Context::FormatMap*& row,
                    size_t& size, HeldArrayBuffer& data, std::string& error) {
  // rules is a copy, so the caller's value is untouched. Whatever table the caller set is
  // replaced: every input frame uses the input table, skips the full-range flag, and gets the
  // bitmap-aware plane check.
  rules.formats = InputFormatTable();
  rules.readFullRange = false;
  rules.checkPlanes = &CheckNeuvexPlanes;
  size_t index = 0;
  if (!CFrameHelpers::ReadFrame(frame, object, size, rules, index, data, error)) return false;
  size_t count = 0;
  // index is the matching row of InputFormatTable. That table mirrors FormatMapInputRows row for
  // row, so the same index selects the context's row; count is not needed.
  row = &Context::FormatMapInputRows(count)[index];
  return true;
}

// The reader of background pictures: neither "timestamp" nor "fullRange" is read.
bool ReadBackgroundFrame(AVFrame& frame, Napi::Object object, const Context::FormatMap*& row, size_t& size,
                         std::string& error) {
  FrameReadRules rules;
  rules.readTimestamp = false;
  // The held buffer is local and is dropped on return, so background pictures get no later
  // Unchanged check.
  HeldArrayBuffer data;
  if (!ReadInputFrame(frame, object, rules, row, size, data, error)) return false;
  // The timestamp was not read, so pts is set explicitly rather than left from an earlier use of
  // the frame.
  frame.pts = 0;
  return true;
}

// Reads by the overlay name table through the plain reader. There is no bitmap check and no row of
// the context's map; timestamp and full range are not read.
bool ReadOverlayFrame(AVFrame& frame, Napi::Object object, size_t& size, std::string& error) {
  FrameReadRules rules;
  rules.formats = g_overlayFormats;
  rules.readTimestamp = false;
  rules.readFullRange = false;
  if (!CFrameHelpers::ReadFrame(frame, object, size, rules, error)) return false;
  frame.pts = 0;
  return true;
}

// The library finds the V plane of an I420 frame right after its U plane, with
// U's stride: it is handed only the Y and U planes. A frame laid out otherwise
// (V first, padding between, another stride) is copied into a contiguous frame
// of the conversion, so that the library never reads the wrong bytes.
bool MakeI420Contiguous(AVFrame*& frame, size_t& size, NeuvexJs::SwsConversion& conversion, std::string& error) {
  // Only I420 frames can be laid out in a way the library misreads, so other formats pass through
  // unchanged.
  if (frame->format != AV_PIX_FMT_YUV420P) return true;
  // Chroma rows round up: a height of 5 gives 3 rows.
  const int chromaRows = (frame->height + 1) / 2;
  const uintptr_t u = reinterpret_cast<uintptr_t>(frame->data[1]);
  const uintptr_t v = reinterpret_cast<uintptr_t>(frame->data[2]);
  // The frame is contiguous when both strides match and V starts exactly chromaRows rows of U's
  // stride after U. For example, height 480 with U stride 320 needs V at U + 76800.
  if (frame->linesize[2] == frame->linesize[1] && frame->linesize[1] > 0 &&
      v == u + static_cast<uintptr_t>(frame->linesize[1]) * static_cast<uintptr_t>(chromaRows))
    return true;
  // This happens when ConvFrame has already converted into this same conversion frame. Copying it
  // into its own buffers would overwrite the source, so it is refused.
  if (frame == conversion.frame) {
    error = "Unable to copy a conversion frame into its own conversion";
    return false;
  }
  // Makes an I420 frame of the same size in the conversion. conversion.size then becomes the
  // frame's byte size.
  if (!CFrameHelpers::PrepareConversionFrame(conversion, AV_PIX_FMT_YUV420P, frame->width, frame->height, error))
    return false;
  AVFrame* target = conversion.frame;
  av_image_copy(target->data, target->linesize, const_cast<const uint8_t**>(frame->data), frame->linesize,
                AV_PIX_FMT_YUV420P, frame->width, frame->height);
  target->color_range = frame->color_range;
  target->pts = frame->pts;
  // The caller's pointer and size now refer to the copy, so every later step reads the conversion
  // frame.
  frame = target;
  size = conversion.size;
  return true;
}

// Only the first two planes are passed: packed formats use one, NV12 uses two, and for I420 the
// library finds V from U as MakeI420Contiguous arranges. The timestamp comes from the frame's pts.
Context::VideoFrame ToVideoFrame(const AVFrame& frame, size_t size, int32_t pixelFormat) {
  Context::VideoFrame video;
  video.plane0 = frame.data[0];
  video.plane1 = frame.data[1];
  video.size = size;
  video.width = frame.width;
  video.height = frame.height;
  video.stride = frame.linesize[0];
  video.chromaStride = frame.linesize[1];
  video.pixelFormat = pixelFormat;
  video.timestamp = frame.pts;
  return video;
}

// (c * A) >> 8 for the three colour bytes of every BGRA pixel.
void PremultiplyRow(const uint8_t* source, uint8_t* target, int width) {
  // The shift divides by 256, not 255, so full opacity still loses a little: c = 255 with a = 255
  // gives 254. Source and target may be the same row, because each byte is read before it is
  // written and alpha is saved first.
  for (int x = 0; x < width; ++x, source += 4, target += 4) {
    const unsigned a = source[3];
    target[0] = static_cast<uint8_t>((source[0] * a) >> 8);
    target[1] = static_cast<uint8_t>((source[1] * a) >> 8);
    target[2] = static_cast<uint8_t>((source[2] * a) >> 8);
    target[3] = static_cast<uint8_t>(a);
  }
}

// The usual answer shape. description carries the context's text whether or not the call
// succeeded.
Napi::Object ResultObject(Napi::Env env, bool result, const std::string& description) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("result", result);
  object.Set("description", description);
  return object;
}

// hash is the text that openDevice matches. A null descriptor answers hash 0x0000000000000000 with
// an empty description.
Napi::Object DescriptorObject(Napi::Env env, const DeviceDescriptor& device) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("hash", device.HashText());
  object.Set("description", device.name());
  object.Set("acceleration", device.acceleration());
  object.Set("isHelper", device.isHelper());
  object.Set("isPreferred", device.isPreferred());
  return object;
}

// Each pointer is nulled once freed, so a second call does nothing. parameters.context is cleared
// together with the swscale context.
void FreeConversion(NeuvexJs::SwsConversion& conversion) {
  if (conversion.context) {
    sws_freeContext(conversion.context);
    conversion.context = nullptr;
    conversion.parameters.context = nullptr;
  }
  if (conversion.frame) {
    av_frame_unref(conversion.frame);
    av_frame_free(&conversion.frame);
  }
}

// The planes of a frame being answered.
struct Planes {
  // A bare plane set, so the engine's planes and the answered planes can be built, compared and
  // copied as plain values before touching any AVFrame.
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  uint8_t* data[AV_NUM_DATA_POINTERS] = {};
  int linesize[AV_NUM_DATA_POINTERS] = {};
};

}  // namespace

// The answers of processFrame, each of one fixed shape, and the entries of its
// layout arrays.
struct NeuvexJs::Shapes {
  // Each shape fixes its property names in this order. Every values array passed to New must
  // follow the same order, as fail and the final answer in processFrame do.
  explicit Shapes(Napi::Env env)
      : answer(env, {"data", "layout", "result", "description", "width", "height", "pixelFormat", "timestamp"}),
        failure(env, {"result", "description"}),
        failureWithData(env, {"data", "result", "description"}),
        plane(env, {"offset", "stride"}),
        list(env, ObjectShape::ListTag{}) {}
  ObjectShape answer;
  ObjectShape failure;
  ObjectShape failureWithData;
  ObjectShape plane;
  ObjectShape list;
};

// Set once per environment by Init. The shapes are made by the first constructor call and then
// shared by every instance in that environment.
struct NeuvexJs::EnvData {
  Napi::FunctionReference constructor;
  std::unique_ptr<Shapes> shapes;  // made with the first object
};

// ---------------------------------------------------------------------------
// Frame reader and conversion

bool NeuvexJs::ReadFrame(AVFrame& frame, Napi::Object object, const Context::FormatMap*& row, size_t& size,
                         std::string& error) {
  // The held buffer is dropped on return, so this overload suits callers that need no later
  // Unchanged check.
  HeldArrayBuffer data;
  return ReadFrame(frame, object, row, size, data, error);
}

bool NeuvexJs::ReadFrame(AVFrame& frame, Napi::Object object, const Context::FormatMap*& row, size_t& size,
                         HeldArrayBuffer& data, std::string& error) {
  FrameReadRules rules;
  // Frames to process must carry a timestamp, because the answer returns the input's timestamp.
  rules.timestampRequired = true;
  return ReadInputFrame(frame, object, rules, row, size, data, error);
}

bool NeuvexJs::ConvFrame(AVFrame*& frame, size_t& size, AVPixelFormat format, AVColorRange range,
                         SwsConversion& conversion, std::string& error) {
  return CFrameHelpers::ConvFrame(frame, size, format, range, conversion, error, /*keepRanges=*/true);
}

SwsContext* NeuvexJs::sws_getCachedContext2(SwsContext* context, int srcW, int srcH, AVPixelFormat srcFormat,
                                            bool srcFullRange, int dstW, int dstH, AVPixelFormat dstFormat,
                                            bool dstFullRange, int flags, SwsFilter* srcFilter, SwsFilter* dstFilter,
                                            const double* param) {
  return CFrameHelpers::sws_getCachedContext2(context, srcW, srcH, srcFormat, srcFullRange, dstW, dstH, dstFormat,
                                              dstFullRange, flags, srcFilter, dstFilter, param,
                                              /*keepRanges=*/true);
}

// ---------------------------------------------------------------------------
// Class registration, construction, destruction

Napi::Object NeuvexJs::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "NeuvexJs",
      {
          InstanceMethod("getVersion", &NeuvexJs::GetVersion),
          InstanceMethod("initialize", &NeuvexJs::Initialize),
          InstanceMethod("uninitialize", &NeuvexJs::Uninitialize),
          InstanceMethod("isUsable", &NeuvexJs::IsUsable),
          InstanceMethod("getAvailableDevices", &NeuvexJs::GetAvailableDevices),
          InstanceMethod("getDefaultDevice", &NeuvexJs::GetDefaultDevice),
          InstanceMethod("loadModel", &NeuvexJs::LoadModel),
          InstanceMethod("openDevice", &NeuvexJs::OpenDevice),
          InstanceMethod("openedDeviceName", &NeuvexJs::OpenedDeviceName),
          InstanceMethod("setOutputMode", &NeuvexJs::SetOutputMode),
          InstanceMethod("processFrame", &NeuvexJs::ProcessFrame),
          InstanceMethod("setOutputSize", &NeuvexJs::SetOutputSize),
          InstanceMethod("setProperty", &NeuvexJs::SetProperty),
          InstanceMethod("getAllProperties", &NeuvexJs::GetAllProperties),
          InstanceMethod("setChequerColour", &NeuvexJs::SetChequerColour),
          InstanceMethod("setBackgroundImage", &NeuvexJs::SetBackgroundImage),
          InstanceMethod("setOverlayImage", &NeuvexJs::SetOverlayImage),
          InstanceMethod("debugNextFrame", &NeuvexJs::DebugNextFrame),
          InstanceMethod("probeDevices", &NeuvexJs::ProbeDevices),
          InstanceMethod("getProbeDevicesResult", &NeuvexJs::GetProbeDevicesResult),
          InstanceMethod("terminateDeviceProbes", &NeuvexJs::TerminateDeviceProbes),
      });
  // The environment owns its data (the constructor's reference among it) and
  // deletes it when it is torn down.
  auto data = std::make_unique<EnvData>();
  // The persistent reference keeps the constructor alive as long as the environment.
  data->constructor = Napi::Persistent(constructor);
  env.SetInstanceData(data.get());
  // Ownership is released only after SetInstanceData has returned, so if that call throws, the
  // unique_ptr still frees the data.
  data.release();
  exports.Set("NeuvexJs", constructor);
  return exports;
}

NeuvexJs::NeuvexJs(const Napi::CallbackInfo& info) : Napi::ObjectWrap<NeuvexJs>(info) {
  Napi::Env env = info.Env();
  // Init must have run in this environment, otherwise data is null.
  EnvData* data = env.GetInstanceData<EnvData>();
  // The first instance builds the shapes; later ones reuse them through shapes_.
  if (!data->shapes) data->shapes = std::make_unique<Shapes>(env);
  shapes_ = data->shapes.get();
  mainFrame_ = av_frame_alloc();
  alphaFrame_ = av_frame_alloc();
  pictureFrame_ = av_frame_alloc();
  // All three frames are freed before throwing, because av_frame_free ignores nulls and no
  // destructor runs for an object whose constructor threw.
  if (!mainFrame_ || !alphaFrame_ || !pictureFrame_) {
    av_frame_free(&mainFrame_);
    av_frame_free(&alphaFrame_);
    av_frame_free(&pictureFrame_);
    throw Napi::Error::New(info.Env(), "Unable to allocate frames");
  }
}

// The input conversions and the three frames survive Uninitialize, so they are freed only here,
// after it.
NeuvexJs::~NeuvexJs() {
  Uninitialize();
  FreeConversion(alphaInputConversion);
  FreeConversion(mainInputConversion);
  av_frame_free(&mainFrame_);
  av_frame_free(&alphaFrame_);
  av_frame_free(&pictureFrame_);
}

// Frees only what belongs to the output side and the pictures, then resets the context. The
// instance can be initialized again and still reuse its input conversions and frames.
void NeuvexJs::Uninitialize() {
  FreeConversion(outputConversion);
  FreeConversion(backgroundConversion);
  FreeConversion(overlayConversion);
  context.Reset();
}

// ---------------------------------------------------------------------------
// Lifecycle, model, devices

Napi::Value NeuvexJs::GetVersion(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), context.GetVersion());
}

// The arguments are (output mode, resource directory). The mode name is checked before the context
// is touched, so an unknown name leaves the context as it was.
Napi::Value NeuvexJs::Initialize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsString() || !info[1].IsString()) return ResultObject(env, false, "Wrong argument (string expected)");
  OutputMode mode;
  if (!neuvex::NeuvexOutputModeFromString(info[0].As<Napi::String>().Utf8Value(), mode))
    return ResultObject(env, false, "Unknown Neuvex output mode");
  std::string error;
  const bool result = context.Initialize(info[1].As<Napi::String>().Utf8Value(), mode, error);
  return ResultObject(env, result, error);
}

Napi::Value NeuvexJs::Uninitialize(const Napi::CallbackInfo& info) {
  Uninitialize();
  return ResultObject(info.Env(), true, "");
}

Napi::Value NeuvexJs::IsUsable(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), context.IsUsable());
}

Napi::Value NeuvexJs::GetAvailableDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // With a flags argument the devices are re-enumerated on every call. Without one, they are
  // enumerated with the default flags only the first time, and later calls answer the stored list.
  if (info.Length() >= 1) {
    if (!info[0].IsNumber()) return ResultObject(env, false, "Wrong argument 3 (number expected)");
    // Uint32Value wraps the way JavaScript's ToUint32 does: -1 becomes 0xFFFFFFFF.
    context.UpdateDevices(info[0].As<Napi::Number>().Uint32Value());
  } else if (!context.DevicesListed()) {
    context.UpdateDevices(Context::kDefaultEnumerationFlags);
  }
  const std::vector<DeviceDescriptor>& devices = context.AvailableDevices();
  Napi::Array list = Napi::Array::New(env, devices.size());
  for (size_t i = 0; i < devices.size(); ++i) list.Set(static_cast<uint32_t>(i), DescriptorObject(env, devices[i]));
  return list;
}

Napi::Value NeuvexJs::GetDefaultDevice(const Napi::CallbackInfo& info) {
  return DescriptorObject(info.Env(), context.DefaultDevice());
}

Napi::Value NeuvexJs::LoadModel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsString()) return ResultObject(env, false, "Wrong argument (path expected)");
  std::string text;
  const bool result = context.LoadModel(info[0].As<Napi::String>().Utf8Value(), text);
  return ResultObject(env, result, text);
}

Napi::Value NeuvexJs::OpenDevice(const Napi::CallbackInfo& info) {
  // A hash text that names no listed device gives the null descriptor; the last
  // matching entry wins.
  auto find = [this, &info](size_t index) {
    DeviceDescriptor found;
    if (info.Length() <= index || !info[index].IsString()) return found;
    const std::string hash = info[index].As<Napi::String>().Utf8Value();
    for (const DeviceDescriptor& device : context.AvailableDevices())
      if (device.HashText() == hash) found = device;
    return found;
  };
  // A missing, non-string or unknown hash gives a null descriptor, and that null descriptor is
  // passed to the context as it is.
  const DeviceDescriptor primary = find(0);
  const DeviceDescriptor helper = find(1);
  std::string text;
  const bool result = context.OpenDevice(primary, helper, text);
  return ResultObject(info.Env(), result, text);
}

Napi::Value NeuvexJs::OpenedDeviceName(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), context.OpenedDeviceName());
}

Napi::Value NeuvexJs::SetOutputMode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsString()) return ResultObject(env, false, "Wrong argument (output mode expected)");
  OutputMode mode;
  if (!neuvex::NeuvexOutputModeFromString(info[0].As<Napi::String>().Utf8Value(), mode))
    return ResultObject(env, false, "Unknown Neuvex output mode");
  std::string error;
  const bool result = context.SetOutputMode(mode, error);
  return ResultObject(env, result, error);
}

Napi::Value NeuvexJs::SetOutputSize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsNumber() || !info[1].IsNumber()) return ResultObject(env, false, "Wrong argument (number expected)");
  std::string error;
  // Int32Value truncates, so 1280.7 gives 1280.
  const bool result =
      context.SetOutputSize(info[0].As<Napi::Number>().Int32Value(), info[1].As<Napi::Number>().Int32Value(), error);
  return ResultObject(env, result, error);
}

// ---------------------------------------------------------------------------
// Frame processing

Napi::Value NeuvexJs::ProcessFrame(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Failures answer {"result": false, "description"}, after "data" once the
  // answer's buffer is there.
  napi_value answerData = nullptr;
  // Values are pushed in the shape's property order. Once answerData is set, failures use
  // failureWithData, so JavaScript still receives the buffer that was allocated.
  auto fail = [&](const std::string& text) -> Napi::Value {
    napi_value values[3];
    size_t n = 0;
    if (answerData) values[n++] = answerData;
    values[n++] = Napi::Boolean::New(env, false);
    values[n++] = Napi::String::New(env, text);
    return (answerData ? shapes_->failureWithData : shapes_->failure).New(env, values);
  };
  if (info.Length() == 0) return fail("Invalid number of arguments");
  if (!info[0].IsObject()) return fail("Wrong argument (object expected)");
  Napi::Object object = info[0].As<Napi::Object>();
  std::string error;

  // The main frame, converted only when the library cannot take its format.
  av_frame_unref(mainFrame_);
  const Context::FormatMap* row = nullptr;
  size_t size = 0;
  HeldArrayBuffer mainData;
  // mainData stays alive for the whole call so that Unchanged can check it after the alpha
  // object's JavaScript has run.
  if (!ReadFrame(*mainFrame_, object, row, size, mainData, error)) return fail("Parsing main frame - " + error);
  AVFrame* main = mainFrame_;
  // Both steps share mainInputConversion. If ConvFrame has already converted into it,
  // MakeI420Contiguous accepts the result only when that frame is already contiguous.
  if (!ConvFrame(main, size, static_cast<AVPixelFormat>(row->libraryDataFormat), AVCOL_RANGE_JPEG,
                 mainInputConversion, error) ||
      !MakeI420Contiguous(main, size, mainInputConversion, error))
    return fail("Convert main frame - " + error);

  // The alpha frame: the luma plane of YUV frames as it is, bitmaps as they
  // are, everything else converted to one byte per pixel.
  napi_value alphaValue;
  const bool withAlpha = jsread::GetOptional(env, object, "alpha", alphaValue);
  AVFrame* alpha = nullptr;
  size_t alphaSize = 0;
  int32_t alphaCode = neuvex::PixelFormat_Alpha;
  if (withAlpha) {
    const napi_valuetype type = jsread::TypeOf(env, alphaValue);
    if (type != napi_object && type != napi_function) return fail("Frame object 'alpha' field is not an object");
    Napi::Object alphaObject(env, alphaValue);
    // The alpha object gets the main frame's timestamp so the timestamp-requiring reader accepts
    // it. This writes into the caller's object.
    alphaObject.Set("timestamp", object.Get("timestamp"));
    av_frame_unref(alphaFrame_);
    const Context::FormatMap* alphaRow = nullptr;
    HeldArrayBuffer alphaData;
    if (!ReadFrame(*alphaFrame_, alphaObject, alphaRow, alphaSize, alphaData, error))
      return fail("Parsing alpha frame - " + error);
    // The alpha object's getters and setters ran after the main frame was read.
    if (!mainData.Unchanged()) return fail(std::string("Parsing main frame - ") + CFrameHelpers::kDataChanged);
    alpha = alphaFrame_;
    AVPixelFormat target = AV_PIX_FMT_GRAY8;
    const AVPixelFormat format = static_cast<AVPixelFormat>(alpha->format);
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUV444P ||
        format == AV_PIX_FMT_NV12) {
      // Relabelling the frame lets its first plane, the luma, be read as one byte per pixel, and
      // leaves the chroma planes unused.
      alpha->format = AV_PIX_FMT_GRAY8;
    } else if (alphaRow->libraryFormat == neuvex::PixelFormat_Bitmap) {
      alphaCode = neuvex::PixelFormat_Bitmap;
      // A bitmap keeps its bytes: the target is NONE and the code sent to the engine is the bitmap
      // code instead of PixelFormat_Alpha.
      target = AV_PIX_FMT_NONE;
    }
    if (!ConvFrame(alpha, alphaSize, target, AVCOL_RANGE_JPEG, alphaInputConversion, error))
      return fail("Convert alpha frame - " + error);
    // A frame that ends up with no first plane is refused before the engine sees it.
    if (alpha->data[0] == nullptr) return fail("Parsing alpha frame - Frame has no alpha plane");
  }

  // No JavaScript runs from here until the engine has read the input.
  const Context::VideoFrame input = ToVideoFrame(*main, size, row->libraryFormat);
  Context::VideoFrame output;
  const bool ran = withAlpha ? context.RunWithAlpha(input, ToVideoFrame(*alpha, alphaSize, alphaCode), output, error)
                             : context.Run(input, output, error);
  if (!ran) return fail(error);
  // error may hold text even after a successful run. It is copied here because later steps reuse
  // error, and the copy becomes the answer's description.
  const std::string runText = error;

  napi_value value;
  // Any truthy need_bmp makes the context switch the output to a bitmap and report its size. That
  // happens before the buffer is sized, so the format row below is the bitmap's.
  const bool needBmp = jsread::GetOptional(env, object, "need_bmp", value) && Napi::Value(env, value).ToBoolean().Value();
  Napi::Value dataOutput = jsread::Get(env, object, "dataOutput", value) ? Napi::Value(env, value) : Napi::Value();
  if (needBmp && !context.GetOutputBmpSize(output, error))
    return fail("Switch to bmp and get output format failed - " + error);

  // Without a row in the output map there is no JavaScript name and no conversion target, so the
  // frame cannot be answered.
  const Context::FormatMap* outputRow = Context::GetFormatMapOutput(output.pixelFormat);
  if (outputRow == nullptr) return fail("Unknown output pixel format " + std::to_string(output.pixelFormat));

  Napi::ArrayBuffer buffer = dataOutput.IsEmpty() ? Napi::ArrayBuffer() : Napi::ArrayBuffer(env, dataOutput);
  Planes answerPlanes;  // T: the frame answered in the buffer
  answerPlanes.format = static_cast<AVPixelFormat>(outputRow->jsFormat);
  answerPlanes.width = output.width;
  answerPlanes.height = output.height;
  Planes enginePlanes;  // S: where the engine writes its output
  enginePlanes.format = static_cast<AVPixelFormat>(outputRow->libraryDataFormat);
  enginePlanes.width = output.width;
  enginePlanes.height = output.height;

  // Without conversion, the engine writes straight into the answer buffer, sized at its output
  // size plus 64 bytes. With conversion, the engine writes into outputConversion.frame, and
  // swscale fills the answer buffer afterwards.
  const bool convert = outputRow->jsFormat != outputRow->libraryDataFormat;
  if (!convert) {
    const uint64_t needed = output.size + 64;
    const bool allocated = output.pixelFormat == neuvex::PixelFormat_Bitmap ? ExtendArrayBuffer(info, buffer, needed)
                                                                             : ReallocArrayBuffer(info, buffer, needed);
    if (!allocated) return fail("Output data allocation failed/noconv");
    answerData = buffer;
    enginePlanes.data[0] = static_cast<uint8_t*>(buffer.Data());
  } else {
    // FFmpeg's size for the JavaScript format with alignment 1. For example, 1280x720 RGBA gives
    // 3686400 bytes, and 64 are added.
    const int bytes = av_image_get_buffer_size(answerPlanes.format, output.width, output.height, 1);
    if (bytes < 0) return fail("Unable to get output frame buffer size " + std::to_string(bytes));
    if (!ReallocArrayBuffer(info, buffer, static_cast<size_t>(bytes) + 64))
      return fail("Output data allocation failed/conv");
    answerData = buffer;
    // Lays answerPlanes over the buffer with tight strides, because alignment is 1.
    const int status = av_image_fill_arrays(answerPlanes.data, answerPlanes.linesize,
                                            static_cast<uint8_t*>(buffer.Data()), answerPlanes.format, output.width,
                                            output.height, 1);
    if (status < 0) return fail("Unable to set output frame buffer " + std::to_string(status));

    if (!outputConversion.frame) {
      outputConversion.frame = av_frame_alloc();
      if (!outputConversion.frame) return fail("Unable to allocate output conversion frame");
    }
    AVFrame* engineFrame = outputConversion.frame;
    // The engine buffer is reallocated only when it is absent or the output size changed since the
    // last call. Otherwise the last call's buffer is reused.
    if (!engineFrame->buf[0] || outputConversion.size != output.size) {
      av_frame_unref(engineFrame);
      outputConversion.size = output.size;
      AVBufferRef* engineBuffer = av_buffer_alloc(output.size + 64);
      if (!engineBuffer) return fail("Unable to allocate output conversion frame buffer" + std::to_string(output.size));
      engineFrame->buf[0] = engineBuffer;
    }
    engineFrame->format = enginePlanes.format;
    engineFrame->color_range = AVCOL_RANGE_JPEG;
    engineFrame->width = output.width;
    engineFrame->height = output.height;
    engineFrame->pts = output.timestamp;
    // Only plane 0 is known at this point. Clearing leaves no plane pointer from the previous
    // frame until the split below copies the real planes in.
    std::memset(engineFrame->data, 0, sizeof engineFrame->data);
    std::memset(engineFrame->linesize, 0, sizeof engineFrame->linesize);
    engineFrame->data[0] = engineFrame->buf[0]->data;
    enginePlanes.data[0] = engineFrame->data[0];
  }

  // The library hands planar outputs over as planes one after another.
  enginePlanes.linesize[0] = output.stride;
  if (enginePlanes.format == AV_PIX_FMT_YUV420P || enginePlanes.format == AV_PIX_FMT_NV12 ||
      enginePlanes.format == AV_PIX_FMT_NV21) {
    // Chroma starts height × stride bytes after luma: 1280x720 with stride 1280 puts it at 921600.
    // For I420, V follows U after height/2 rows of chromaStride, so with chromaStride 640 it lies
    // 360 × 640 = 230400 bytes later.
    enginePlanes.data[1] = enginePlanes.data[0] + static_cast<size_t>(output.height) * output.stride;
    enginePlanes.linesize[1] = output.chromaStride;
    if (enginePlanes.format == AV_PIX_FMT_YUV420P) {
      enginePlanes.data[2] = enginePlanes.data[1] + static_cast<size_t>(output.height / 2) * output.chromaStride;
      enginePlanes.linesize[2] = output.chromaStride;
    }
  }
  if (convert) {
    // The conversion frame takes the split planes so that its data and linesize describe what the
    // engine writes.
    std::memcpy(outputConversion.frame->data, enginePlanes.data, sizeof enginePlanes.data);
    std::memcpy(outputConversion.frame->linesize, enginePlanes.linesize, sizeof enginePlanes.linesize);
  } else {
    // Without conversion, the answer is the engine's planes inside the answer buffer, labelled
    // with the JavaScript format.
    answerPlanes = enginePlanes;
    answerPlanes.format = static_cast<AVPixelFormat>(outputRow->jsFormat);
  }

  // The context writes into plane 0: the answer buffer, or the engine frame's buffer when
  // converting.
  output.plane0 = enginePlanes.data[0];
  if (!context.GetOutput(output, error)) return fail(error);

  if (convert) {
    // Same size, point sampling and full range on both sides, so only the pixel layout changes.
    outputConversion.context = CFrameHelpers::sws_getCachedContext2(
        outputConversion.context, outputConversion.parameters, enginePlanes.width, enginePlanes.height,
        enginePlanes.format, true, answerPlanes.width, answerPlanes.height, answerPlanes.format, true, SWS_POINT,
        nullptr, nullptr, nullptr, /*keepRanges=*/true);
    if (!outputConversion.context) return fail("Unable to get output conversion context");
    const int status = sws_scale(outputConversion.context, enginePlanes.data, enginePlanes.linesize, 0,
                                 enginePlanes.height, answerPlanes.data, answerPlanes.linesize);
    if (status < 0) return fail("Unable to convert output frame format " + std::to_string(status));
  }

  const uint8_t* base = static_cast<const uint8_t*>(buffer.Data());
  int planes = 0;
  while (planes < AV_NUM_DATA_POINTERS && answerPlanes.data[planes] && answerPlanes.linesize[planes] != 0) ++planes;
  // Values follow the answer shape's order. The timestamp answered is the input's, not the
  // output's.
  const napi_value values[] = {answerData,
                               Layout(env, planes, answerPlanes.data, answerPlanes.linesize, base),
                               Napi::Boolean::New(env, true),
                               Napi::String::New(env, runText),
                               Napi::Number::New(env, output.width),
                               Napi::Number::New(env, output.height),
                               Napi::String::New(env, outputRow->name),
                               Napi::Number::New(env, static_cast<double>(input.timestamp))};
  return shapes_->answer.New(env, values);
}

Napi::Value NeuvexJs::Layout(Napi::Env env, int planes, uint8_t* const* data, const int* linesize,
                             const uint8_t* base) {
  uint32_t offsets[AV_NUM_DATA_POINTERS] = {};
  // Offsets are measured from the answer buffer's start and stored in 32 bits.
  for (int p = 0; p < planes; ++p) offsets[p] = static_cast<uint32_t>(data[p] - base);
  // When the plane count, offsets and strides all match the last call, the same frozen array is
  // answered again. Frames of one size and format therefore share one layout object.
  if (planes == lastPlanes_ && !lastLayout_.IsEmpty() &&
      std::equal(offsets, offsets + planes, lastOffsets_) && std::equal(linesize, linesize + planes, lastStrides_))
    return lastLayout_.Value();

  // A new layout, frozen so that answering it again answers what it was.
  napi_value entries[AV_NUM_DATA_POINTERS];
  for (int p = 0; p < planes; ++p) {
    const napi_value values[] = {Napi::Number::New(env, offsets[p]), Napi::Number::New(env, linesize[p])};
    entries[p] = shapes_->plane.New(env, values);
    jsread::ThrowIfFailed(env, napi_object_freeze(env, entries[p]));
  }
  Napi::Object layout = shapes_->list.New(env, entries, static_cast<size_t>(planes));
  jsread::ThrowIfFailed(env, napi_object_freeze(env, layout));
  // Replaces the reference to the previous layout, so only the latest one is kept for comparison.
  lastLayout_ = Napi::Persistent(layout);
  lastPlanes_ = planes;
  std::copy(offsets, offsets + planes, lastOffsets_);
  std::copy(linesize, linesize + planes, lastStrides_);
  return layout;
}

// ---------------------------------------------------------------------------
// Properties, colours, pictures, layer timing, probing

Napi::Value NeuvexJs::SetProperty(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsString()) return ResultObject(env, false, "Wrong argument (string expected)");
  std::string error;
  // info[1] goes to the Napi overload, which types it. Anything but a string, number or boolean
  // arrives as Other, for the context to accept or refuse.
  const bool result = context.SetProperty(info[0].As<Napi::String>().Utf8Value(), info[1], error);
  return ResultObject(env, result, error);
}

Napi::Value NeuvexJs::GetAllProperties(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<Context::NeuvexProperty> properties;
  std::string error;
  const bool result = context.GetAllProperties(properties, error);
  Napi::Object answer = ResultObject(env, result, error);
  // On failure only result and description are answered; properties appears only on success.
  if (!result) return answer;
  Napi::Array list = Napi::Array::New(env, properties.size());
  for (size_t i = 0; i < properties.size(); ++i) {
    const Context::NeuvexProperty& property = properties[i];
    // Every entry carries all fields whatever its type; fields that do not apply keep the
    // context's defaults.
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("name", property.name);
    entry.Set("type", property.type);
    entry.Set("maxPossibleNumericValue", property.maxPossibleNumericValue);
    entry.Set("currNumericValue", property.currNumericValue);
    entry.Set("currStringValue", property.currStringValue);
    Napi::Array names = Napi::Array::New(env, property.possibleEnumValues.size());
    for (size_t n = 0; n < property.possibleEnumValues.size(); ++n)
      names.Set(static_cast<uint32_t>(n), property.possibleEnumValues[n]);
    entry.Set("possibleEnumValues", names);
    list.Set(static_cast<uint32_t>(i), entry);
  }
  answer.Set("properties", list);
  return answer;
}

Napi::Value NeuvexJs::SetChequerColour(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // A missing argument keeps its default here. A given one must be a number, and this is checked
  // before the engine is.
  int32_t colours[2] = {0, 0xFFFFFF};
  for (size_t i = 0; i < 2; ++i) {
    if (info.Length() <= i) continue;
    if (!info[i].IsNumber())
      return ResultObject(env, false, "Wrong argument " + std::to_string(i) + " (number expected)");
    colours[i] = info[i].As<Napi::Number>().Int32Value();
  }
  // The colours live in the engine: without one there is nothing to set them on.
  if (!context.HasEngine()) return ResultObject(env, false, "Not initialized");
  context.setChequerColour(colours[0], colours[1]);
  Napi::Object answer = Napi::Object::New(env);
  answer.Set("result", true);
  return answer;
}

Napi::Value NeuvexJs::SetBackgroundImage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string error;
  if (info.Length() == 0) {
    // With no argument, a one-pixel BGR24 picture of three 0xFF bytes, stride 3, is set as the
    // background.
    uint8_t white[3] = {0xFF, 0xFF, 0xFF};
    Context::VideoFrame picture;
    picture.plane0 = white;
    picture.size = 3;
    picture.width = 1;
    picture.height = 1;
    picture.stride = 3;
    picture.pixelFormat = neuvex::PixelFormat_BGR24;
    const bool result = context.SetBackgroundImage(picture, error);
    return ResultObject(env, result, error);
  }
  if (!info[0].IsObject()) return ResultObject(env, false, "Wrong argument (object expected)");
  av_frame_unref(pictureFrame_);
  const Context::FormatMap* row = nullptr;
  size_t size = 0;
  if (!ReadBackgroundFrame(*pictureFrame_, info[0].ToObject(), row, size, error))
    return ResultObject(env, false, error);
  AVFrame* frame = pictureFrame_;
  // Conversion runs only when the read format differs from the library's data format. Otherwise
  // the read frame goes on as it is.
  if (frame->format != row->libraryDataFormat &&
      !ConvFrame(frame, size, static_cast<AVPixelFormat>(row->libraryDataFormat), AVCOL_RANGE_JPEG,
                 backgroundConversion, error))
    return ResultObject(env, false, error);
  // This shares backgroundConversion, so a picture already converted into it is accepted only if
  // it is already contiguous.
  if (!MakeI420Contiguous(frame, size, backgroundConversion, error)) return ResultObject(env, false, error);
  Context::VideoFrame picture = ToVideoFrame(*frame, size, row->libraryFormat);
  picture.timestamp = 0;
  const bool result = context.SetBackgroundImage(picture, error);
  return ResultObject(env, result, error);
}

Napi::Value NeuvexJs::SetOverlayImage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string error;
  if (info.Length() == 0) {
    Context::VideoFrame none;
    // With no argument, a frame with null planes and zero size is passed in the BGRA alpha code.
    none.pixelFormat = neuvex::PixelFormat_BGRAAlpha;
    const bool result = context.SetOverlayImage(none, error);
    return ResultObject(env, result, error);
  }
  if (!info[0].IsObject()) return ResultObject(env, false, "Wrong argument (object expected)");
  av_frame_unref(pictureFrame_);
  size_t size = 0;
  if (!ReadOverlayFrame(*pictureFrame_, info[0].ToObject(), size, error)) return ResultObject(env, false, error);
  const AVFrame& picture = *pictureFrame_;
  const AVPixelFormat format = static_cast<AVPixelFormat>(picture.format);

  // Premultiplied BGRA of the picture's size, made once here and not per frame.
  if (!CFrameHelpers::PrepareConversionFrame(overlayConversion, AV_PIX_FMT_BGRA, picture.width, picture.height,
                                             error))
    return ResultObject(env, false, error);
  AVFrame* target = overlayConversion.frame;
  // BGRA input is premultiplied straight from the picture into the target, without swscale.
  if (format == AV_PIX_FMT_BGRA) {
    for (int y = 0; y < picture.height; ++y)
      PremultiplyRow(picture.data[0] + static_cast<ptrdiff_t>(y) * picture.linesize[0],
                     target->data[0] + static_cast<ptrdiff_t>(y) * target->linesize[0], picture.width);
  } else {
    // Other formats are converted to BGRA at the same size. Only formats that FFmpeg marks as
    // having alpha are premultiplied afterwards, in place.
    overlayConversion.context =
        sws_getCachedContext(overlayConversion.context, picture.width, picture.height, format, picture.width,
                             picture.height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (!overlayConversion.context) return ResultObject(env, false, "Unable to get input conversion context");
    const int status = sws_scale(overlayConversion.context, picture.data, picture.linesize, 0, picture.height,
                                 target->data, target->linesize);
    if (status < 0) return ResultObject(env, false, "Unable to convert input frame format " + std::to_string(status));
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA)) {
      for (int y = 0; y < picture.height; ++y) {
        uint8_t* rowBytes = target->data[0] + static_cast<ptrdiff_t>(y) * target->linesize[0];
        PremultiplyRow(rowBytes, rowBytes, picture.width);
      }
    }
  }
  // The size is the conversion frame's byte size, with BGRA alpha as the code.
  Context::VideoFrame overlay = ToVideoFrame(*target, overlayConversion.size, neuvex::PixelFormat_BGRAAlpha);
  overlay.timestamp = 0;
  const bool result = context.SetOverlayImage(overlay, error);
  return ResultObject(env, result, error);
}

Napi::Value NeuvexJs::DebugNextFrame(const Napi::CallbackInfo& info) {
  // Unlike the other methods, this answers undefined and not a result object.
  context.DebugLayerTimingOnNextRunForTesting();
  return info.Env().Undefined();
}

Napi::Value NeuvexJs::ProbeDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return ResultObject(env, false, "Invalid number of arguments");
  if (!info[0].IsObject()) return ResultObject(env, false, "Wrong argument (object expected)");
  Napi::Object options = info[0].ToObject();
  bool justDeviceList = true;
  uint32_t flags = Context::kDefaultEnumerationFlags;
  // Keys are tested with Has, so a key present with the value undefined still overrides:
  // justDeviceList becomes false, and inFlags becomes 0 because NaN converts to 0.
  if (options.Has("justDeviceList")) justDeviceList = options.Get("justDeviceList").ToBoolean().Value();
  if (options.Has("inFlags")) flags = options.Get("inFlags").ToNumber().Uint32Value();
  std::string error;
  const bool result = context.ProbeDevices(justDeviceList, flags, error);
  return ResultObject(env, result, error);
}

Napi::Value NeuvexJs::GetProbeDevicesResult(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  uint32_t mask = 0;
  std::string logs;
  std::string error;
  const bool result = context.GetProbeDevicesResult(mask, logs, error);
  Napi::Object answer = Napi::Object::New(env);
  // deviceMask and outLogs appear only on success; result and description are always set.
  if (result) {
    answer.Set("deviceMask", mask);
    answer.Set("outLogs", logs);
  }
  answer.Set("result", result);
  answer.Set("description", error);
  return answer;
}

Napi::Value NeuvexJs::TerminateDeviceProbes(const Napi::CallbackInfo& info) {
  std::string error;
  const bool result = context.TerminateDeviceProbes(error);
  return ResultObject(info.Env(), result, error);
}
