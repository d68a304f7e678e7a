/*
 * Turns JSON settings text into a Settings value and checks each key's type and range along the
 * way. ParseSettings walks the top-level keys in a fixed order and passes each property and device
 * element to a Reader. All of the Reader's checks write into one shared error string and stop at
 * the first failure, naming the key path that is wrong. ReadSettingsFile runs ReadTextFile before
 * the parse and puts the path in front of any failure. Settings::Fails looks up whether a named
 * operation is configured to fail, and with which text.
 */
#include "common/settings.h"

#include <limits>

#include "file_io.h"

namespace neuvex::standin {

namespace {

using nlohmann::json;

// Checks of one document; every failure names the key that is wrong.
class Reader {
 public:
  // Keeps a reference to the caller's error string, so the Reader must not outlive it. Every check
  // that fails overwrites that string through Fail.
  explicit Reader(std::string& error) : error_(error) {}

  // Accepts any JSON integer from INT32_MIN to INT32_MAX. An unsigned value only needs the upper
  // bound. A value the JSON library stores as a float, such as 3.0 or 1e3, fails here.
  bool Int32(const json& value, const std::string& where, int32_t& out) {
    const bool fits =
        value.is_number_unsigned()
            ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
            : value.is_number_integer() && value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                  value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
    if (!fits) return Fail(where, "must be a 32-bit integer");
    // Reading as int64_t is safe for both signed and unsigned inputs, because fits has already
    // bounded the value to the int32 range.
    out = static_cast<int32_t>(value.get<int64_t>());
    return true;
  }

  bool Number(const json& value, const std::string& where, double& out) {
    // Accepts integers and floats alike; both are read as a double.
    if (!value.is_number()) return Fail(where, "must be a number");
    out = value.get<double>();
    return true;
  }

  // Texts travel as C strings: a zero byte inside would cut them.
  bool Text(const json& value, const std::string& where, std::string& out) {
    if (!value.is_string()) return Fail(where, "must be a string");
    out = value.get<std::string>();
    if (out.find('\0') != std::string::npos) return Fail(where, "must not contain a zero byte");
    return true;
  }

  bool Bool(const json& value, const std::string& where, bool& out) {
    if (!value.is_boolean()) return Fail(where, "must be true or false");
    out = value.get<bool>();
    return true;
  }

  // Checks the keys in a fixed order, so an element with several faults reports only the first
  // one. The required keys are name (a non-empty text), type and at least one of number or text.
  // Absent optional keys keep the defaults of PropertyDefinition.
  bool Property(const json& value, const std::string& where, PropertyDefinition& p) {
    if (!value.is_object()) return Fail(where, "must be an object");
    if (!value.contains("name")) return Fail(where + ".name", "is missing");
    if (!Text(value["name"], where + ".name", p.name)) return false;
    if (p.name.empty()) return Fail(where + ".name", "must not be empty");
    // The label defaults to the name and is replaced only when a label key is present.
    p.label = p.name;
    if (value.contains("label") && !Text(value["label"], where + ".label", p.label)) return false;
    if (!value.contains("type")) return Fail(where + ".type", "is missing");
    if (!Int32(value["type"], where + ".type", p.type)) return false;
    if (value.contains("maximum") && !Number(value["maximum"], where + ".maximum", p.maximum)) return false;
    if (value.contains("enum")) {
      const json& list = value["enum"];
      if (!list.is_array()) return Fail(where + ".enum", "must be an array");
      // Set before the loop, so "enum": [] still marks the property as having a list, just an
      // empty one.
      p.hasEnumList = true;
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + ".enum[" + std::to_string(i) + "]";
        // An entry must carry both keys. Its path, such as properties[0].enum[2], is built before
        // the checks so that any failure can name it.
        if (!list[i].is_object() || !list[i].contains("name") || !list[i].contains("value"))
          return Fail(at, "must be an object with \"name\" and \"value\"");
        std::string name;
        int32_t number = 0;
        if (!Text(list[i]["name"], at + ".name", name) || !Int32(list[i]["value"], at + ".value", number))
          return false;
        p.enumEntries.emplace_back(std::move(name), number);
      }
    }
    if (value.contains("number")) {
      double number = 0;
      if (!Number(value["number"], where + ".number", number)) return false;
      p.number = number;
    }
    if (value.contains("text")) {
      std::string text;
      if (!Text(value["text"], where + ".text", text)) return false;
      p.text = std::move(text);
    }
    // Checked after both optional values are read, so either one, or both, satisfies it.
    if (!p.number && !p.text) return Fail(where, "needs a \"number\" or a \"text\" value");
    if (value.contains("readOnly") && !Bool(value["readOnly"], where + ".readOnly", p.readOnly)) return false;
    if (value.contains("textFetchError") &&
        !Text(value["textFetchError"], where + ".textFetchError", p.textFetchError))
      return false;
    if (value.contains("reportedTextSize")) {
      int32_t size = 0;
      if (!Int32(value["reportedTextSize"], where + ".reportedTextSize", size)) return false;
      p.reportedTextSize = size;
    }
    return true;
  }

