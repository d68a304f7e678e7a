/*
 * A store of named properties, each with an optional number face and an optional text face, whose
 * type, limits and enumeration entries come from its PropertyDefinition. Define adds or replaces a
 * property and rebuilds the flat descriptor array that List hands out; that array's strings point
 * into the stored entries. The setters find the property, refuse read-only properties and faces it
 * lacks, check values with CheckNumber and write through StoreNumber so that both faces agree. The
 * getters report failures as text in the caller's string, while Number and Text read the faces
 * without errors. Every public method holds the one mutex; Find, CheckNumber and StoreNumber run
 * under it.
 */
#include "common/property_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

namespace neuvex::standin {

namespace {

// Wraps a name for messages: gain becomes 'gain'.
std::string Quoted(const std::string& name) { return "'" + name + "'"; }

std::string FormatNumber(double value) {
  std::ostringstream text;
  // With 17 significant digits a double prints back to the same value: 0.1 prints as
  // 0.10000000000000001, 3 as 3.
  text.precision(17);
  text << value;
  return text.str();
}

}  // namespace

void PropertyStore::Define(PropertyDefinition property) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Each entry lives on the heap, so its definition keeps its address when entries_ grows;
  // descriptors and enumList hold c_str pointers into it.
  auto entry = std::make_unique<Entry>();
  entry->definition = std::move(property);
  if (entry->definition.hasEnumList) {
    for (const auto& [name, value] : entry->definition.enumEntries)
      entry->enumList.push_back(PropertyEnumEntry{nullptr, value});
    // Names point into the definition, which no longer moves.
    for (size_t i = 0; i < entry->enumList.size(); ++i)
      entry->enumList[i].name = entry->definition.enumEntries[i].first.c_str();
    // An entry with a null name ends the list.
    entry->enumList.push_back(PropertyEnumEntry{nullptr, 0});
  }
  // A name that is already defined is replaced where it stands, keeping its place in List's order;
  // a new name is appended.
  bool replaced = false;
  for (auto& existing : entries_) {
    if (existing->definition.name == entry->definition.name) {
      existing = std::move(entry);
      replaced = true;
      break;
    }
  }
  if (!replaced) entries_.push_back(std::move(entry));

  // Rebuilt on every Define, because pushing may move descriptors_ and a replaced entry's strings
  // are gone with it.
  descriptors_.clear();
  for (auto& e : entries_) {
    descriptors_.push_back(PropertyDescriptor{e->definition.name.c_str(), e->definition.label.c_str(),
                                              e->definition.type, e->definition.maximum,
                                              e->definition.hasEnumList ? e->enumList.data() : nullptr});
  }
}

const PropertyDescriptor* PropertyStore::List(int32_t* count) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (count != nullptr) *count = static_cast<int32_t>(descriptors_.size());
  // Null with a count of 0 when nothing is defined; the array stays as it is until the next
  // Define.
  return descriptors_.empty() ? nullptr : descriptors_.data();
}

PropertyStore::Entry* PropertyStore::Find(const char* name, std::string& error) const {
  if (name == nullptr) {
    error = "No property name given";
    return nullptr;
  }
  // Exact, case-sensitive comparison of the whole name.
  for (const auto& entry : entries_)
    if (entry->definition.name == name) return entry.get();
  error = "Unknown property " + Quoted(name);
  return nullptr;
}

bool PropertyStore::CheckNumber(const Entry& entry, double value, std::string& error) const {
  const PropertyDefinition& p = entry.definition;
  // NaN is refused first because it compares unequal to everything: without this check it would
  // pass the maximum test, since NaN > maximum is false.
  if (std::isnan(value)) {
    error = "Value of property " + Quoted(p.name) + " is not a number";
    return false;
  }
  switch (p.type) {
    case PropertyType_Enum: {
      // The value must equal an entry's number exactly: 2.0 passes when an entry has 2.
      for (const auto& [name, number] : p.enumEntries)
        if (number == value) return true;
      error = "Value " + FormatNumber(value) + " is not one of the values of property " + Quoted(p.name);
      return false;
    }
    case PropertyType_Bool:
      // Exactly 0 or 1; 0.5 is refused.
      if (value == 0.0 || value == 1.0) return true;
      error = "Property " + Quoted(p.name) + " takes 0 or 1";
      return false;
    case PropertyType_Number:
    case PropertyType_Number2:
      // A maximum of 0 or less means no upper bound, and no lower bound is checked: with maximum
      // 100, 100 is accepted and 100.5 refused.
      if (p.maximum > 0 && value > p.maximum) {
        error = "Value " + FormatNumber(value) + " is above the maximum " + FormatNumber(p.maximum) +
                " of property " + Quoted(p.name);
        return false;
      }
      return true;
    default:
      // Any other type takes any value that is not NaN.
      return true;
  }
}

// Keeps the two faces of a property in step.
void PropertyStore::StoreNumber(Entry& entry, double value) {
  PropertyDefinition& p = entry.definition;
  p.number = value;
  if (!p.text) return;
  if (p.type == PropertyType_Enum) {
    // The loop does not stop at the first match, so when several entries share the value the last
    // one's name becomes the text.
    for (const auto& [name, number] : p.enumEntries)
      if (number == value) p.text = name;
  } else {
    // Other types get the formatted number as text: 2.5 becomes "2.5".
    p.text = FormatNumber(value);
  }
}

