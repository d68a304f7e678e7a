// Helpers every addon shares: where the running addon file lives, and reuse of
// caller-supplied ArrayBuffers for output.
#pragma once

#include <napi.h>

#include <cstddef>
#include <string>

#include "module_path.h"

// Leaves buffer alone when it already is an ArrayBuffer of exactly size bytes;
// otherwise replaces it by a new one of size bytes. False when that fails (the
// failure is swallowed, nothing is thrown to JavaScript).
bool ReallocArrayBuffer(const Napi::CallbackInfo& info, Napi::ArrayBuffer& buffer, size_t size);

// The same, but any ArrayBuffer of at least size bytes is kept.
bool ExtendArrayBuffer(const Napi::CallbackInfo& info, Napi::ArrayBuffer& buffer, size_t size);
