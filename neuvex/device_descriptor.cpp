/*
 * Builds the device descriptors that JavaScript sees from the engine's device records.
 * CreateFromDeviceInfos walks the records in order. For each one it finds a CityHash64 hash that
 * no earlier descriptor holds, marks the helper codes, and asks isPreferredIn for a preference.
 * isPreferredIn weighs a record's acceleration code against the codes found anywhere in the list,
 * the record's own included. NumToHexString gives the hash text that JavaScript later passes back
 * to pick a device.
 */
#include "device_descriptor.h"

#include <algorithm>
#include <cstdio>

#include "city_hash.h"

namespace neuvex {

// Nineteen bytes hold "0x", sixteen digits and the terminating null. The 016 width pads with
// zeros, so 255 becomes 0x00000000000000ff.
std::string NumToHexString(uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool isPreferredIn(const DeviceInfo& record, const std::vector<DeviceInfo>& list) {
  auto anyWith = [&list](Acceleration acceleration) {
    return std::any_of(list.begin(), list.end(),
                       [acceleration](const DeviceInfo& info) { return info.acceleration == acceleration; });
  };
  // Most codes decide alone. Codes 0, 6 and 14 are preferred only while certain other codes are
  // absent from the whole list. For example, a code 6 record loses its preference as soon as any
  // record has code 16, and a code 0 record loses it if any record has code 8 or 13.
  switch (record.acceleration) {
    case 0:
      return !anyWith(8) && !anyWith(13);
    case 1:
    case 3:
    case 5:
    case 9:
    case 10:
    case 17:
    case 18:
    case 20:
      return false;
    case 6:
      return !anyWith(16);
    case 14:
      return !anyWith(5);
    default:
      return true;
  }
}

DeviceDescriptor::DeviceDescriptor(uint64_t hash, std::string name, Acceleration acceleration, bool isHelper,
                                   bool isPreferred) {
  // Returning before any assignment leaves every field at its default. The result is null (IsNull
  // holds) with hash 0, even if a hash was passed.
  if (name.empty()) return;
  hash_ = hash;
  name_ = std::move(name);
  acceleration_ = acceleration;
  isHelper_ = isHelper;
  isPreferred_ = isPreferred;
}

std::vector<DeviceDescriptor> DeviceDescriptor::CreateFromDeviceInfos(const std::vector<DeviceInfo>& infos) {
  std::vector<DeviceDescriptor> descriptors;
  descriptors.reserve(infos.size());
  for (const DeviceInfo& info : infos) {
    // A null name becomes empty text. That record still gets its hash searched, but the
    // constructor then turns it into a null descriptor holding hash 0.
    const std::string name = info.name != nullptr ? info.name : "";
    std::string suffix(1, '.');
    suffix.append(std::to_string(info.acceleration)).append(1, '.').append(name);
    uint64_t counter = kHashCounterStart;
    uint64_t hash = 0;
    // The search compares only against descriptors made so far, so the first record always gets
    // the hash of kHashCounterStart. A repeated record (same code and name) hashes the same text,
    // finds it taken, and moves to the next counter value.
    for (;;) {
      std::string text = std::to_string(counter);
      text.append(suffix);
      hash = CityHash64(text);
      const bool taken = std::any_of(descriptors.begin(), descriptors.end(),
                                     [hash](const DeviceDescriptor& earlier) { return earlier.hash() == hash; });
      if (!taken) break;
      ++counter;
    }
    const Acceleration a = info.acceleration;
    const bool isHelper = a == 0 || a == 1 || a == 3 || a == 5;
    descriptors.emplace_back(hash, name, a, isHelper, isPreferredIn(info, infos));
  }
  return descriptors;
}

}  // namespace neuvex