bool PropertyStore::SetNumber(const char* name, double value, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  Entry* entry = Find(name, error);
  if (entry == nullptr) return false;
  const PropertyDefinition& p = entry->definition;
  if (p.readOnly) {
    error = "Property " + Quoted(p.name) + " is read-only";
    return false;
  }
  if (!p.number) {
    error = "Property " + Quoted(p.name) + " takes no number";
    return false;
  }
  if (!CheckNumber(*entry, value, error)) return false;
  StoreNumber(*entry, value);
  return true;
}

bool PropertyStore::SetText(const char* name, const char* value, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  Entry* entry = Find(name, error);
  if (entry == nullptr) return false;
  PropertyDefinition& p = entry->definition;
  if (p.readOnly) {
    error = "Property " + Quoted(p.name) + " is read-only";
    return false;
  }
  if (!p.text) {
    error = "Property " + Quoted(p.name) + " takes no text";
    return false;
  }
  if (value == nullptr) {
    error = "No value given for property " + Quoted(p.name);
    return false;
  }
  // An enumeration takes the name of one of its entries; a property with a number
  // face takes a text only when it names a number.
  if (p.type == PropertyType_Enum) {
    // The name must match an entry exactly; the entry's number is not parsed from the text.
    for (const auto& [entryName, entryValue] : p.enumEntries) {
      if (entryName != value) continue;
      // With a number face, StoreNumber sets the number and the text to the name of the last entry
      // with that number; without one, only the text changes.
      if (p.number)
        StoreNumber(*entry, entryValue);
      else
        p.text = value;
      return true;
    }
    error = "'" + std::string(value) + "' is not one of the entries of property " + Quoted(p.name);
    return false;
  }
  if (!p.number) {
    // A text-only property takes any text, the empty one included.
    p.text = value;
    return true;
  }
  double number = 0;
  const char* end = value + std::strlen(value);
  // The whole text must parse: "12abc" and "" are refused, and so are leading spaces, a leading
  // '+' and values out of the range of a double.
  auto [last, status] = std::from_chars(value, end, number);
  if (status != std::errc() || last != end || last == value) {
    error = "'" + std::string(value) + "' is not a number for property " + Quoted(p.name);
    return false;
  }
  if (!CheckNumber(*entry, number, error)) return false;
  StoreNumber(*entry, number);
  // The text stays as typed: "1e2" stays "1e2" while the number is 100, replacing the "100" that
  // StoreNumber wrote.
  p.text = value;  // as given
  return true;
}

bool PropertyStore::GetNumber(const char* name, double* value, std::string& error) const {
  std::lock_guard<std::mutex> guard(mutex_);
  Entry* entry = Find(name, error);
  if (entry == nullptr) return false;
  // A property without a number face reports that even when `value` is null.
  if (!entry->definition.number) {
    error = "Property " + Quoted(entry->definition.name) + " has no number value";
    return false;
  }
  if (value == nullptr) {
    error = "No place given for the value of property " + Quoted(entry->definition.name);
    return false;
  }
  *value = *entry->definition.number;
  return true;
}

bool PropertyStore::GetText(const char* name, char* buffer, int32_t* size, std::string& error) const {
  std::lock_guard<std::mutex> guard(mutex_);
  Entry* entry = Find(name, error);
  if (entry == nullptr) return false;
  const PropertyDefinition& p = entry->definition;
  if (!p.text) {
    error = "Property " + Quoted(p.name) + " has no text value";
    return false;
  }
  if (size == nullptr) {
    error = "No size given for property " + Quoted(p.name);
    return false;
  }
  // The size counts the terminating null: "abc" needs 4.
  const size_t needed = p.text->size() + 1;
  if (needed > static_cast<size_t>(INT32_MAX)) {
    error = "Text of property " + Quoted(p.name) + " is too long";
    return false;
  }
  if (buffer == nullptr) {
    *size = p.reportedTextSize.value_or(static_cast<int32_t>(needed));
    return true;
  }
  // A fetch error applies only to fetches with a buffer, never to size queries.
  if (!p.textFetchError.empty()) {
    error = p.textFetchError;
    return false;
  }
  if (p.reportedTextSize) {
    // With a reported size, a negative size counts as no room, min(room, needed) bytes are copied
    // and `*size` is left as it was; a size of 3 for "abc" copies "abc" with no terminating null.
    const size_t room = *size > 0 ? static_cast<size_t>(*size) : 0;
    std::memcpy(buffer, p.text->c_str(), std::min(room, needed));
    return true;
  }
  if (*size < 0 || static_cast<size_t>(*size) < needed) {
    error = "A buffer of " + std::to_string(*size) + " bytes is too small for property " + Quoted(p.name) + " (" +
            std::to_string(needed) + " needed)";
    return false;
  }
  std::memcpy(buffer, p.text->c_str(), needed);
  *size = static_cast<int32_t>(needed);
  return true;
}

std::optional<double> PropertyStore::Number(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : entries_)
    if (entry->definition.name == name) return entry->definition.number;
  return std::nullopt;
}

std::optional<std::string> PropertyStore::Text(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : entries_)
    if (entry->definition.name == name) return entry->definition.text;
  return std::nullopt;
}

}  // namespace neuvex::standin
