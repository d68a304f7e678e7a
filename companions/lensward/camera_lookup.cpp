/*
 * Two lookups over the camera system that the version check chains together: discovery by
 * localized name gives a unique identifier, and a scan of the system object's device list then
 * finds the device object with that 'uid '.
 */
#include "camera_lookup.h"

namespace lensward {

namespace camera = platform::camera;

std::optional<std::string> FindCaptureDevice(camera::CameraSystem& cameras, const std::string& name) {
  for (const auto& device : cameras.DiscoverCaptureDevices({camera::CaptureDeviceType::kExternalUnknown}))
    if (device.localizedName == name) return device.uniqueID;
  return std::nullopt;
}

std::optional<camera::ObjectID> FindDeviceObject(camera::CameraSystem& cameras, const std::string& uniqueID) {
  camera::PropertyValue devices;
  // A failed read and a value that is not an object list both give none.
  if (cameras.GetPropertyData(camera::kSystemObject, {camera::kPropertyDevices}, &devices) != camera::kNoError ||
      !devices.AsObjectList())
    return std::nullopt;
  for (camera::ObjectID device : *devices.AsObjectList()) {
    camera::PropertyValue uid;
    // The read's status is not checked; a device can match only when its value is text equal to
    // uniqueID.
    cameras.GetPropertyData(device, {camera::kPropertyDeviceUID}, &uid);
    if (uid.AsString() && *uid.AsString() == uniqueID) return device;
  }
  return std::nullopt;
}

}  // namespace lensward
