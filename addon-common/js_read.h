// Reading the values of a caller's JavaScript objects from native code, safely
// and with few Node-API calls. Used by the frame and audio readers of every addon.
//
// Caller objects are hostile: a getter, a Proxy trap or the valueOf/toString of
// a value that is coerced runs JavaScript in the middle of a read, and that code
// may detach or resize an ArrayBuffer whose memory native code is about to read
// (structuredClone(buffer, {transfer: [buffer]}) frees it at the next collection).
// HeldArrayBuffer below is how a reader keeps that from reaching freed memory.
//
// Failing Node-API calls throw Napi::Error (a JavaScript exception once the
// method returns), as node-addon-api's own calls do.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>

namespace jsread {

inline void ThrowIfFailed(napi_env env, napi_status status) {
  if (status != napi_ok) throw Napi::Error::New(env);
}

// The value of key on object; false when object does not have key (own or
// inherited). A key present with the value undefined counts as present. One get;
// a has only when the value is undefined: for keys callers usually give.
inline bool Get(napi_env env, napi_value object, const char* key, napi_value& value) {
  ThrowIfFailed(env, napi_get_named_property(env, object, key, &value));
  napi_valuetype type;
  ThrowIfFailed(env, napi_typeof(env, value, &type));
  if (type != napi_undefined) return true;
  bool has = false;
  ThrowIfFailed(env, napi_has_named_property(env, object, key, &has));
  return has;
}

// The same for keys callers usually leave out: one has; a get only when present.
inline bool GetOptional(napi_env env, napi_value object, const char* key, napi_value& value) {
  bool has = false;
  ThrowIfFailed(env, napi_has_named_property(env, object, key, &has));
  if (!has) return false;
  ThrowIfFailed(env, napi_get_named_property(env, object, key, &value));
  return true;
}

inline napi_valuetype TypeOf(napi_env env, napi_value value) {
  napi_valuetype type;
  ThrowIfFailed(env, napi_typeof(env, value, &type));
  return type;
}

inline bool IsArray(napi_env env, napi_value value) {
  bool result = false;
  ThrowIfFailed(env, napi_is_array(env, value, &result));
  return result;
}

// Number conversions with the results of ToNumber().Int32Value() and its kin: a
// number is read as it is; anything else is coerced first (which runs JavaScript).
template <class T, napi_status (*Read)(napi_env, napi_value, T*)>
T ToNumber(napi_env env, napi_value value) {
  T result{};
  napi_status status = Read(env, value, &result);
  if (status == napi_number_expected) {
    napi_value number;
    ThrowIfFailed(env, napi_coerce_to_number(env, value, &number));
    status = Read(env, number, &result);
  }
  ThrowIfFailed(env, status);
  return result;
}

inline int32_t ToInt32(napi_env env, napi_value value) { return ToNumber<int32_t, napi_get_value_int32>(env, value); }
inline uint32_t ToUint32(napi_env env, napi_value value) { return ToNumber<uint32_t, napi_get_value_uint32>(env, value); }
inline int64_t ToInt64(napi_env env, napi_value value) { return ToNumber<int64_t, napi_get_value_int64>(env, value); }

// Values that must already be numbers (never coerced): false for any other type.
template <class T, napi_status (*Read)(napi_env, napi_value, T*)>
bool NumberValue(napi_env env, napi_value value, T& result) {
  napi_status status = Read(env, value, &result);
  if (status == napi_number_expected) return false;
  ThrowIfFailed(env, status);
  return true;
}

inline bool Int32Value(napi_env env, napi_value value, int32_t& result) {
  return NumberValue<int32_t, napi_get_value_int32>(env, value, result);
}
inline bool Uint32Value(napi_env env, napi_value value, uint32_t& result) {
  return NumberValue<uint32_t, napi_get_value_uint32>(env, value, result);
}
inline bool Int64Value(napi_env env, napi_value value, int64_t& result) {
  return NumberValue<int64_t, napi_get_value_int64>(env, value, result);
}

// The whole UTF-8 text of a string value, embedded NUL characters included.
inline std::string StringValue(napi_env env, napi_value string) {
  size_t length = 0;
  ThrowIfFailed(env, napi_get_value_string_utf8(env, string, nullptr, 0, &length));
  std::string text(length, '\0');
  ThrowIfFailed(env, napi_get_value_string_utf8(env, string, text.data(), length + 1, &length));
  text.resize(length);
  return text;
}

// ToString().Utf8Value(): a string as it is, anything else coerced (runs JavaScript).
inline std::string ToUtf8(napi_env env, napi_value value) {
  if (TypeOf(env, value) != napi_string) {
    napi_value string;
    ThrowIfFailed(env, napi_coerce_to_string(env, value, &string));
    value = string;
  }
  return StringValue(env, value);
}

// The numbers of a layout array: entries {"offset", "stride"} in plane order.
struct LayoutNumbers {
  static constexpr uint32_t kMaxEntries = 8;  // a frame's plane pointers
  uint32_t offsets[kMaxEntries] = {};
  int32_t strides[kMaxEntries] = {};
  int count = 0;  // entries read
};

enum class NumberRule {
  Coerce,      // any value, coerced to a number (frames, the microphone)
  MustBeNumber // numbers only (audio objects)
};

// Reads at most LayoutNumbers::kMaxEntries entries of layout, its length read
// again before each entry (getters may change it); no pointer is made here.
// False with the refusal of the first faulty entry.
inline bool ReadLayout(napi_env env, napi_value layout, NumberRule rule, LayoutNumbers& out, std::string& error) {
  out.count = 0;
  napi_value value;
  for (uint32_t i = 0; i < LayoutNumbers::kMaxEntries; ++i) {
    uint32_t length = 0;
    ThrowIfFailed(env, napi_get_array_length(env, layout, &length));
    if (i >= length) break;
    napi_value entry;
    ThrowIfFailed(env, napi_get_element(env, layout, i, &entry));
    const napi_valuetype type = TypeOf(env, entry);
    if (type != napi_object && type != napi_function) {
      error = "Layout array plane is not an object";
      return false;
    }
    if (!Get(env, entry, "offset", value)) {
      error = "Layout plane object is missing 'offset' field";
      return false;
    }
    if (rule == NumberRule::Coerce) {
      out.offsets[i] = ToUint32(env, value);
    } else if (!Uint32Value(env, value, out.offsets[i])) {
      error = "Layout plane object 'offset' field is not a number";
      return false;
    }
    if (!Get(env, entry, "stride", value)) {
      error = "Layout plane object is missing 'stride' field";
      return false;
    }
    if (rule == NumberRule::Coerce) {
      out.strides[i] = ToInt32(env, value);
    } else if (!Int32Value(env, value, out.strides[i])) {
      error = "Layout plane object 'stride' field is not a number";
      return false;
    }
    out.count = static_cast<int>(i) + 1;
  }
  return true;
}

}  // namespace jsread

