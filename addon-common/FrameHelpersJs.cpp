// The JavaScript side of frame objects: reading and writing them with Node-API.
#include <napi.h>

#include "FrameHelpers.h"
#include "js_read.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

// Every layout entry the reader accepts must have a slot in AVFrame's data and linesize arrays.
static_assert(jsread::LayoutNumbers::kMaxEntries == AV_NUM_DATA_POINTERS);

bool CFrameHelpers::ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, bool timestampRequired,
                              std::string& error) {
  // Only timestampRequired differs from the default rules, so the default table, range reading and
  // plane check apply.
  FrameReadRules rules;
  rules.timestampRequired = timestampRequired;
  return ReadFrame(frame, object, size, rules, error);
}

bool CFrameHelpers::ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                              std::string& error) {
  // The matched row index is not needed by this caller and is discarded.
  size_t row = 0;
  return ReadFrame(frame, object, size, rules, row, error);
}

bool CFrameHelpers::ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                              size_t& row, std::string& error) {
  // This overload suits callers that run no JavaScript between reading the frame and their last
  // use of its planes; the held buffer ends with the call.
  HeldArrayBuffer data;
  return ReadFrame(frame, object, size, rules, row, data, error);
}

// Every JavaScript value of the object is read before the plane pointers are
// made: getters and coercions below may detach or resize "data".
bool CFrameHelpers::ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                              size_t& row, HeldArrayBuffer& data, std::string& error) {
  using namespace jsread;
  napi_env env = object.Env();
  napi_value value;

  // At this point layout is only checked to be an array. Its numbers are read last, at ReadPlanes,
  // after every other JavaScript value.
  if (!Get(env, object, "layout", value)) {
    error = "Frame object is missing 'layout' field";
    return false;
  }
  if (!IsArray(env, value)) {
    error = "Frame object 'layout' field is not an array";
    return false;
  }
  const napi_value layout = value;

  if (!Get(env, object, "pixelFormat", value)) {
    error = "Frame object is missing 'pixelFormat' field";
    return false;
  }
  const std::string name = ToUtf8(env, value);
  const int found = FindFormatRow(name, rules.formats);
  // format and color_range are set before the unknown-name check, so even a refused frame leaves
  // with AV_PIX_FMT_NONE and full range.
  frame.format = found < 0 ? AV_PIX_FMT_NONE : rules.formats.rows[found].format;
  frame.color_range = AVCOL_RANGE_JPEG;
  if (found < 0) {
    error = "Unknown input pixel format " + name;
    return false;
  }
  row = static_cast<size_t>(found);

  // A "fullRange" that is absent or not a boolean is ignored, and the frame keeps the full range
  // set just above.
  if (rules.readFullRange && GetOptional(env, object, "fullRange", value) && TypeOf(env, value) == napi_boolean) {
    bool fullRange = true;
    ThrowIfFailed(env, napi_get_value_bool(env, value, &fullRange));
    frame.color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  }

  if (!Get(env, object, "width", value)) {
    error = "Frame object is missing 'width' field";
    return false;
  }
  frame.width = ToInt32(env, value);
  if (!Get(env, object, "height", value)) {
    error = "Frame object is missing 'height' field";
    return false;
  }
  frame.height = ToInt32(env, value);

  const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
  // Only the I420, I422, I444 and NV12 formats are checked here for even dimensions; every other
  // format goes on to the plane check.
  if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUV444P ||
       format == AV_PIX_FMT_NV12) &&
      frame.width % 2 != 0) {
    error = "Frame width is not divisible by 2 (for all YUV formats)";
    return false;
  }
  if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_NV12) && frame.height % 2 != 0) {
    error = "Frame height is not divisible by 2 (for YUV 4:2:0 formats)";
    return false;
  }

  // When the rules skip the timestamp, the field is never read. When it is read but missing and
  // not required, the frame has no time.
  if (!rules.readTimestamp) {
    frame.pts = AV_NOPTS_VALUE;
  } else if (Get(env, object, "timestamp", value)) {
    frame.pts = ToInt64(env, value);
  } else if (rules.timestampRequired) {
    error = "Frame object is missing 'timestamp' field";
    return false;
  } else {
    frame.pts = AV_NOPTS_VALUE;
  }

  // "data" is the last field read before the planes, so its backing memory is taken after the
  // other getters have run.
  if (!Get(env, object, "data", value)) {
    error = "Frame object is missing 'data' field";
    return false;
  }
  // Not an ArrayBuffer: the Node-API call fails and throws to JavaScript.
  if (!data.Take(env, value)) ThrowIfFailed(env, napi_invalid_arg);

  // The layout's numbers, then the memory as it is after the last JavaScript.
  int planesRead = 0;
  // Coercing the layout numbers can run JavaScript. ReadPlanes therefore gets the held buffer and
  // kDataChanged, so it can refuse a buffer detached by that code.
  if (!ReadPlanes(env, layout, NumberRule::Coerce, data, frame.data, frame.linesize, planesRead, kDataChanged, error))
    return false;
  // base and size are taken after ReadPlanes, once no more JavaScript runs, so the check sees the
  // buffer as it really is.
  uint8_t* base = data.data();
  size = data.byteLength();

  // A rule set without its own check uses CheckPlanes, which needs a format FFmpeg describes.
  FramePlaneCheck check = rules.checkPlanes ? rules.checkPlanes : &CFrameHelpers::CheckPlanes;
  return check(frame, planesRead, base, size, error);
}

