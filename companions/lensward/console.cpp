#include "console.h"

#include <cstdio>

#include "application.h"

namespace lensward {

namespace {

void WriteLine(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  // A caller waiting for Lensward may end it at any time: every line is out at once.
  std::fflush(stream);
}

}  // namespace

Console Console::Standard() {
  return Console{
      [](const std::string& line) { WriteLine(stdout, line); },
      [](const std::string& line) { WriteLine(stderr, line); },
      [](int status) { platform::foundation::Exit(status); },
  };
}

void FatalStop(const std::string& text) {
  std::fflush(stdout);
  WriteLine(stderr, text);
  platform::foundation::Exit(kFatalStatus);
}

}  // namespace lensward
