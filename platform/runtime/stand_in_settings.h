// The settings file of a stand-in ("<runtime>/<stand-in>/settings.json"): what a test or a
// user chooses for what the real system would decide (approvals, prompt answers, timings).
// Read the same way by every stand-in that has one, with one limit.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace platform {

// A settings file holds a handful of values; anything larger is not one.
inline constexpr uint64_t kMaxSettingsFileBytes = 64 << 10;

// Where a warning goes: one line, without its newline.
using SettingsWarning = std::function<void(const std::string& line)>;

// Writes the line to standard error.
void WarnOnStandardError(const std::string& line);

// The settings file at `path` as a JSON object, read as a bounded regular file (a link at
// the path is followed). An empty object, meaning the defaults, when there is no file; also
// when it cannot be read (a FIFO, a folder, a file over the limit, ...) or is not a JSON
// object, after the warning
//   "<who>: cannot read <path>: <reason>; using the default settings"
//   "<who>: <path> is not a JSON object; using the default settings".
nlohmann::json ReadSettingsFile(const std::string& path, const std::string& who,
                                const SettingsWarning& warn = WarnOnStandardError);

}  // namespace platform
