/*
 * Lensward's start: once launching finishes, the process arguments go to handleLaunchArguments,
 * which prints them and runs the work of the switch WinningSwitch picks. Only a run without a
 * switch goes on to build the main view. The enable, disable and version-check switches go to the
 * camera extension service, whose answers end the run. The background-agent switches go to the
 * launch-agent helpers with the service's console.
 */
#include "app_delegate.h"

#include "extension_version_check.h"
#include "launch_agent.h"
#include "launch_switches.h"

namespace lensward {

namespace foundation = platform::foundation;

// The default wiring passes the service from Create and the shared camera system to the second
// constructor.
AppDelegate::AppDelegate() : AppDelegate(CameraExtensionService::Create(), platform::camera::CameraSystem::Shared()) {}

AppDelegate::AppDelegate(std::shared_ptr<CameraExtensionService> service, platform::camera::CameraSystem& cameras)
    : cameraService(std::move(service)), cameras_(cameras) {}

void AppDelegate::applicationDidFinishLaunching() {
  const std::vector<std::string> arguments = foundation::ProcessArguments();
  handleLaunchArguments(arguments);
  // A run with a switch ends with its work; an ordinary run goes on with its window.
  if (WinningSwitch(arguments) == LaunchSwitch::kNone) showMainWindow();
}

void AppDelegate::showMainWindow() {
  // A second call keeps the existing view controller, so viewDidLoad runs at most once per
  // delegate.
  if (viewController) return;
  viewController = std::make_shared<ViewController>(ViewEnvironment{
      cameras_, platform::systemextensions::ExtensionManager::SharedManager(), foundation::MainQueue::Shared(),
      Console::Standard()});
  viewController->viewDidLoad();
}

foundation::Alert InformationAlert() {
  foundation::Alert alert;
  alert.messageText = "Info";
  alert.informativeText = "Lensward is a component of Pellix.app. Please run Pellix.app instead.";
  alert.alertStyle = foundation::Alert::Style::kInformational;
  alert.AddButtonWithTitle("OK");
  return alert;
}

void AppDelegate::handleLaunchArguments(const std::vector<std::string>& arguments) {
  cameraService->console().print(ArgumentListLine(arguments));
  switch (WinningSwitch(arguments)) {
    case LaunchSwitch::kEnableCamera:
      cameraService->activateExtension();
      break;
    case LaunchSwitch::kDisableCamera:
      cameraService->deactivateExtension();
      break;
    case LaunchSwitch::kVersionCheck: {
      // The callback holds the service only weakly, so a pending properties request does not keep
      // it alive; if the service is gone when the answer comes, no check runs. The camera system
      // is captured by pointer rather than through this.
      std::weak_ptr<CameraExtensionService> service = cameraService;
      platform::camera::CameraSystem* cameras = &cameras_;
      cameraService->requestExtensionProperties([service, cameras](const std::optional<std::string>& installed) {
        if (auto strong = service.lock()) ExtensionVersionCheck(*strong, *cameras).checkExtensionVersion(installed);
      });
      break;
    }
    case LaunchSwitch::kEnableBackgroundAgent:
      enableBackgroundAgent(cameraService->console());
      break;
    case LaunchSwitch::kDisableBackgroundAgent:
      disableBackgroundAgent(cameraService->console());
      break;
    case LaunchSwitch::kNone:
      // handleLaunchArguments runs before showMainWindow, so for a run without a switch this alert
      // comes before the window is built.
      InformationAlert().RunModal();
      break;
  }
}

}  // namespace lensward
