// Entry point of the camera extension: builds the provider, starts the camera service
// and runs the main loop for the life of the process.
#include <memory>

#include "cameraextensionProvider.h"

namespace {
// Kept for the life of the process.
oculet_extension::cameraProviderSource* gProviderSource = nullptr;
}

int main() {
  gProviderSource = new oculet_extension::cameraProviderSource();
  std::string error;
  if (!platform::camera::ExtensionProvider::StartService(gProviderSource->provider(), &error)) {
    platform::foundation::LogMessage(platform::foundation::LogLevel::kFault, "Can't start the camera service: " + error);
    return 1;
  }
  platform::foundation::RunMainLoop();
  // The system ends the extension: let go of the clients cleanly.
  platform::camera::ExtensionProvider::StopService(gProviderSource->provider());
  // An offline image answered before the stop is on disk before the process ends.
  gProviderSource->deviceSource()->streamSource()->imageStore().waitUntilSaved();
  return 0;
}
