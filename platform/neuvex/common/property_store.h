// The named properties of an engine or pipeline, behind the five property
// operations of the contract. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "neuvex_interface.h"

namespace neuvex::standin {

class PropertyStore {
 public:
  // Adds a property, replacing one of the same name. The descriptor array of an
  // earlier List stays valid until the next Define.
  void Define(PropertyDefinition property);

  // The contract's operations; failures set error.
  const PropertyDescriptor* List(int32_t* count);
  bool SetNumber(const char* name, double value, std::string& error);
  bool SetText(const char* name, const char* value, std::string& error);
  bool GetNumber(const char* name, double* value, std::string& error) const;
  // buffer null: *size receives the bytes the text needs, zero byte included.
  // Otherwise at most *size bytes are written.
  bool GetText(const char* name, char* buffer, int32_t* size, std::string& error) const;

  // Current values, for the owner's own work.
  std::optional<double> Number(const std::string& name) const;
  std::optional<std::string> Text(const std::string& name) const;

 private:
  struct Entry {
    PropertyDefinition definition;
    std::vector<PropertyEnumEntry> enumList;  // ends at a null name
  };

  Entry* Find(const char* name, std::string& error) const;
  bool CheckNumber(const Entry& entry, double value, std::string& error) const;
  void StoreNumber(Entry& entry, double value);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<PropertyDescriptor> descriptors_;
};

}  // namespace neuvex::standin
