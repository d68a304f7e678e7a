// The version check of "-versionCheck": is the camera extension the system has installed
// older than the one Lensward's bundle carries? Prints both versions and ends the run
// with 1 when an update is needed, 0 otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "camera_client.h"
#include "camera_extension_service.h"

namespace lensward {

// The camera's name, and the name of the camera generation before it.
inline constexpr const char* kCameraName = "Pellix Camera";
inline constexpr const char* kEarlierCameraName = "Nordquill Virtual Camera";
// The version of a camera that is found but tells none.
inline constexpr const char* kFallbackCameraVersion = "1.0.0.0";

class ExtensionVersionCheck {
 public:
  ExtensionVersionCheck(CameraExtensionService& service, platform::camera::CameraSystem& cameras)
      : service_(service), cameras_(cameras) {}

  // installed: the version the extension manager reported, or none. Prints the two
  // version lines and the verdict, and ends the run.
  void checkExtensionVersion(const std::optional<std::string>& installed);
  // The installed version as the running camera tells it, or none.
  std::optional<std::string> installedCameraVersion();
  // "CFBundleVersion" of the carried extension bundle when it is a text; otherwise none.
  std::optional<std::string> carriedExtensionVersion();

 private:
  CameraExtensionService& service_;
  platform::camera::CameraSystem& cameras_;
};

// An update is needed when both versions are known and the installed one compares lower
// (runs of digits by their value).
bool ExtensionUpdateNeeded(const std::optional<std::string>& installed, const std::optional<std::string>& carried);

// A four-character text to its code, the first character in the most significant byte.
// Any other text prints a complaint through print and gives the code of "????".
uint32_t fourCharCodeFromText(const std::string& text, const std::function<void(const std::string&)>& print);

}  // namespace lensward
