// Shared inside the audio stand-in.
#pragma once

#include <AudioUnit/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreaudio_standin.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace coreaudio_standin::detail {

// A device sample format: its name in the devices file and how its samples look.
struct SampleKind {
  const char* name;
  uint32_t bits;            // bits per sample as the stream description gives them
  uint32_t bytes;           // bytes one sample takes
  bool isFloat;
  bool planar;
  AVSampleFormat converted; // the packed format the converter produces (s24 goes through s32)
  uint32_t captureCode;     // code of the packed format in the capture header
};
const SampleKind* FindSampleKind(const std::string& name);
const SampleKind* FindCaptureKind(uint32_t code);

// File-system key of a device name: safe characters plus a hash of the name.
std::string DeviceKey(const std::string& name);

// One device as the HAL knows it. Generation changes whenever its description does.
struct DeviceState {
  AudioObjectID id = 0;
  std::string name;
  std::atomic<uint64_t> generation{1};
};

// The HAL's device table (defined in hal.cpp).
std::shared_ptr<DeviceState> FindDevice(AudioObjectID id);
std::shared_ptr<DeviceState> FindDeviceByName(const std::string& name);
// The current description of a device; false when it is not (or no longer) described.
bool DescribeDevice(AudioObjectID id, DeviceDescription& out, bool refresh);

// Whether the device renders in this process: a started output unit is bound to
// it and its capture can be written (output_unit.cpp).
bool DeviceIsRunning(AudioObjectID id);
// Tells the device's listeners of kAudioDevicePropertyDeviceIsRunning that it
// started or stopped rendering (hal.cpp).
void NotifyDeviceIsRunning(AudioObjectID id);

// Writes what a device renders into its capture (capture.cpp). One process
// at a time writes a device's capture: the one that holds its lock file.
class CaptureWriter {
 public:
  CaptureWriter() = default;
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // False when the capture cannot be opened: the reason goes to *why, or to
  // standard error without why.
  bool Open(const std::string& device, std::string* why = nullptr);
  void Close();
  // Whether what is written still reaches readers: the capture folder is still
  // private and the file at the capture's place is still the one mapped (not
  // removed or replaced). False with the reason otherwise.
  bool Usable(std::string& why) const;
  // Sets the format of what follows; keeps counting when it is unchanged.
  void SetFormat(uint32_t captureCode, uint32_t rate, uint32_t channels);
  // Dropped while another process writes the capture.
  void Write(const uint8_t* data, uint32_t frames);

 private:
  bool TryOwn();
  void ApplyFormat();

  std::string device_;
  dev_t fileDevice_ = 0;  // the mapped file's identity
  ino_t fileInode_ = 0;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  int lockFd_ = -1;
  bool owned_ = false;
  bool warned_ = false;
  uint32_t code_ = 0, rate_ = 0, channels_ = 0;
  uint32_t bytesPerFrame_ = 0;
  uint32_t capacityFrames_ = 0;
};

// Opens (creating when needed) and maps a device's capture file; *identity
// (optional) receives the file's status.
void* MapCaptureFile(const std::string& device, size_t& size, std::string& error, struct stat* identity = nullptr);

}  // namespace coreaudio_standin::detail
