// Lensward's switches: the one that wins among the process arguments, and the argument
// list line printed at launch.
#pragma once

#include <string>
#include <vector>

namespace lensward {

// In order of precedence: the first present wins.
enum class LaunchSwitch {
  kEnableCamera,
  kDisableCamera,
  kVersionCheck,
  kEnableBackgroundAgent,
  kDisableBackgroundAgent,
  kNone,
};

// The switch texts in order of precedence.
const std::vector<std::string>& SwitchTexts();

// A switch counts when one of the arguments (the program path included) equals it
// exactly, wherever it stands.
LaunchSwitch WinningSwitch(const std::vector<std::string>& arguments);

// The arguments as a list literal: ["a", "b"]. The arguments stand as they are.
std::string ArgumentListLine(const std::vector<std::string>& arguments);

}  // namespace lensward
