// Where Lensward's lines go and how a run ends: standard output, standard error and the
// end of the process; a test puts recorders in their place.
#pragma once

#include <functional>
#include <string>

namespace lensward {

struct Console {
  std::function<void(const std::string&)> print;       // one line on standard output
  std::function<void(const std::string&)> printError;  // one line on standard error
  std::function<void(int)> exit;                       // ends the run with the status

  static Console Standard();
};

// The status of the fatal stop: none of Lensward's own statuses 0, 1 and 2, and below
// the statuses from 128 up that the bridge reports for a run ended by a signal.
inline constexpr int kFatalStatus = 70;

// Writes the text to standard error and ends the process with kFatalStatus.
[[noreturn]] void FatalStop(const std::string& text);

}  // namespace lensward
