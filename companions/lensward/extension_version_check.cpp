/*
 * Decides whether the installed camera extension is older than the one Lensward carries, printing
 * both versions and ending the run with 1 if so, else 0. The installed version is the one given by
 * the properties answer; otherwise it comes from the camera's own 'vers' property or a fallback.
 * The carried version is the extension bundle's CFBundleVersion.
 */
#include "extension_version_check.h"

#include "camera_lookup.h"

namespace lensward {

namespace camera = platform::camera;
namespace foundation = platform::foundation;

bool ExtensionUpdateNeeded(const std::optional<std::string>& installed, const std::optional<std::string>& carried) {
  // Both versions must be known; if either is missing, no update is needed.
  return installed && carried && foundation::CompareNumeric(*installed, *carried) < 0;
}

uint32_t fourCharCodeFromText(const std::string& text, const std::function<void(const std::string&)>& print) {
  bool fits = text.size() == 4;
  for (unsigned char c : text) fits = fits && c < 0x80;
  if (!fits) {
    print("FourCharCode: Can't initialize with '" + text + "', only printable ASCII allowed. Setting to '?\?\?\?'.");
    return fourCharCodeFromText("????", print);
  }
  uint32_t code = 0;
  for (unsigned char c : text) code = (code << 8) | c;
  return code;
}

void ExtensionVersionCheck::checkExtensionVersion(const std::optional<std::string>& given) {
  // A given version wins even when its text is empty; only a missing one leads to reading the
  // camera.
  const std::optional<std::string> installed = given ? given : installedCameraVersion();
  const std::optional<std::string> carried = carriedExtensionVersion();
  Console& console = service_.console();
  console.print("Installed version: %@ " + installed.value_or(""));
  console.print("Bundled version: %@ " + carried.value_or(""));
  if (ExtensionUpdateNeeded(installed, carried)) {
    console.print("Extension update needed");
    console.exit(1);
    return;
  }
  console.print("Extension update NOT needed");
  console.exit(0);
}

std::optional<std::string> ExtensionVersionCheck::carriedExtensionVersion() {
  const foundation::PlistValue version = service_.findExtensionBundle()->ObjectForInfoDictionaryKey("CFBundleVersion");
  if (const std::string* text = version.AsString()) return *text;
  return std::nullopt;
}

std::optional<std::string> ExtensionVersionCheck::installedCameraVersion() {
  auto print = service_.console().print;
  // The address has selector 'vers', scope 'glob' and element 0.
  const camera::PropertyAddress version{fourCharCodeFromText("vers", print), fourCharCodeFromText("glob", print), 0};
  if (std::optional<std::string> uniqueID = FindCaptureDevice(cameras_, kCameraName)) {
    std::optional<camera::ObjectID> device = FindDeviceObject(cameras_, *uniqueID);
    if (device && cameras_.HasProperty(*device, version)) {
      uint32_t size = 0;
      cameras_.GetPropertyDataSize(*device, version, &size);
      camera::PropertyValue value;
      cameras_.GetPropertyData(*device, version, &value);
      // A present property whose value is not text gives an empty string, which still counts as a
      // known version.
      return value.AsString() ? *value.AsString() : std::string();
    }
  }
  // A camera without a version of its own, or one of the earlier generation.
  std::optional<std::string> uniqueID = FindCaptureDevice(cameras_, kCameraName);
  // After the first path fails, the current name is searched again and then the earlier camera's
  // name. A found device object gets kFallbackCameraVersion; no device at all gives none.
  if (!uniqueID) uniqueID = FindCaptureDevice(cameras_, kEarlierCameraName);
  if (!uniqueID) return std::nullopt;
  if (FindDeviceObject(cameras_, *uniqueID)) return std::string(kFallbackCameraVersion);
  return std::nullopt;
}

}  // namespace lensward
