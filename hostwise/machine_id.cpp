/*
 * Produces the machine identifier by reading the platform UUID, or else the serial number, from
 * the hardware registry and reducing it to a SHA-1 hex digest, so the raw value is never returned.
 * CExecuteCom runs Execute on a thread of its own and joins it before Run returns, keeping success
 * and description for the caller.
 */
#include "machine_id.h"

#include <exception>

#include "platform_registry.h"
#include "sha1.h"

std::string getPropertyValue(const char* name) {
  iokit::RegistryEntry* service = iokit::GetMatchingService("IOPlatformExpertDevice");
  if (service == nullptr) return std::string();
  iokit::PropertyValue* value = iokit::CopyProperty(service, name);
  // The service is released as soon as the property is copied; the copied value lives until
  // ReleaseValue.
  iokit::ReleaseEntry(service);
  if (value == nullptr) return std::string();

  std::string text;
  char buffer[256];
  if (iokit::ValueIsString(value) && iokit::ValueGetCString(value, buffer, sizeof buffer)) text = buffer;
  iokit::ReleaseValue(value);
  return text;
}

std::string getPlatformUUIDOrSerialNumber() {
  std::string text = getPropertyValue("IOPlatformUUID");
  if (text.empty()) text = getPropertyValue("IOPlatformSerialNumber");
  return text;
}

const char* c_str_default_to_empty(const char* text) { return text ? text : ""; }

CExecuteCom::~CExecuteCom() {
  // Run joins before it returns, so normally nothing is left to join here.
  if (thread_.joinable()) thread_.join();
}

bool CExecuteCom::Run() {
  try {
    // Exceptions are caught inside the thread; one escaping a thread function would call
    // std::terminate.
    thread_ = std::thread([this] {
      try {
        success_ = Execute(description_);
      } catch (const std::exception& e) {
        success_ = false;
        description_ = std::string("error: ") + e.what();
      } catch (...) {
        success_ = false;
        description_ = "error: unknown failure";
      }
    });
  } catch (const std::exception& e) {
    success_ = false;
    description_ = std::string("error: cannot start the worker thread - ") + e.what();
    return false;
  }
  thread_.join();
  return success_;
}

bool CData::Execute(std::string& description) {
  std::string text = getPlatformUUIDOrSerialNumber();
  if (text.empty()) {
    description = "error: not found";
    return false;
  }
  SHA1 sha1;
  sha1.update(text);
  machineId_ = sha1.final();
  return true;
}
