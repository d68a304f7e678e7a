// Compute devices of the effects engine as the addon shows them to JavaScript:
// each with a 64-bit hash that names it identically in every run and process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "neuvex_interface.h"

namespace neuvex {

// The library's acceleration code of a device; its meaning is the library's.
using Acceleration = int32_t;

// The device hash text: "0x" and 16 lower-case hexadecimal digits.
std::string NumToHexString(uint64_t value);

// Whether a device is worth choosing given every device of the enumeration
// (the record itself included).
bool isPreferredIn(const DeviceInfo& record, const std::vector<DeviceInfo>& list);

class DeviceDescriptor {
 public:
  // The null descriptor.
  DeviceDescriptor() = default;
  // An empty name gives the null descriptor, whatever else is passed.
  DeviceDescriptor(uint64_t hash, std::string name, Acceleration acceleration, bool isHelper, bool isPreferred);

  // One descriptor per record, in order. A record's hash is CityHash64 of
  // "<counter>.<acceleration>.<name>", the counter starting afresh at
  // kHashCounterStart and counting up while an earlier record has the hash.
  static std::vector<DeviceDescriptor> CreateFromDeviceInfos(const std::vector<DeviceInfo>& infos);

  static constexpr uint64_t kHashCounterStart = 0x6D89A6064326BBC8ULL;

  bool IsNull() const { return name_.empty(); }
  // Equal hash, name and acceleration; the flags are not compared.
  bool operator==(const DeviceDescriptor& other) const {
    return hash_ == other.hash_ && name_ == other.name_ && acceleration_ == other.acceleration_;
  }

  uint64_t hash() const { return hash_; }
  const std::string& name() const { return name_; }
  Acceleration acceleration() const { return acceleration_; }
  bool isHelper() const { return isHelper_; }
  bool isPreferred() const { return isPreferred_; }
  std::string HashText() const { return NumToHexString(hash_); }

 private:
  uint64_t hash_ = 0;
  std::string name_;
  Acceleration acceleration_ = 0;
  bool isHelper_ = false;
  bool isPreferred_ = false;
};

}  // namespace neuvex
