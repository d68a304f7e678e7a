// The machine identifier: the platform UUID (or, without one, the serial
// number) from the hardware registry, hashed with SHA-1 on a short-lived thread.
#pragma once

#include <string>
#include <thread>

#define HOSTWISE_EXPORT __attribute__((visibility("default")))

// A property of the platform expert device as text; empty when the device or
// the property is missing, the property is no text, or it is longer than 255
// bytes in UTF-8.
std::string getPropertyValue(const char* name);

// The platform UUID, or the serial number when the UUID is empty.
HOSTWISE_EXPORT std::string getPlatformUUIDOrSerialNumber();

// text, or "" for null.
HOSTWISE_EXPORT const char* c_str_default_to_empty(const char* text);

// Runs one piece of work on a thread of its own and waits for it.
class CExecuteCom {
 public:
  CExecuteCom() = default;
  virtual ~CExecuteCom();
  CExecuteCom(const CExecuteCom&) = delete;
  CExecuteCom& operator=(const CExecuteCom&) = delete;

  // Starts the thread, which runs Execute, and returns once it has finished.
  // Answers the success flag; false with a description also when the thread
  // cannot be started or Execute ends with an exception.
  bool Run();

  bool Success() const { return success_; }
  const std::string& Description() const { return description_; }

 protected:
  virtual bool Execute(std::string& description) = 0;

 private:
  std::thread thread_;
  bool success_ = false;
  std::string description_;
};

// Computes the machine identifier.
class CData : public CExecuteCom {
 public:
  const std::string& MachineId() const { return machineId_; }

 protected:
  bool Execute(std::string& description) override;

 private:
  std::string machineId_;
};
