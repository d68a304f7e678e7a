#include "frame_object.h"

#include <climits>

#include "oculet_mac.h"

namespace oculet {

namespace {

// The numbers the reader leaves: width, height, 8 offsets, 8 strides, the entries read,
// premultiplied, the pixel format's index.
enum Slot { kWidth = 0, kHeight = 1, kOffsets = 2, kStrides = 10, kCount = 18, kPremultiplied = 19, kFormat = 20 };
constexpr size_t kSlots = 24;

// Its refusals, by number; a text answered is an unknown pixel format's name.
enum Refusal {
  kNoLayout = 1,
  kLayoutNotArray,
  kNoPixelFormat,
  kNoWidth,
  kNoHeight,
  kBadSize,
  kNoData,
  kDataNotArrayBuffer,
  kPlaneNotObject,
  kNoOffset,
  kNoStride,
  kWidthNotInteger,
  kHeightNotInteger,
  kOffsetNotInteger,
  kStrideNotInteger,
};

// Builtins are taken when the script is compiled: later changes to them by the caller do
// not reach the reader. The reader keeps what it reads to itself until the frame's last
// value is read, and only then writes the numbers the native side takes: a getter of
// this frame may call newFrame with another frame, whose read writes them too, and the
// numbers taken are always those of one frame. An unknown pixel format's name comes back
// as at most echoUnits UTF-16 units (the native side cuts it further, as every echo).
constexpr char kScript[] = R"((function (names, maxSize, echoUnits) {
  'use strict';
  const byteLengthOf = Function.prototype.call.bind(
    Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get);
  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  const sliceOf = Function.prototype.call.bind(String.prototype.slice);
  // Numbers are taken only when they are whole and in the field's range: none wraps.
  const isInt32 = (value) => isInteger(value) && value >= -2147483648 && value <= 2147483647;
  const isUint32 = (value) => isInteger(value) && value >= 0 && value <= 4294967295;
  const numbers = new ArrayBuffer(24 * 8);
  const out = new Float64Array(numbers);
  const present = (object, key, value) => value !== undefined || key in object;
  const toNumber = (value) => (typeof value === 'number' ? value : +value);
  function read(frame) {
    const layout = frame.layout;
    if (!present(frame, 'layout', layout)) return 1;
    if (!isArray(layout)) return 2;
    const pixelFormat = frame.pixelFormat;
    if (!present(frame, 'pixelFormat', pixelFormat)) return 3;
    const name = typeof pixelFormat === 'string' ? pixelFormat : `${pixelFormat}`;
    let format = -1;
    for (let i = 0; i < names.length; i++) if (names[i] === name) { format = i; break; }
    if (format < 0) return name.length > echoUnits ? sliceOf(name, 0, echoUnits) : name;
    const width = frame.width;
    if (!present(frame, 'width', width)) return 4;
    const w = toNumber(width);
    if (!isInt32(w)) return 12;
    const height = frame.height;
    if (!present(frame, 'height', height)) return 5;
    const h = toNumber(height);
    if (!isInt32(h)) return 13;
    if (w < 1 || h < 1 || w > maxSize || h > maxSize) {
      out[0] = w;
      out[1] = h;
      return 6;
    }
    const data = frame.data;
    if (!present(frame, 'data', data)) return 7;
    try { byteLengthOf(data); } catch (e) { return 8; }
    const offsets = [0, 0, 0, 0, 0, 0, 0, 0];
    const strides = [0, 0, 0, 0, 0, 0, 0, 0];
    let count = 0;
    for (let i = 0; i < 8 && i < layout.length; i++) {
      const entry = layout[i];
      if (entry === null || (typeof entry !== 'object' && typeof entry !== 'function')) return 9;
      const offset = entry.offset;
      if (!present(entry, 'offset', offset)) return 10;
      offsets[i] = toNumber(offset);
      if (!isUint32(offsets[i])) return 14;
      const stride = entry.stride;
      if (!present(entry, 'stride', stride)) return 11;
      strides[i] = toNumber(stride);
      if (!isInt32(strides[i])) return 15;
      count = i + 1;
    }
    const premultiplied = 'premultiplied' in frame && frame.premultiplied ? 1 : 0;
    // The frame is read whole: no script of the caller runs from here on.
    out[0] = w;
    out[1] = h;
    for (let i = 0; i < 8; i++) {
      out[2 + i] = offsets[i];
      out[10 + i] = strides[i];
    }
    out[18] = count;
    out[19] = premultiplied;
    out[20] = format;
    return data;
  }
  function answer(nv12, formatText, running, result, description) {
    return { nativePixelFormat: nv12 ? 'nv12' : 'bgra', nativePixelFormatEx: formatText, running: running,
             result: result, description: description };
  }
  return [read, answer, numbers];
}))";

}  // namespace

