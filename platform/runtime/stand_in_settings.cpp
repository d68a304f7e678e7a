#include "stand_in_settings.h"

#include <cerrno>
#include <cstdio>

#include "file_io.h"

namespace platform {

void WarnOnStandardError(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

nlohmann::json ReadSettingsFile(const std::string& path, const std::string& who, const SettingsWarning& warn) {
  const nlohmann::json defaults = nlohmann::json::object();
  std::string text;
  pellix::FileError failure;
  if (!pellix::ReadBoundedFile(path, kMaxSettingsFileBytes, pellix::FileLinks::kFollow, &text, &failure)) {
    // A missing file is the usual case, so ENOENT falls back quietly; any other read failure is
    // reported.
    if (failure.code != ENOENT) warn(who + ": " + failure.message + "; using the default settings");
    return defaults;
  }
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    warn(who + ": " + path + " is not a JSON object; using the default settings");
    return defaults;
  }
  return json;
}

}  // namespace platform
