/*
 * Looks up an engine library's ten prefixed functions by name once the runtime has loaded the
 * library. Also turns the library's last-error text into a message that begins with the failing
 * step.
 */
#include "tts_library.h"

#include <dlfcn.h>

#include "ggml/ggml_runtime.h"

namespace ggmlns {

namespace {

// Function names without their prefix, in binding order.
constexpr const char* kFunctionNames[kTtsLibraryFunctionCount] = {
    "init_default_params", "init",       "free",        "set_backend",       "tts_default_params",
    "synthesize",          "audio_free", "last_error",  "extract_voice_ref", "voice_ref_free",
};

}  // namespace

// Symbols are looked up in kFunctionNames order, so entries[i] matches the field TtsLibraryBinding
// assigns from it. The first missing name ends the lookup with the earlier entries already filled.
bool OpenTtsLibrary(const TtsLibraryNames& names, void* (&entries)[kTtsLibraryFunctionCount], std::string& error) {
  void* handle = GgmlRuntime::instance().loadEngine(names.name, error);
  if (handle == nullptr) return false;
  for (int i = 0; i < kTtsLibraryFunctionCount; ++i) {
    const std::string symbol = std::string(names.prefix) + kFunctionNames[i];
    entries[i] = dlsym(handle, symbol.c_str());
    if (entries[i] == nullptr) {
      error = std::string(names.name) + ": missing symbol " + symbol;
      return false;  // the library stays open
    }
  }
  return true;
}

std::string LibraryErrorText(const char* (*lastError)(), const char* step) {
  const char* text = lastError != nullptr ? lastError() : nullptr;
  // A null function, a null text and an empty text all read as "unknown": step "init" with no text
  // gives "init: unknown".
  return std::string(step) + ": " + (text != nullptr && text[0] != '\0' ? text : "unknown");
}

}  // namespace ggmlns
