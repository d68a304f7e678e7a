// An inference device record (MLDevice) with the memory of its texts: the
// description, then key and value texts, each ended by a zero byte, then an empty
// key.
#pragma once

#include <vector>

#include "common/settings.h"
#include "neuvex_interface.h"

namespace neuvex::standin {

class DeviceRecord {
 public:
  explicit DeviceRecord(const DeviceDefinition& device);
  // A deep copy of a record and its texts.
  explicit DeviceRecord(const MLDevice& device);
  DeviceRecord(const DeviceRecord& other);
  DeviceRecord& operator=(const DeviceRecord& other);

  const MLDevice* record() const { return &record_; }
  // Test-only breach of the contract: the record then has no description.
  void DropDescription() { record_.description = nullptr; }

  // The device this machine's processor offers.
  static DeviceDefinition HostCpu();

 private:
  MLDevice record_{};
  std::vector<char> texts_;
};

}  // namespace neuvex::standin
