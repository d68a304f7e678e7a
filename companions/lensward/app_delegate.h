// Lensward's application delegate: once the application has launched, the switch among
// the process arguments chooses the work of the run; without one an information alert
// is shown and the application keeps running.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "camera_client.h"
#include "camera_extension_service.h"
#include "view_controller.h"

namespace lensward {

class AppDelegate : public platform::foundation::ApplicationDelegate {
 public:
  // With the camera extension service on the system's extension manager.
  AppDelegate();
  AppDelegate(std::shared_ptr<CameraExtensionService> service, platform::camera::CameraSystem& cameras);

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override {}
  bool applicationSupportsSecureRestorableState() override { return true; }
  bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }

  // Prints the argument list and starts the work of the winning switch.
  void handleLaunchArguments(const std::vector<std::string>& arguments);
  // The main window of a run without a switch, with its view (the debug streaming view).
  void showMainWindow();

  // Kept for the life of the process.
  const std::shared_ptr<CameraExtensionService> cameraService;
  std::shared_ptr<ViewController> viewController;

 private:
  platform::camera::CameraSystem& cameras_;
};

// The alert of a run without a switch.
platform::foundation::Alert InformationAlert();

}  // namespace lensward
