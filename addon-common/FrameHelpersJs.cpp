// The JavaScript side of frame objects: reading and writing them with Node-API.
#include <napi.h>

#include "FrameHelpers.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

bool CFrameHelpers::ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, bool timestampRequired,
                              std::string& error) {
  FrameReadRules rules;
  rules.timestampRequired = timestampRequired;
  return ReadFrame(frame, object, size, rules, error);
}

bool CFrameHelpers::ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                              std::string& error) {
  size_t row = 0;
  return ReadFrame(frame, object, size, rules, row, error);
}

bool CFrameHelpers::ReadFrame(AVFrame& frame, Napi::Object object, size_t& size, const FrameReadRules& rules,
                              size_t& row, std::string& error) {
  if (!object.Has("layout")) {
    error = "Frame object is missing 'layout' field";
    return false;
  }
  Napi::Value layoutValue = object.Get("layout");
  if (!layoutValue.IsArray()) {
    error = "Frame object 'layout' field is not an array";
    return false;
  }
  Napi::Array layout = layoutValue.As<Napi::Array>();

  if (!object.Has("pixelFormat")) {
    error = "Frame object is missing 'pixelFormat' field";
    return false;
  }
  std::string name = object.Get("pixelFormat").ToString().Utf8Value();
  const int found = FindFormatRow(name.c_str(), rules.formats);
  frame.format = found < 0 ? AV_PIX_FMT_NONE : rules.formats.rows[found].format;
  frame.color_range = AVCOL_RANGE_JPEG;
  if (found < 0) {
    error = "Unknown input pixel format " + name;
    return false;
  }
  row = static_cast<size_t>(found);

  if (rules.readFullRange && object.Has("fullRange")) {
    Napi::Value fullRange = object.Get("fullRange");
    if (fullRange.IsBoolean())
      frame.color_range = fullRange.As<Napi::Boolean>().Value() ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  }

  if (!object.Has("width")) {
    error = "Frame object is missing 'width' field";
    return false;
  }
  frame.width = object.Get("width").ToNumber().Int32Value();
  if (!object.Has("height")) {
    error = "Frame object is missing 'height' field";
    return false;
  }
  frame.height = object.Get("height").ToNumber().Int32Value();

  const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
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

  if (!rules.readTimestamp) {
    frame.pts = AV_NOPTS_VALUE;
  } else if (object.Has("timestamp")) {
    frame.pts = object.Get("timestamp").ToNumber().Int64Value();
  } else if (rules.timestampRequired) {
    error = "Frame object is missing 'timestamp' field";
    return false;
  } else {
    frame.pts = AV_NOPTS_VALUE;
  }

  if (!object.Has("data")) {
    error = "Frame object is missing 'data' field";
    return false;
  }
  // Not an ArrayBuffer: the Node-API call fails and throws to JavaScript.
  Napi::ArrayBuffer data = object.Get("data").As<Napi::ArrayBuffer>();
  uint8_t* base = static_cast<uint8_t*>(data.Data());
  size = data.ByteLength();

  int planesRead = 0;
  for (uint32_t i = 0; i < layout.Length() && i < AV_NUM_DATA_POINTERS; ++i) {
    Napi::Value entryValue = layout.Get(i);
    if (!entryValue.IsObject()) {
      error = "Layout array plane is not an object";
      return false;
    }
    Napi::Object entry = entryValue.ToObject();
    if (!entry.Has("offset")) {
      error = "Layout plane object is missing 'offset' field";
      return false;
    }
    uint32_t offset = entry.Get("offset").ToNumber().Uint32Value();
    frame.data[i] = base + offset;
    if (!entry.Has("stride")) {
      error = "Layout plane object is missing 'stride' field";
      return false;
    }
    frame.linesize[i] = entry.Get("stride").ToNumber().Int32Value();
    planesRead = static_cast<int>(i) + 1;
  }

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
    error = std::string("Unknown output pixel format ") + (ffName ? ffName : std::to_string(frame.format).c_str());
    return false;
  }

  int planes = 0;
  while (planes < AV_NUM_DATA_POINTERS && frame.data[planes] && frame.linesize[planes] != 0) ++planes;

  const uint8_t* base = static_cast<const uint8_t*>(buffer.Data());
  const size_t length = buffer.ByteLength();
  for (int p = 0; p < planes; ++p) {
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
    entry.Set("offset", Napi::Number::New(env, static_cast<uint32_t>(frame.data[p] - base)));
    entry.Set("stride", Napi::Number::New(env, frame.linesize[p]));
    layout.Set(static_cast<uint32_t>(p), entry);
  }
  target.Set("layout", layout);
  target.Set("data", buffer);
  target.Set("width", Napi::Number::New(env, frame.width));
  target.Set("height", Napi::Number::New(env, frame.height));
  target.Set("pixelFormat", Napi::String::New(env, name));
  if (frame.pts != AV_NOPTS_VALUE) target.Set("timestamp", Napi::Number::New(env, static_cast<double>(frame.pts)));
  return true;
}
