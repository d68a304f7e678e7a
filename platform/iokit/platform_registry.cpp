/*
 * Serves a registry holding one service, the platform expert device, whose two text properties are
 * looked up anew on every CopyProperty call. An environment setting that is present wins over the
 * machine's files, even when it is empty. GetMatchingService and CopyProperty return heap objects
 * that the caller hands back through ReleaseEntry and ReleaseValue. A value's text is reached
 * through ValueIsString and ValueGetCString.
 */
#include "platform_registry.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace iokit {

struct RegistryEntry {
  std::string class_name;
};

struct PropertyValue {
  enum class Kind { kString, kData } kind = Kind::kString;
  std::string bytes;
};

namespace {

constexpr const char* kPlatformExpertClass = "IOPlatformExpertDevice";

// Strips the C white-space characters from both ends; text that is all blank gives an empty
// string, which ReadTrimmed then treats as absent.
std::string Trim(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// The trimmed contents of a file; nothing when it cannot be read or is blank.
std::optional<std::string> ReadTrimmed(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  // bad() reports a read failure after the file opened; an empty file is not a failure here and
  // ends up blank instead.
  if (in.bad()) return std::nullopt;
  std::string text = Trim(contents.str());
  if (text.empty()) return std::nullopt;
  return text;
}

// A setting replaces the machine's value when it is present at all; an empty
// setting means "no such property".
std::optional<std::string> Setting(const char* name, bool& present) {
  const char* value = std::getenv(name);
  // present is set even for an empty value, so an empty setting hides the machine's file rather
  // than falling back to it.
  present = value != nullptr;
  if (!value || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> PlatformUUID() {
  bool overridden = false;
  std::optional<std::string> value = Setting("PELLIX_IOKIT_PLATFORM_UUID", overridden);
  // Returning here when overridden, even with nullopt, is what makes an empty setting leave the
  // property out.
  if (overridden) return value;
  // When the DMI file is missing, unreadable or blank, the machine id file is read instead.
  if (auto uuid = ReadTrimmed("/sys/class/dmi/id/product_uuid")) return uuid;
  return ReadTrimmed("/etc/machine-id");
}

std::optional<std::string> PlatformSerialNumber() {
  bool overridden = false;
  std::optional<std::string> value = Setting("PELLIX_IOKIT_PLATFORM_SERIAL_NUMBER", overridden);
  if (overridden) return value;
  return ReadTrimmed("/sys/class/dmi/id/product_serial");
}

}  // namespace

RegistryEntry* GetMatchingService(const char* class_name) {
  // Only the platform expert class matches; any other name, and null, gives null.
  if (class_name == nullptr || std::strcmp(class_name, kPlatformExpertClass) != 0) return nullptr;
  // Each call makes a fresh heap entry, and each must go back through ReleaseEntry.
  return new RegistryEntry{kPlatformExpertClass};
}

void ReleaseEntry(RegistryEntry* entry) { delete entry; }

PropertyValue* CopyProperty(const RegistryEntry* entry, const char* name) {
  if (entry == nullptr || name == nullptr) return nullptr;
  std::optional<std::string> text;
  if (std::strcmp(name, "IOPlatformUUID") == 0) {
    text = PlatformUUID();
  } else if (std::strcmp(name, "IOPlatformSerialNumber") == 0) {
    text = PlatformSerialNumber();
  }
  // An unknown property name leaves text empty and so gives null, the same as a missing source.
  if (!text) return nullptr;
  return new PropertyValue{PropertyValue::Kind::kString, std::move(*text)};
}

void ReleaseValue(PropertyValue* value) { delete value; }

bool ValueIsString(const PropertyValue* value) {
  return value != nullptr && value->kind == PropertyValue::Kind::kString;
}

bool ValueGetCString(const PropertyValue* value, char* buffer, size_t size) {
  if (!ValueIsString(value) || buffer == nullptr) return false;
  // Room is needed for the terminator as well: 36 characters of text need size 37 or more; on
  // failure nothing is written.
  if (value->bytes.size() + 1 > size) return false;
  std::memcpy(buffer, value->bytes.data(), value->bytes.size());
  buffer[value->bytes.size()] = '\0';
  return true;
}

}  // namespace iokit
