/*
 * Reads and writes a camera object's custom text properties and reads the 'clnt' client count
 * through a camera system. Every accessor first checks HasProperty and reports failures as text in
 * error, each message starting with PropertyText. GetClientCount builds on GetStringProperty and
 * ReadInt32: it reads the value as text first and falls back to reading it as a number.
 */
#include "camera_properties.h"

#include <cctype>
#include <climits>

namespace camera = platform::camera;

namespace oculet {

namespace {
constexpr camera::Selector kSelectorClients = camera::FourCC("clnt");
}  // namespace

std::string PropertyText(camera::Selector selector) { return "Property '" + std::to_string(selector) + "'"; }

bool ReadInt32(const std::string& text, size_t& at, int32_t& value) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  size_t digits = 0;
  int64_t magnitude = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    magnitude = magnitude * 10 + (text[at++] - '0');
    // Stopping once the magnitude passes INT32_MAX + 1 keeps a long run of digits from overflowing
    // int64. The + 1 lets "-2147483648" through to become INT32_MIN, while "2147483648" passes
    // here and is turned down by the range check below.
    if (magnitude > int64_t{INT32_MAX} + 1) return false;
    ++digits;
  }
  if (digits == 0) return false;
  int64_t v = negative ? -magnitude : magnitude;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

std::string GetStringProperty(camera::CameraSystem& system, camera::ObjectID object, camera::Selector selector,
                              std::string& error) {
  const camera::PropertyAddress address{selector};
  if (!system.HasProperty(object, address)) {
    error = PropertyText(selector) + " not found";
    return std::string();
  }
  uint32_t size = 0;
  system.GetPropertyDataSize(object, address, &size);
  camera::PropertyValue value;
  system.GetPropertyData(object, address, &value);
  if (const std::string* text = value.AsString()) return *text;
  error = PropertyText(selector) + " has a different type.";
  return std::string();
}

bool SetStringProperty(camera::CameraSystem& system, camera::ObjectID object, camera::Selector selector,
                       const std::string& text, std::string& error) {
  return WriteStringProperty(system, object, selector, text, error) == WriteOutcome::kTaken;
}

WriteOutcome WriteStringProperty(camera::CameraSystem& system, camera::ObjectID object, camera::Selector selector,
                                 const std::string& text, std::string& error) {
  const camera::PropertyAddress address{selector};
  if (!system.HasProperty(object, address)) {
    error = PropertyText(selector) + " not found";
    return WriteOutcome::kRefused;
  }
  bool settable = false;
  if (system.IsPropertySettable(object, address, &settable) != camera::kNoError || !settable) {
    error = PropertyText(selector) + " is not settable";
    return WriteOutcome::kRefused;
  }
  uint32_t size = 0;
  system.GetPropertyDataSize(object, address, &size);
  // The text goes as it is: UTF-8 end to end.
  camera::Status status = system.SetPropertyData(object, address, camera::PropertyValue(text));
  if (status != camera::kNoError) {
    error = "Can't set " + PropertyText(selector) + ". Error: " + std::to_string(status);
    // Only a timeout counts as unanswered, because the write was sent and may still be taken
    // later. Any other error status is treated as a refusal.
    return status == camera::kErrTimeout ? WriteOutcome::kUnanswered : WriteOutcome::kRefused;
  }
  return WriteOutcome::kTaken;
}

bool GetClientCount(camera::CameraSystem& system, camera::ObjectID source, int32_t& count, std::string& error) {
  std::string text = GetStringProperty(system, source, kSelectorClients, error);
  // A non-empty text must be a number as a whole prefix: "3 cams" reads 3, and "x3" fails. Empty
  // text, whether from a missing property, a non-text value or an empty string, falls through to
  // the typed read below.
  if (!text.empty()) {
    size_t at = 0;
    int32_t value = 0;
    if (!ReadInt32(text, at, value)) {
      count = 0;
      error = PropertyText(kSelectorClients) + " is not a number: '" + text + "'";
      return false;
    }
    count = value;
    return true;
  }
  // Clears the error that GetStringProperty may have set, because the numeric read now decides the
  // outcome and sets its own message.
  error.clear();
  const camera::PropertyAddress address{kSelectorClients};
  if (!system.HasProperty(source, address)) {
    count = 0;
    error = PropertyText(kSelectorClients) + " not found";
    return false;
  }
  camera::PropertyValue value;
  system.GetPropertyData(source, address, &value);
  const int64_t* number = value.AsInteger();
  const double* real = value.AsReal();
  if (!number && !real) {
    count = 0;
    error = PropertyText(kSelectorClients) + " has a different type.";
    return false;
  }
  // A real number is taken only inside the range (NaN is not).
  const bool inRange = number ? *number >= 0 && *number <= INT32_MAX : *real >= 0 && *real <= INT32_MAX;
  if (!inRange) {
    count = 0;
    error = PropertyText(kSelectorClients) + " is out of range";
    return false;
  }
  // A real value is truncated toward zero, so 3.7 gives a count of 3.
  count = static_cast<int32_t>(number ? *number : *real);
  return true;
}

}  // namespace oculet
