#include "app_delegate.h"

#include "applescript.h"
#include "platform_paths.h"
#include "task.h"
#include "workspace.h"

namespace uninstaller {

namespace foundation = platform::foundation;

namespace {

const char* const kLenswardName = "Lensward";

std::shared_ptr<foundation::Bundle> OpenBundle(const std::string& path) {
  return path.empty() ? nullptr : foundation::Bundle::AtPath(path);
}

}  // namespace

std::shared_ptr<foundation::Bundle> AppDelegate::lenswardBundle() {
  const std::string app = std::string(kLenswardName) + ".app";
  std::shared_ptr<foundation::Bundle> bundle = OpenBundle(foundation::Bundle::Main().BundlePath() + "/../" + app);
  if (!bundle) bundle = OpenBundle(platform::ResolveFixedPath("/Applications/Pellix/" + app));
  if (!bundle) bundle = OpenBundle(platform::ResolveFixedPath("/Applications/" + app));
  if (!bundle) bundle = OpenBundle(foundation::Workspace::Shared().FullPathForApplication(kLenswardName));
  return bundle;
}

std::string AppDelegate::removalScript() {
  return std::string("do shell script \"") + "rm -rf /Applications/Pellix; rm -rf /Library/Application\\\\ Support/" +
         std::string(applicationDataFolder) + "; rm -rf /Library/Audio/Plug-Ins/HAL/" + std::string(micDriverProductName) +
         ".driver; killall coreaudiod\n" + "\" with administrator privileges";
}

std::string AppDelegate::userDataCommand() {
  return "rm -rf ~/Library/Application\\ Support/" + std::string(applicationDataFolder);
}

std::string AppDelegate::backgroundAgentGoneCommand() {
  // launchctl's status 3: no such service. Anything else (a job loaded, a domain that
  // cannot be read, no launchctl) does not show the agent gone.
  const std::string label(backgroundAgentLabel);
  return "launchctl print gui/$(id -u)/" + label + " >/dev/null 2>&1; [ $? -eq 3 ] && " +
         "[ ! -e ~/Library/LaunchAgents/" + label + ".plist ] && [ ! -L ~/Library/LaunchAgents/" + label + ".plist ]";
}

void AppDelegate::runHelper(const std::vector<std::string>& arguments) {
  std::shared_ptr<foundation::Bundle> bundle = lenswardBundle();
  const std::string executable = bundle ? bundle->ExecutablePath() : std::string();
  if (executable.empty()) return;
  foundation::Task task;
  task.SetExecutablePath(executable);
  task.SetArguments(arguments);
  std::string error;
  if (task.Launch(&error)) task.WaitUntilExit();
}

void AppDelegate::removeInstalledFiles() {
  platform::applescript::AppleScript script(removalScript());
  platform::applescript::ErrorInfo error;
  std::string result;
  script.ExecuteAndReturnError(&result, &error);  // approved, cancelled or failed: the next step runs
}

bool AppDelegate::backgroundAgentGone() {
  foundation::Task task;
  task.SetExecutablePath("/bin/zsh");
  task.SetArguments({"-c", backgroundAgentGoneCommand()});
  task.SetEnvironment(foundation::UserShellEnvironment());
  task.SetStandardOutput(foundation::NullDevice{});
  task.SetStandardError(foundation::NullDevice{});
  std::string error;
  if (!task.Launch(&error)) return false;
  task.WaitUntilExit();
  return task.GetTerminationReason() == foundation::Task::TerminationReason::kExit && task.TerminationStatus() == 0;
}

void AppDelegate::runShellCommand(const std::string& command) {
  // Nobody reads what it writes, and it outlives the uninstaller: its output goes where
  // writing never fails (a pipe with no reader would end it with SIGPIPE halfway).
  foundation::Task task;
  task.SetExecutablePath("/bin/zsh");
  task.SetArguments({"-c", command});
  // "~" is the platform's home folder of the user also when the uninstaller got no HOME.
  task.SetEnvironment(foundation::UserShellEnvironment());
  task.SetStandardOutput(foundation::NullDevice{});
  task.SetStandardError(foundation::NullDevice{});
  std::string error;
  task.Launch(&error);
}

void AppDelegate::runUninstall() {
  runHelper({"-disableCamera"});
  runHelper({"-disableBackgroundAgent"});
  const bool agentGone = backgroundAgentGone();
  removeInstalledFiles();
  runShellCommand(userDataCommand());
  foundation::Exit(agentGone ? 0 : 1);
}

}  // namespace uninstaller
