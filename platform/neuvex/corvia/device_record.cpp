/*
 * Builds MLDevice records whose description pointer leads into a byte buffer owned by the same
 * object. The buffer holds the description, then key and value texts, each ended by a zero byte,
 * then one more zero byte standing for the empty key that ends the list. Every constructor and the
 * copy assignment repoint description at the object's own buffer, so a copy never refers to
 * another record's memory. HostCpu builds a DeviceDefinition for the local processor from
 * /proc/cpuinfo.
 */
#include "corvia/device_record.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace neuvex::standin {

namespace {

// Appends the text and then its terminating zero byte.
void Append(std::vector<char>& texts, const std::string& text) {
  texts.insert(texts.end(), text.begin(), text.end());
  texts.push_back('\0');
}

}  // namespace

// For description "CPU" and one pair threads=8, the buffer becomes "CPU\0threads\08\0\0", 15 bytes
// in all.
DeviceRecord::DeviceRecord(const DeviceDefinition& device) {
  record_ = MLDevice{device.runtime, device.vendor, device.hardware, device.deviceNumber, nullptr};
  Append(texts_, device.description);
  for (const auto& [key, value] : device.properties) {
    Append(texts_, key);
    Append(texts_, value);
  }
  texts_.push_back('\0');  // the empty key that ends the pairs
  record_.description = texts_.data();
}

DeviceRecord::DeviceRecord(const MLDevice& device) {
  record_ = device;
  const char* begin = device.description;
  // A missing description becomes an empty description followed by the ending empty key, which
  // makes two zero bytes.
  if (begin == nullptr) {
    texts_ = {'\0', '\0'};
  } else {
    // Skips the description, then steps over key and value pairs until it reaches a key that
    // starts with a zero byte. The copy runs through that final zero byte inclusive.
    const char* p = begin + std::strlen(begin) + 1;
    while (*p != '\0') {
      p += std::strlen(p) + 1;  // key
      p += std::strlen(p) + 1;  // value
    }
    texts_.assign(begin, p + 1);
  }
  record_.description = texts_.data();
}

// The vector copy owns new memory, so description must be pointed at it rather than at other's
// buffer.
DeviceRecord::DeviceRecord(const DeviceRecord& other) : record_(other.record_), texts_(other.texts_) {
  record_.description = texts_.data();
}

DeviceRecord& DeviceRecord::operator=(const DeviceRecord& other) {
  if (this != &other) {
    record_ = other.record_;
    texts_ = other.texts_;
    record_.description = texts_.data();
  }
  return *this;
}

DeviceDefinition DeviceRecord::HostCpu() {
  DeviceDefinition cpu;
  cpu.runtime = 0;   // Internal: the library's own code
  cpu.vendor = 0;    // Internal unless the processor says otherwise
  cpu.hardware = 0;  // Cpu
  cpu.deviceNumber = 0;
  cpu.description = "CPU";
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  bool haveModel = false, haveVendor = false;
  // Stops reading once both the model and the vendor have been seen. If the file cannot be opened,
  // getline fails at once and the defaults above stay.
  while ((!haveModel || !haveVendor) && std::getline(info, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // Lines look like "model name\t: text": the key drops the blanks before the colon, and the
    // value starts two characters after it.
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = line.substr(std::min(line.size(), colon + 2));
    if (key == "model name" && !haveModel && !value.empty()) {
      cpu.description = value;
      haveModel = true;
    } else if (key == "vendor_id" && !haveVendor) {
      // Only these two vendor strings change the code. Any other vendor string leaves vendor at 0
      // but still counts as seen.
      if (value == "GenuineIntel") cpu.vendor = 1;
      if (value == "AuthenticAMD") cpu.vendor = 3;
      haveVendor = true;
    }
  }
  // hardware_concurrency may report 0 when it cannot tell, so the count is raised to at least 1.
  cpu.properties.emplace_back("threads", std::to_string(std::max(1u, std::thread::hardware_concurrency())));
  return cpu;
}

}  // namespace neuvex::standin
