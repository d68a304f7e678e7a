// The ArrayBuffers a vision method reads or writes in place, held across the
// JavaScript that runs while its request is read (getters, Proxies), so that
// the method can tell, before it touches their memory, whether they are still
// attached at the same memory and length.
//
// The addon foundation's reader keeps the frame's buffer itself when it offers
// that (js_read.h); otherwise the buffer is taken here right after the reader.
#pragma once

#include <napi.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <string>

#if __has_include("js_read.h")
#include "js_read.h"
#define CORVIA_FOUNDATION_HOLDS_BUFFERS 1
#else
// An ArrayBuffer and what its memory and byteLength were when they were taken.
class HeldArrayBuffer {
 public:
  // False (nothing taken) when value is not an ArrayBuffer.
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
  // Takes memory and byteLength again; false when the buffer is detached.
  bool Refresh() {
    if (Detached()) return false;
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_arraybuffer_info(env_, value_, &data, &length) != napi_ok) throw Napi::Error::New(env_);
    data_ = static_cast<uint8_t*>(data);
    byteLength_ = length;
    return true;
  }
  // True while the buffer is attached at the memory and byteLength taken last.
  bool Unchanged() const {
    if (value_ == nullptr || Detached()) return false;
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_arraybuffer_info(env_, value_, &data, &length) != napi_ok) return false;
    return data == data_ && length == byteLength_;
  }
  bool Detached() const {
    bool detached = false;
    if (napi_is_detached_arraybuffer(env_, value_, &detached) != napi_ok) throw Napi::Error::New(env_);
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
#endif

namespace corvia {

// Refusal of a frame whose "data" was detached or resized while the request was read.
inline constexpr const char kFrameDataChanged[] = "Frame object 'data' field was detached or resized";

// CFrameHelpers::ReadFrame (no timestamp required) that also hands out the
// ArrayBuffer the planes point into. False with the reader's text.
bool ReadHeldFrame(AVFrame& frame, Napi::Object object, HeldArrayBuffer& data, std::string& error);

}  // namespace corvia