bool CFrameHelpers::StoreFrame(AVFrame& frame, Napi::Object& target, Napi::ArrayBuffer& buffer, std::string& error) {
  return StoreFrame(frame, target, buffer, g_formattable_ff, error);
}

bool CFrameHelpers::StoreFrame(AVFrame& frame, Napi::Object& target, Napi::ArrayBuffer& buffer,
                               const PixelFormatTable& table, std::string& error) {
  const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
  const char* name = FormatToJS(format, table);
  if (!name) {
    const char* ffName = av_get_pix_fmt_name(format);
    // The error names the format by FFmpeg's name when there is one, else by its number.
    error = std::string("Unknown output pixel format ") + (ffName ? ffName : std::to_string(frame.format).c_str());
    return false;
  }

  bool detached = false;
  jsread::ThrowIfFailed(buffer.Env(), napi_is_detached_arraybuffer(buffer.Env(), buffer, &detached));
  if (detached) {
    error = "Output buffer is detached";
    return false;
  }

  int planes = 0;
  while (planes < AV_NUM_DATA_POINTERS && frame.data[planes] && frame.linesize[planes] != 0) ++planes;

  const uint8_t* base = static_cast<const uint8_t*>(buffer.Data());
  const size_t length = buffer.ByteLength();
  for (int p = 0; p < planes; ++p) {
    // Each plane must start at or after the buffer's start, have a non-negative stride, and end
    // within the buffer's length. The length is read after the detached check.
    const uint64_t rows = static_cast<uint64_t>(PlaneRows(format, p, frame.height));
    if (frame.data[p] < base || frame.linesize[p] < 0 ||
        static_cast<uint64_t>(frame.data[p] - base) + static_cast<uint64_t>(frame.linesize[p]) * rows > length) {
      error = "Frame plane " + std::to_string(p) + " does not lie inside the output buffer";
      return false;
    }
  }

  Napi::Env env = target.Env();
  Napi::Array layout = Napi::Array::New(env, planes);
  for (int p = 0; p < planes; ++p) {
    Napi::Object entry = Napi::Object::New(env);
    // The check above bounds each offset by the buffer's length, which it must fit in uint32 to be
    // stored exactly.
    entry.Set("offset", Napi::Number::New(env, static_cast<uint32_t>(frame.data[p] - base)));
    entry.Set("stride", Napi::Number::New(env, frame.linesize[p]));
    layout.Set(static_cast<uint32_t>(p), entry);
  }
  target.Set("layout", layout);
  target.Set("data", buffer);
  target.Set("width", Napi::Number::New(env, frame.width));
  target.Set("height", Napi::Number::New(env, frame.height));
  target.Set("pixelFormat", Napi::String::New(env, name));
  // The timestamp is written only when the frame has one, as a double, so values beyond 2^53 lose
  // precision.
  if (frame.pts != AV_NOPTS_VALUE) target.Set("timestamp", Napi::Number::New(env, static_cast<double>(frame.pts)));
  return true;
}
