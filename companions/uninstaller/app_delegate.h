// Pellix Uninstall: removes the product as soon as it has launched, then quits. It has
// Lensward deactivate the camera extension and remove the launch agent, removes the
// installed files with administrator rights and starts the removal of the user's own
// data. It prints nothing; every step runs regardless of how the one before went. Its
// status says whether the launch agent is gone (0; 1 when a job of the agent's label is
// still loaded or its property list is still there, or launchctl could not tell), since
// an agent left loaded goes on starting the desktop application after the product is
// removed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application.h"
#include "foundation.h"

namespace uninstaller {

// A name that may stand in script text as it is: letters, digits, ".", "-" and "_".
constexpr bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

class AppDelegate : public platform::foundation::ApplicationDelegate {
 public:
  // The product's folder under Application Support (the system's and the user's).
  static constexpr std::string_view applicationDataFolder = "Pellix";
  // The virtual audio driver's product name; its plug-in is "<name>.driver".
  static constexpr std::string_view micDriverProductName = "NordquillMic";
  // Both are written into shell and script text as they stand.
  static_assert(IsPlainName(applicationDataFolder) && IsPlainName(micDriverProductName));

  void applicationDidFinishLaunching() override { runUninstall(); }
  void applicationWillTerminate() override {}
  bool applicationSupportsSecureRestorableState() override { return true; }

  // The whole sequence; ends the process with 0, or 1 when the launch agent is not gone.
  void runUninstall();
  // Starts Lensward with the arguments and waits for it; its status is not read. Nothing
  // is started when Lensward cannot be found.
  void runHelper(const std::vector<std::string>& arguments);
  // Runs the administrator removal script; its outcome is not read.
  void removeInstalledFiles();
  // Whether the launch agent is gone: launchctl, run as Lensward runs it (through zsh
  // with the user's shell environment), knows no job of its label, and its property list
  // is not in the user's LaunchAgents folder.
  bool backgroundAgentGone();
  // Starts "/bin/zsh -c <command>" without waiting; its output goes to the null device.
  // The shell's HOME is the uninstaller's, else the platform's home folder of the user.
  void runShellCommand(const std::string& command);

  // Lensward's bundle: next to the uninstaller, in /Applications/Pellix, in /Applications,
  // wherever the workspace knows it; null when none.
  static std::shared_ptr<platform::foundation::Bundle> lenswardBundle();
  // The administrator removal script's source.
  static std::string removalScript();
  // The command that removes the user's data.
  static std::string userDataCommand();
  // The command that ends with 0 when the launch agent is gone (see backgroundAgentGone).
  static std::string backgroundAgentGoneCommand();
  // The launch agent's label, as Lensward installs it.
  static constexpr std::string_view backgroundAgentLabel = "com.nordquill.backgroundagent";
  static_assert(IsPlainName(backgroundAgentLabel));
};

// The view controller of the application's window: a plain one.
class ViewController {
 public:
  void viewDidLoad() {}
};

}  // namespace uninstaller