// The ArrayBuffer of a frame or audio object ("data") whose memory native code
// reads, and what its memory and byteLength were when they were taken.
//
// How readers and their callers use it:
//   1. A reader takes the buffer (Take) where the object's "data" is read, then
//      reads every other JavaScript value it needs (layout entries and their
//      numbers), and only then takes the memory and byteLength for good
//      (Refresh), refusing a buffer found detached. No plane pointer is made
//      before that.
//   2. A caller that runs any JavaScript after the reader returned and before it
//      has used the planes for the last time (reading another key or argument,
//      a Set on a caller's object, coercing a caller's value, calling back)
//      calls Unchanged() after that JavaScript and refuses the frame when it
//      answers false, before a plane is touched.
// The handle stays valid for the call that took it (its handle scope); nothing
// is kept across calls.
class HeldArrayBuffer {
 public:
  // Takes value's memory and byteLength for now. False (nothing taken) when
  // value is not an ArrayBuffer.
  bool Take(napi_env env, napi_value value) {
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_arraybuffer_info(env, value, &data, &length) != napi_ok) return false;
    env_ = env;
    value_ = value;
    data_ = static_cast<uint8_t*>(data);
    byteLength_ = length;
    return true;
  }

  // Takes memory and byteLength again, after the last JavaScript of a read.
  // False when the buffer is detached.
  bool Refresh() {
    if (Detached()) return false;
    void* data = nullptr;
    size_t length = 0;
    jsread::ThrowIfFailed(env_, napi_get_arraybuffer_info(env_, value_, &data, &length));
    data_ = static_cast<uint8_t*>(data);
    byteLength_ = length;
    return true;
  }

  // True while the buffer is attached, at the memory and with the byteLength
  // taken last.
  bool Unchanged() const {
    if (value_ == nullptr || Detached()) return false;
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_arraybuffer_info(env_, value_, &data, &length) != napi_ok) return false;
    return data == data_ && length == byteLength_;
  }

  bool Detached() const {
    bool detached = false;
    jsread::ThrowIfFailed(env_, napi_is_detached_arraybuffer(env_, value_, &detached));
    return detached;
  }

  uint8_t* data() const { return data_; }
  size_t byteLength() const { return byteLength_; }
  napi_value value() const { return value_; }

 private:
  napi_env env_ = nullptr;
  napi_value value_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t byteLength_ = 0;
};

// The end of a read, after its last JavaScript: takes data's memory and
// byteLength for good and points planes (and their line sizes) into it, as
// layout says. False, with nothing placed, when data is detached.
inline bool PlacePlanes(HeldArrayBuffer& data, const jsread::LayoutNumbers& layout, uint8_t** planes,
                        int* linesizes) {
  if (!data.Refresh()) return false;
  for (int i = 0; i < layout.count; ++i) {
    planes[i] = data.data() + layout.offsets[i];
    linesizes[i] = layout.strides[i];
  }
  return true;
}

// The last steps of a frame or audio reader, "data" taken: the entries of the
// layout array (ReadLayout, which runs the last JavaScript of the read), then
// PlacePlanes. planesRead receives the number of entries read. False with the
// layout's refusal, or with changed when data was detached meanwhile.
inline bool ReadPlanes(napi_env env, napi_value layout, jsread::NumberRule rule, HeldArrayBuffer& data,
                       uint8_t** planes, int* linesizes, int& planesRead, const char* changed, std::string& error) {
  jsread::LayoutNumbers numbers;
  if (!jsread::ReadLayout(env, layout, rule, numbers, error)) return false;
  if (!PlacePlanes(data, numbers, planes, linesizes)) {
    error = changed;
    return false;
  }
  planesRead = numbers.count;
  return true;
}
