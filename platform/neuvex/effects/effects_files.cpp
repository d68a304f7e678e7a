/*
 * Reads and validates the JSON files the effects engine uses: the effects part of the settings
 * document, the device file and segmentation models. Each reader fills a local value and assigns
 * the caller's output only after every field has passed, so a failed read leaves that output
 * unchanged. The first bad field is reported as a quoted path such as 'devices[2].kind', followed
 * by the rule it breaks. Absent keys keep the defaults of the structures they fill, and DevicesFor
 * narrows a device file to the devices whose required flags a caller's flags cover.
 */
#include "effects/effects_files.h"

#include <filesystem>
#include <limits>

#include "common/settings.h"

namespace neuvex::standin {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the message as the quoted field path followed by its rule and returns false, so callers
// can return its result directly.
bool Fail(std::string& error, const std::string& where, const std::string& what) {
  error = "'" + where + "' " + what;
  return false;
}

bool Integer(const json& value, const std::string& where, int64_t low, int64_t high, int64_t& out,
             std::string& error) {
  const std::string range = "must be an integer from " + std::to_string(low) + " to " + std::to_string(high);
  // Floats and values that are not numbers fail before any conversion.
  if (!value.is_number_integer()) return Fail(error, where, range);
  // An unsigned value too large for int64_t would wrap in get<int64_t>, so it is compared as
  // uint64_t first.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high))
    return Fail(error, where, range);
  const int64_t number = value.get<int64_t>();
  if (number < low || number > high) return Fail(error, where, range);
  out = number;
  return true;
}

template <class T>
bool IntegerKey(const json& object, const char* key, const std::string& where, int64_t low, int64_t high, T& out,
                std::string& error) {
  // An absent key succeeds and leaves out at its default; the field path is where followed by the
  // key, as in 'segmentation.threshold'.
  if (!object.contains(key)) return true;
  int64_t number = 0;
  if (!Integer(object[key], where + key, low, high, number, error)) return false;
  // The range check comes before the cast, so narrowing to T keeps the value whenever the bounds
  // fit T.
  out = static_cast<T>(number);
  return true;
}

bool TextKey(const json& object, const char* key, const std::string& where, std::string& out, std::string& error) {
  if (!object.contains(key)) return true;
  if (!object[key].is_string()) return Fail(error, where + key, "must be a string");
  out = object[key].get<std::string>();
  // Strings reach callers as C strings, such as the device names handed out by enumerateDevices,
  // and an embedded zero byte would cut them short.
  if (out.find('\0') != std::string::npos) return Fail(error, where + key, "must not contain a zero byte");
  return true;
}

bool ParseFile(const std::string& path, json& document, std::string& error) {
  std::string text;
  if (!ReadTextFile(path, text, error)) return false;
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = path + " is not valid: not a JSON object";
    return false;
  }
  return true;
}

// A path of a document, relative to the resource directory unless absolute.
std::string Resolve(const std::string& directory, const std::string& path) {
  // An empty path stays empty and an absolute one is kept as it is; with the directory /res,
  // logs/t.txt becomes /res/logs/t.txt.
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(directory) / path).string();
}

bool Colour(const json& value, const std::string& where, uint32_t& out, std::string& error) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // The text must be exactly a hash and six hex digits: "#00ff00" gives 0x00FF00.
    if (text.size() == 7 && text[0] == '#' &&
        text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
      out = static_cast<uint32_t>(std::stoul(text.substr(1), nullptr, 16));
      return true;
    }
    return Fail(error, where, "must be \"#rrggbb\" or a number 0xRRGGBB");
  }
  int64_t number = 0;
  if (!Integer(value, where, 0, 0xFFFFFF, number, error)) return false;
  out = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

bool ReadEffectsSettings(const json& document, const std::string& resourceDirectory, EffectsSettings& settings,
                         std::string& error) {
  EffectsSettings read;
  if (document.contains("outputPixelFormat")) {
    int64_t code = 0;
    if (!Integer(document["outputPixelFormat"], "outputPixelFormat", 1, std::numeric_limits<int32_t>::max(), code,
                 error))
      return false;
    read.outputPixelFormat = static_cast<int32_t>(code);
  }
  if (!IntegerKey(document, "outputRowAlignment", "", 1, 256, read.outputRowAlignment, error)) return false;
  // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 64 & 63 is 0,
  // while 48 & 47 is 32 and is rejected.
  if ((read.outputRowAlignment & (read.outputRowAlignment - 1)) != 0)
    return Fail(error, "outputRowAlignment", "must be a power of two");
  if (!IntegerKey(document, "blurRadius", "", 0, 64, read.blurRadius, error)) return false;
  if (!IntegerKey(document, "chequerSquare", "", 1, 4096, read.chequerSquare, error)) return false;
  if (!TextKey(document, "layerTimingLog", "", read.layerTimingLog, error)) return false;
  // The path is resolved after the read, so an absent log path stays empty.
  read.layerTimingLog = Resolve(resourceDirectory, read.layerTimingLog);
  settings = std::move(read);
  return true;
}

