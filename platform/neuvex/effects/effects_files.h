// The effects engine's own documents: its keys of the settings file, the device
// file in the resource directory, and the model files. README.md in the
// library's folder lists every key.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace neuvex::standin {

// Keys of "neuvex.json" that only the effects engine reads.
struct EffectsSettings {
  std::optional<int32_t> outputPixelFormat;  // every run answers this code
  int outputRowAlignment = 1;                // rows padded to a multiple of it
  int blurRadius = 8;
  int chequerSquare = 16;
  std::string layerTimingLog;  // empty: standard error
};

bool ReadEffectsSettings(const nlohmann::json& document, const std::string& resourceDirectory,
                         EffectsSettings& settings, std::string& error);

// Name of the device file in the resource directory.
inline constexpr const char kDeviceFileName[] = "devices.json";

struct EffectsDevice {
  std::string name;
  int32_t kind = 0;
  int32_t acceleration = 0;
  int32_t reserved = 0;
  bool probeFails = false;
  uint32_t requiresFlags = 0;  // listed only when every one of these flag bits is asked for
};

struct DeviceFile {
  std::vector<EffectsDevice> devices;
  int probeMilliseconds = 0;
  std::string probeLogFile;  // empty: none
};

// Reads the device file of a resource directory; without one there are no devices.
bool ReadDeviceFile(const std::string& resourceDirectory, DeviceFile& file, std::string& error);

// The devices listed for the enumeration flags, in file order.
std::vector<EffectsDevice> DevicesFor(const DeviceFile& file, uint32_t flags);

// A model file: the rule that tells the foreground from the background.
struct EffectsModel {
  enum class Rule { Luma, ChromaKey };
  Rule rule = Rule::Luma;
  int threshold = 128;             // luma: at or above is bright
  bool brightIsForeground = true;  // luma: which side is the foreground
  uint32_t keyColour = 0x00FF00;   // chroma key, 0xRRGGBB
  int tolerance = 96;              // chroma key: largest |dR| + |dG| + |dB| still keyed out
  std::string device;              // not empty: the model moves the engine to this device
};

bool ReadEffectsModel(const std::string& path, EffectsModel& model, std::string& error);

}  // namespace neuvex::standin