void FrameObjectScript::Prepare(Napi::Env env, const std::map<std::string, AVPixelFormat>& formats) {
  if (tried_) return;
  tried_ = true;
  Napi::Array names = Napi::Array::New(env, formats.size());
  for (const auto& [name, format] : formats) {
    names.Set(static_cast<uint32_t>(formats_.size()), name);
    formats_.push_back(format);
  }
  napi_value source, maker;
  if (napi_create_string_utf8(env, kScript, sizeof kScript - 1, &source) != napi_ok ||
      napi_run_script(env, source, &maker) != napi_ok) {
    // Code generation may be off in this environment: the caller reads natively.
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
    return;
  }
  // An echo cut to kEchoLimit bytes never needs more units than that and one more (each
  // unit is at least a byte): the one more tells that there was more to cut.
  Napi::Array made = Napi::Function(env, maker)
                         .Call({names, Napi::Number::New(env, kMaxFrameDimension),
                                Napi::Number::New(env, static_cast<double>(OculetMac::kEchoLimit + 1))})
                         .As<Napi::Array>();
  Napi::ArrayBuffer numbers = made.Get(2u).As<Napi::ArrayBuffer>();
  if (numbers.ByteLength() < kSlots * sizeof(double)) return;
  values_ = static_cast<const double*>(numbers.Data());
  numbers_ = Napi::Persistent(numbers);
  answer_ = Napi::Persistent(made.Get(1u).As<Napi::Function>());
  read_ = Napi::Persistent(made.Get(0u).As<Napi::Function>());
}

bool FrameObjectScript::Read(Napi::Object frame, Frame& out, HeldArrayBuffer& data, std::string& error) {
  napi_env env = frame.Env();
  napi_value function = read_.Value();
  napi_value argument = frame;
  napi_value undefined, result;
  jsread::ThrowIfFailed(env, napi_get_undefined(env, &undefined));
  jsread::ThrowIfFailed(env, napi_call_function(env, undefined, function, 1, &argument, &result));
  const napi_valuetype type = jsread::TypeOf(env, result);
  if (type == napi_string) {
    error = "Unknown pixel format " + OculetMac::Echo(jsread::StringValue(env, result));
    return false;
  }
  // The reader leaves whole 32-bit numbers, except for a number it refused; they are this
  // frame's when it was read whole, and its size when the size was refused (else they may
  // be another frame's).
  auto whole = [](double value) {
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : int32_t{0};
  };
  out.width = whole(values_[kWidth]);
  out.height = whole(values_[kHeight]);
  if (type == napi_number) {
    int32_t refusal = 0;
    jsread::ThrowIfFailed(env, napi_get_value_int32(env, result, &refusal));
    switch (refusal) {
      case kNoLayout: error = "Frame object is missing 'layout' field"; break;
      case kLayoutNotArray: error = "Frame object 'layout' field is not an array"; break;
      case kNoPixelFormat: error = "Frame object is missing 'pixelFormat' field"; break;
      case kNoWidth: error = "Frame object is missing 'width' field"; break;
      case kNoHeight: error = "Frame object is missing 'height' field"; break;
      case kBadSize: CheckFrameSize(out.width, out.height, error); break;
      case kNoData: error = "Frame object is missing 'data' field"; break;
      case kDataNotArrayBuffer: throw Napi::TypeError::New(env, "Frame object 'data' field is not an ArrayBuffer");
      case kPlaneNotObject: error = "Layout array plane is not an object"; break;
      case kNoOffset: error = "Layout plane object is missing 'offset' field"; break;
      case kNoStride: error = "Layout plane object is missing 'stride' field"; break;
      case kWidthNotInteger: error = "Frame object 'width' field is not an integer from -2147483648 to 2147483647"; break;
      case kHeightNotInteger:
        error = "Frame object 'height' field is not an integer from -2147483648 to 2147483647";
        break;
      case kOffsetNotInteger:
        error = "Layout plane object 'offset' field is not an integer from 0 to 4294967295";
        break;
      case kStrideNotInteger:
        error = "Layout plane object 'stride' field is not an integer from -2147483648 to 2147483647";
        break;
      default: error = "Unable to read the frame object"; break;
    }
    return false;
  }
  if (!data.Take(env, result)) throw Napi::TypeError::New(env, "Frame object 'data' field is not an ArrayBuffer");
  const double index = values_[kFormat];
  const double count = values_[kCount];
  if (!(index >= 0 && index < static_cast<double>(formats_.size())) || !(count >= 0 && count <= kMaxLayoutEntries)) {
    error = "Unable to read the frame object";
    return false;
  }
  out.format = formats_[static_cast<size_t>(index)];
  out.layout.entries = static_cast<int>(count);
  for (int i = 0; i < kMaxLayoutEntries; ++i) {
    // Entries past those read are none of the frame's.
    out.layout.offsets[i] = i < out.layout.entries ? static_cast<uint32_t>(values_[kOffsets + i]) : 0;
    out.layout.strides[i] = i < out.layout.entries ? static_cast<int32_t>(values_[kStrides + i]) : 0;
  }
  out.premultiplied = values_[kPremultiplied] != 0;
  return true;
}

Napi::Object FrameObjectScript::Answer(Napi::Env env, bool nv12, const std::string& formatText, bool running,
                                       bool result, const std::string& description) {
  napi_value args[5] = {Napi::Boolean::New(env, nv12), Napi::String::New(env, formatText),
                        Napi::Boolean::New(env, running), Napi::Boolean::New(env, result),
                        Napi::String::New(env, description)};
  return answer_.Call(env.Undefined(), 5, args).As<Napi::Object>();
}

}  // namespace oculet