bool ReadDeviceFile(const std::string& resourceDirectory, DeviceFile& file, std::string& error) {
  const std::string path = (fs::path(resourceDirectory) / kDeviceFileName).string();
  std::error_code ec;
  // No device file means no listed devices and is not an error; openDevice then offers only the
  // built-in processor.
  if (!fs::exists(path, ec)) {
    file = DeviceFile{};
    return true;
  }
  json document;
  if (!ParseFile(path, document, error)) return false;
  DeviceFile read;
  std::string detail;
  // Field errors are built in detail, and bad then wraps them with the file's path.
  auto bad = [&] {
    error = path + " is not valid: " + detail;
    return false;
  };
  auto badAt = [&](const std::string& where, const std::string& what) {
    Fail(detail, where, what);
    return bad();
  };
  if (document.contains("devices")) {
    const json& list = document["devices"];
    if (!list.is_array()) return badAt("devices", "must be an array");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string where = "devices[" + std::to_string(i) + "].";
      const json& entry = list[i];
      EffectsDevice device;
      if (!entry.is_object()) return badAt(where, "must be an object");
      // A name is required, unlike every other device field.
      if (!entry.contains("name")) return badAt(where + "name", "is missing");
      if (!TextKey(entry, "name", where, device.name, detail)) return bad();
      constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
      constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
      if (!IntegerKey(entry, "kind", where, kMin, kMax, device.kind, detail) ||
          !IntegerKey(entry, "acceleration", where, kMin, kMax, device.acceleration, detail) ||
          !IntegerKey(entry, "reserved", where, kMin, kMax, device.reserved, detail) ||
          !IntegerKey(entry, "requiresFlags", where, 0, std::numeric_limits<uint32_t>::max(), device.requiresFlags,
                      detail))
        return bad();
      if (entry.contains("probeFails")) {
        if (!entry["probeFails"].is_boolean()) return badAt(where + "probeFails", "must be true or false");
        device.probeFails = entry["probeFails"].get<bool>();
      }
      read.devices.push_back(std::move(device));
    }
  }
  if (!IntegerKey(document, "probeMilliseconds", "", 0, 3600000, read.probeMilliseconds, detail)) return bad();
  if (!TextKey(document, "probeLogFile", "", read.probeLogFile, detail)) return bad();
  read.probeLogFile = Resolve(resourceDirectory, read.probeLogFile);
  file = std::move(read);
  return true;
}

std::vector<EffectsDevice> DevicesFor(const DeviceFile& file, uint32_t flags) {
  std::vector<EffectsDevice> listed;
  for (const EffectsDevice& device : file.devices)
    if ((flags & device.requiresFlags) == device.requiresFlags) listed.push_back(device);
  return listed;
}

bool ReadEffectsModel(const std::string& path, EffectsModel& model, std::string& error) {
  json document;
  if (!ParseFile(path, document, error)) return false;
  std::string detail;
  auto bad = [&] {
    error = "Model " + path + " is not valid: " + detail;
    return false;
  };
  auto badAt = [&](const std::string& where, const std::string& what) {
    Fail(detail, where, what);
    return bad();
  };
  // A JSON object without segmentation gets its own message, which tells a file that is not a
  // model apart from a model with a bad field.
  if (!document.contains("segmentation")) {
    error = "Model " + path + " is not an effects model (it has no \"segmentation\")";
    return false;
  }
  const json& rule = document["segmentation"];
  if (!rule.is_object()) return badAt("segmentation", "must be an object");
  EffectsModel read;
  std::string name;
  // A missing rule leaves name empty, which falls through to the error below.
  if (!TextKey(rule, "rule", "segmentation.", name, detail)) return bad();
  if (name == "luma") {
    read.rule = EffectsModel::Rule::Luma;
    if (!IntegerKey(rule, "threshold", "segmentation.", 0, 256, read.threshold, detail)) return bad();
    // The foreground side defaults to bright when the key is absent.
    std::string side = "bright";
    if (!TextKey(rule, "foreground", "segmentation.", side, detail)) return bad();
    if (side != "bright" && side != "dark")
      return badAt("segmentation.foreground", "must be \"bright\" or \"dark\"");
    read.brightIsForeground = side == "bright";
  } else if (name == "chromaKey") {
    read.rule = EffectsModel::Rule::ChromaKey;
    if (rule.contains("colour") && !Colour(rule["colour"], "segmentation.colour", read.keyColour, detail))
      return bad();
    if (!IntegerKey(rule, "tolerance", "segmentation.", 0, 765, read.tolerance, detail)) return bad();
  } else {
    return badAt("segmentation.rule", "must be \"luma\" or \"chromaKey\"");
  }
  // The device is optional, and loadModel checks it against the open device.
  if (!TextKey(document, "device", "", read.device, detail)) return bad();
  model = std::move(read);
  return true;
}

}  // namespace neuvex::standin
