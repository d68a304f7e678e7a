// Types of the camera interface shared by the camera client and its JavaScript class.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Oculet {

struct Size {
  int32_t width = 0;
  int32_t height = 0;
};

struct COutputConfigPerProcess {
  std::string Name;
  std::vector<std::string> Formats;
  std::string FormatDefault;
  std::vector<Size> Resolutions;
  Size ResolutionDefault;
};

struct COutputConfiguration {
  std::vector<std::string> Formats;
  std::vector<Size> Resolutions;
  std::string Splash;
  Size ResolutionDefault;
  uint32_t Rate[2] = {0, 0};
  std::vector<COutputConfigPerProcess> Processes;
};

}  // namespace Oculet

// Where the camera client reports changes of the camera.
class OculetEvents {
 public:
  virtual ~OculetEvents() = default;
  // The camera's running state (clients streaming from it) changed.
  virtual void OnStateChanged(bool running) = 0;
  // The camera's format changed (never raised by the camera client of this system).
  virtual void OnFormatChanged() = 0;
  // The number of the camera's streaming clients changed.
  virtual void OnConnectedClientsChanged() = 0;
};
