#include "module_helpers.h"

namespace {

// Node aborts the whole process when it cannot allocate an ArrayBuffer instead of
// failing the call, so sizes no frame or recording can reach are refused up front.
constexpr size_t kMaxArrayBufferBytes = size_t{1} << 32;

bool ReplaceUnless(const Napi::CallbackInfo& info, Napi::ArrayBuffer& buffer, size_t size, bool keepLarger) {
  if (!buffer.IsEmpty() && buffer.IsArrayBuffer()) {
    size_t length = buffer.ByteLength();
    if (length == size || (keepLarger && length > size)) return true;
  }
  if (size > kMaxArrayBufferBytes) return false;
  try {
    buffer = Napi::ArrayBuffer::New(info.Env(), size);
    return true;
  } catch (const Napi::Error&) {
    // Creating the Napi::Error took the pending JavaScript exception: nothing reaches JavaScript.
    return false;
  }
}

}  // namespace

bool ReallocArrayBuffer(const Napi::CallbackInfo& info, Napi::ArrayBuffer& buffer, size_t size) {
  return ReplaceUnless(info, buffer, size, false);
}

bool ExtendArrayBuffer(const Napi::CallbackInfo& info, Napi::ArrayBuffer& buffer, size_t size) {
  return ReplaceUnless(info, buffer, size, true);
}
