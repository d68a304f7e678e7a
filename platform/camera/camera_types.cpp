/*
 * Computes the byte size a client reserves for a property value, and turns a custom property
 * address into a fixed 18-character name and back; the parser accepts only that exact layout.
 */
#include "camera_types.h"

#include <cstdio>

namespace platform::camera {

// Lists are sized per entry: three object ids give 3 * 4 = 12 bytes. Text, numbers and single
// formats all take 8.
uint32_t PropertyValue::DataSize() const {
  if (auto ids = AsObjectList()) return static_cast<uint32_t>(ids->size() * sizeof(ObjectID));
  if (auto list = AsFormatList()) return static_cast<uint32_t>(list->size() * sizeof(void*));
  if (std::holds_alternative<std::monostate>(value)) return 0;
  return 8;
}

PropertyName CustomPropertyName(Selector selector, uint32_t scope, uint32_t element) {
  char element4[16];
  // Only the low 16 bits survive, so element 0x12345 is written as "2345" and parses back as
  // 0x2345.
  std::snprintf(element4, sizeof element4, "%04x", element & 0xffff);
  return "4cc_" + video::FourCCToString(selector) + "_" + video::FourCCToString(scope) + "_" + element4;
}

bool ParseCustomPropertyName(const PropertyName& name, PropertyAddress* address) {
  // "4cc_" ssss "_" cccc "_" eeee
  if (name.size() != 18 || name.compare(0, 4, "4cc_") != 0 || name[8] != '_' || name[13] != '_') return false;
  auto code = [&](size_t at) {
    return (uint32_t(uint8_t(name[at])) << 24) | (uint32_t(uint8_t(name[at + 1])) << 16) |
           (uint32_t(uint8_t(name[at + 2])) << 8) | uint32_t(uint8_t(name[at + 3]));
  };
  uint32_t element = 0;
  for (size_t i = 14; i < 18; ++i) {
    char c = name[i];
    // Only lowercase hex is accepted, matching "%04x"; "00A0" is rejected.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    element = element * 16 + static_cast<uint32_t>(v);
  }
  // The address is written only after every check has passed, so a rejected name leaves it
  // unchanged.
  address->selector = code(4);
  address->scope = code(9);
  address->element = element;
  return true;
}

}  // namespace platform::camera
