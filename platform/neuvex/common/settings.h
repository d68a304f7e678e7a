// Settings documents of the library: its settings file "neuvex.json" (in the
// resource directory of the effects engine, in the cache directory of the
// pipeline factory) and its model files. All are JSON; README.md in this folder
// lists the keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace neuvex::standin {

// Name of the settings file in the resource and cache directories.
inline constexpr const char kSettingsFileName[] = "neuvex.json";

// One property of an engine or pipeline. A property has a number value, a text
// value or both; an enumeration's text is the name of its current entry.
struct PropertyDefinition {
  std::string name;
  std::string label;
  int32_t type = 0;  // the contract's type code; other codes are kept as they are
  double maximum = 0;
  bool hasEnumList = false;  // an empty list still has its terminating entry
  std::vector<std::pair<std::string, int32_t>> enumEntries;
  std::optional<double> number;
  std::optional<std::string> text;
  bool readOnly = false;
  // When not empty, fetching the text into a buffer fails with this text (the size
  // query still answers): a value that the library cannot hand out.
  std::string textFetchError;
  // Test-only breach of the contract: the size query answers this size instead of
  // the text's, and a fetch writes no more than the buffer it is given, without a
  // zero byte when the buffer is too small.
  std::optional<int32_t> reportedTextSize;
};

// One inference device of the pipeline factory.
struct DeviceDefinition {
  int32_t runtime = 0;
  int32_t vendor = 0;
  int32_t hardware = 0;
  int32_t deviceNumber = 0;
  std::string description;
  std::vector<std::pair<std::string, std::string>> properties;  // in order, keys may repeat
};

struct Settings {
  nlohmann::json document = nlohmann::json::object();  // the whole document
  std::optional<int32_t> version;
  std::vector<PropertyDefinition> properties;
  std::optional<std::vector<DeviceDefinition>> devices;
  std::map<std::string, std::string> failures;  // operation name -> failure text

  // True with error set to the configured text when operation is to fail.
  bool Fails(const std::string& operation, std::string& error) const;
};

// Parses and checks a settings document; false with error on bad JSON or a bad key.
bool ParseSettings(const std::string& text, Settings& settings, std::string& error);

// Reads a settings document from a file; false with error when it cannot be read
// or parsed.
bool ReadSettingsFile(const std::string& path, Settings& settings, std::string& error);

// The largest document the library reads: settings, device files and models (links to
// them are followed) are JSON documents of a few kilobytes.
inline constexpr uint64_t kMaxDocumentBytes = 16 << 20;

// Reads a whole document into text. Anything but a regular file of at most
// kMaxDocumentBytes (a folder, a FIFO, a device), or a file that cannot be opened or
// read, gives "Could not open <path>: <reason>" at once.
bool ReadTextFile(const std::string& path, std::string& text, std::string& error);

}  // namespace neuvex::standin
