// The camera lookup Lensward's version check and debug view share: a capture device by
// its localized name, and the camera framework's device object by unique identifier.
#pragma once

#include <optional>
#include <string>

#include "camera_client.h"

namespace lensward {

// The unique identifier of the first video capture device of the external-unknown type
// whose localized name equals the name exactly (a fresh discovery each time).
std::optional<std::string> FindCaptureDevice(platform::camera::CameraSystem& cameras, const std::string& name);

// The first device object of the system's device list whose 'uid ' equals uniqueID.
std::optional<platform::camera::ObjectID> FindDeviceObject(platform::camera::CameraSystem& cameras,
                                                           const std::string& uniqueID);

}  // namespace lensward
