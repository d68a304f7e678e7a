// Text that native code hands on as a C string: a path to open, a name to look up.
//
// A C string ends at its first NUL character, while a JavaScript string may hold
// any number of them. Cut there, "model.json\0.other" would open model.json: a
// file the caller did not name. So text that is handed on as a C string is
// refused when it holds a NUL character, never cut.
#pragma once

#include <string>

namespace pellix {

// Whether text holds a NUL character (and so cannot be handed on as a C string whole).
inline bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A path to hand on: false, with "<what> holds a NUL character" in error, when it
// holds one. what names the argument for the caller ("Model path").
inline bool CheckPathText(const std::string& path, const char* what, std::string& error) {
  if (!HoldsNul(path)) return true;
  error = std::string(what) + " holds a NUL character";
  return false;
}

}  // namespace pellix
