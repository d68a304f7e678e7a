#include "module_helpers.h"

namespace {

bool ReplaceUnless(const Napi::CallbackInfo& info, Napi::ArrayBuffer& buffer, size_t size, bool keepLarger) {
  if (!buffer.IsEmpty() && buffer.IsArrayBuffer()) {
    size_t length = buffer.ByteLength();
    if (length == size || (keepLarger && length > size)) return true;
  }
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
