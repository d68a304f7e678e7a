/*
 * Runs a script through zsh with standard output and error merged into one pipe, and turns the
 * captured bytes into UTF-8 text. ValidUtf8 copies each code point NextCodePoint accepts as it
 * stands and puts U+FFFD in place of what it refuses.
 */
#include "shell_script.h"

#include "task.h"
#include "utf8.h"

namespace lensward {

namespace foundation = platform::foundation;

std::string ValidUtf8(const std::string& bytes) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    uint32_t code = 0;
    if (pellix::NextCodePoint(bytes, &i, &code)) text.append(bytes, start, i - start);
    else text += kReplacement;
  }
  return text;
}

ShellScriptResult runShellScript(const std::string& script, const std::optional<std::vector<std::string>>& environment) {
  ShellScriptResult result;
  std::shared_ptr<foundation::Pipe> pipe = foundation::Pipe::Create();
  // Without a pipe the status stays -1 and the output gives the reason.
  if (!pipe) {
    result.output = "can't make a pipe for " + std::string(kShellPath);
    return result;
  }
  foundation::Task task;
  task.SetExecutablePath(kShellPath);
  task.SetArguments({"-c", script});
  if (environment) task.SetEnvironment(*environment);
  task.SetStandardOutput(pipe);
  task.SetStandardError(pipe);
  std::string error;
  // A failed launch likewise keeps status -1, with the launch error as the output.
  if (!task.Launch(&error)) {
    result.output = error;
    return result;
  }
  // Reading first: a shell with much to say never blocks on a full pipe.
  result.output = ValidUtf8(pipe->ReadDataToEndOfFile());
  task.WaitUntilExit();
  result.status = task.TerminationStatus();
  return result;
}

}  // namespace lensward
