// Running a short script through the user's shell "/bin/zsh": what it wrote (standard
// output and error together) and how it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lensward {

struct ShellScriptResult {
  // Standard output and error as they came, as UTF-8 text (a byte sequence that is not
  // UTF-8 becomes U+FFFD); the reason when the shell could not be started.
  std::string output;
  // The shell's exit status, or the number of the signal that ended it; -1 when it could
  // not be started.
  int32_t status = -1;
};

inline constexpr const char* kShellPath = "/bin/zsh";

// Runs "/bin/zsh -c <script>" with one pipe as its standard output and error, reads the
// pipe to its end, and only then waits for the shell. The shell gets `environment`
// ("NAME=value" entries), or this process's.
ShellScriptResult runShellScript(const std::string& script,
                                 const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Replaces every byte sequence that is not UTF-8 by U+FFFD.
std::string ValidUtf8(const std::string& bytes);

}  // namespace lensward