  // Every device key is optional, and absent ones stay zero or empty. Property pairs keep their
  // order and may repeat a key.
  bool Device(const json& value, const std::string& where, DeviceDefinition& d) {
    if (!value.is_object()) return Fail(where, "must be an object");
    if (value.contains("runtime") && !Int32(value["runtime"], where + ".runtime", d.runtime)) return false;
    if (value.contains("vendor") && !Int32(value["vendor"], where + ".vendor", d.vendor)) return false;
    if (value.contains("hardware") && !Int32(value["hardware"], where + ".hardware", d.hardware)) return false;
    if (value.contains("deviceNumber") && !Int32(value["deviceNumber"], where + ".deviceNumber", d.deviceNumber))
      return false;
    if (value.contains("description") && !Text(value["description"], where + ".description", d.description))
      return false;
    if (value.contains("properties")) {
      const json& pairs = value["properties"];
      if (!pairs.is_array()) return Fail(where + ".properties", "must be an array of [key, value] pairs");
      for (size_t i = 0; i < pairs.size(); ++i) {
        const std::string at = where + ".properties[" + std::to_string(i) + "]";
        // Each pair must be a two-element JSON array whose elements are both texts, such as
        // ["threads", "8"].
        if (!pairs[i].is_array() || pairs[i].size() != 2) return Fail(at, "must be a [key, value] pair");
        std::string key, text;
        if (!Text(pairs[i][0], at + "[0]", key) || !Text(pairs[i][1], at + "[1]", text)) return false;
        // An empty key would end the list early.
        if (key.empty()) return Fail(at + "[0]", "must not be empty");
        d.properties.emplace_back(std::move(key), std::move(text));
      }
    }
    return true;
  }

  // Builds messages such as "'properties[1].type' must be a 32-bit integer". It always returns
  // false, so callers can write return Fail(...).
  bool Fail(const std::string& where, const std::string& what) {
    error_ = "'" + where + "' " + what;
    return false;
  }

 private:
  std::string& error_;
};

}  // namespace

// Returns false and leaves error untouched when the operation has no entry in failures.
bool Settings::Fails(const std::string& operation, std::string& error) const {
  auto it = failures.find(operation);
  if (it == failures.end()) return false;
  error = it->second;
  return true;
}

// Works on a local Settings and moves it into settings only once every key has passed. A failed
// parse therefore leaves the caller's settings as they were, and only error changes.
bool ParseSettings(const std::string& text, Settings& settings, std::string& error) {
  // With exceptions disabled, the JSON library signals bad syntax by returning a discarded value
  // instead of throwing.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    error = "not valid JSON";
    return false;
  }
  Reader reader(error);
  if (!document.is_object()) return reader.Fail("(document)", "must be an object");

  Settings parsed;
  if (document.contains("version")) {
    int32_t version = 0;
    if (!reader.Int32(document["version"], "version", version)) return false;
    parsed.version = version;
  }
  if (document.contains("properties")) {
    const json& list = document["properties"];
    if (!list.is_array()) return reader.Fail("properties", "must be an array");
    for (size_t i = 0; i < list.size(); ++i) {
      PropertyDefinition property;
      if (!reader.Property(list[i], "properties[" + std::to_string(i) + "]", property)) return false;
      parsed.properties.push_back(std::move(property));
    }
  }
  if (document.contains("devices")) {
    const json& list = document["devices"];
    if (!list.is_array()) return reader.Fail("devices", "must be an array");
    // Engaged before the loop, so "devices": [] gives an empty list. That stays distinct from an
    // absent key, which leaves devices empty as an optional.
    parsed.devices.emplace();
    for (size_t i = 0; i < list.size(); ++i) {
      DeviceDefinition device;
      if (!reader.Device(list[i], "devices[" + std::to_string(i) + "]", device)) return false;
      parsed.devices->push_back(std::move(device));
    }
  }
  if (document.contains("failures")) {
    const json& map = document["failures"];
    if (!map.is_object()) return reader.Fail("failures", "must be an object of operation names and texts");
    // Every value in the failures object must be a text. A failure is named by path, such as
    // failures.List.
    for (auto it = map.begin(); it != map.end(); ++it) {
      std::string text;
      if (!reader.Text(it.value(), "failures." + it.key(), text)) return false;
      parsed.failures[it.key()] = std::move(text);
    }
  }
  // The whole checked document is kept alongside the extracted fields, so other readers can look
  // at keys this parser does not read.
  parsed.document = std::move(document);
  settings = std::move(parsed);
  return true;
}

bool ReadTextFile(const std::string& path, std::string& text, std::string& error) {
  pellix::FileError failure;
  // Reads at most kMaxDocumentBytes (16 MiB) and follows links. On failure, the reader's reason
  // goes into the message.
  if (pellix::ReadBoundedFile(path, kMaxDocumentBytes, pellix::FileLinks::kFollow, &text, &failure)) return true;
  error = "Could not open " + path + ": " + failure.reason;
  return false;
}

bool ReadSettingsFile(const std::string& path, Settings& settings, std::string& error) {
  std::string text;
  if (!ReadTextFile(path, text, error)) return false;
  std::string detail;
  // Parsing writes into detail rather than error, so the final message can put the path and "is
  // not valid" in front.
  if (!ParseSettings(text, settings, detail)) {
    error = path + " is not valid: " + detail;
    return false;
  }
  return true;
}

}  // namespace neuvex::standin
