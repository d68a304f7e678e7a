/*
 * Matches the process arguments against the switch texts and formats them for printing. The texts
 * are scanned in precedence order, so for arguments {"x", "-versionCheck", "-enableCamera"} the
 * result is kEnableCamera.
 */
#include "launch_switches.h"

#include <algorithm>

namespace lensward {

const std::vector<std::string>& SwitchTexts() {
  static const auto* texts = new std::vector<std::string>{
      "-enableCamera", "-disableCamera", "-versionCheck", "-enableBackgroundAgent", "-disableBackgroundAgent",
  };
  return *texts;
}

LaunchSwitch WinningSwitch(const std::vector<std::string>& arguments) {
  const std::vector<std::string>& texts = SwitchTexts();
  for (size_t i = 0; i < texts.size(); ++i)
    if (std::find(arguments.begin(), arguments.end(), texts[i]) != arguments.end()) return static_cast<LaunchSwitch>(i);
  return LaunchSwitch::kNone;
}

std::string ArgumentListLine(const std::vector<std::string>& arguments) {
  std::string line = "[";
  for (size_t i = 0; i < arguments.size(); ++i) line += (i ? ", \"" : "\"") + arguments[i] + "\"";
  return line + "]";
}

}  // namespace lensward
