// What the audio stand-in offers beyond the platform calls: the description
// file of its devices, stepping of devices that run on a stepped clock, a look
// at the units bound to a device, client registration, and reading back what a
// device rendered.
//
// The devices file, <runtime>/coreaudio/devices.conf, describes one device per
// section; without the file the HAL has one device, "NordquillMic" as below:
//
//   [NordquillMic]
//   format = s16        # s16 s24 s32 flt dbl, or planar s16p s24p s32p fltp dblp
//   rate = 48000        # frames per second
//   channels = 2
//   clients = 0         # the device's input client count ('icnt'); leave the key
//                       # out for a device without that property
//   period = 480        # frames per render cycle (default: rate / 100)
//   clock = realtime    # realtime, or stepped: cycles run only when asked for
//
// Every process that reads a device (micrecorder, tests) raises its client
// count while it holds a ClientRegistration. Everything a started output unit
// renders to a device is kept in the device's capture, a ring in shared memory
// (<runtime>/coreaudio/capture/<device>.pcm) that CaptureReader reads back from
// any process.
//
// The HAL keeps all of this in <runtime>/coreaudio. While that folder (or a
// device's capture there) cannot be used, being another user's, open to other
// users' writes or a link, the audio hardware does not run for this user: the
// device list answers kAudioHardwareNotRunningError, an output unit of the
// device does not start (the same status), and the reason goes to standard error.
// A device that renders and finds its capture so (or removed or replaced) stops
// rendering until a capture can be opened again; kAudioDevicePropertyDeviceIsRunning
// tells, and its listeners are told of each change.
#pragma once

#include <AudioUnit/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace coreaudio_standin {

// The device's custom property: its input client count as decimal text (a CFStringRef).
constexpr AudioObjectPropertySelector kDevicePropertyInputClientCount = 0x69636E74;  // 'icnt'

struct DeviceDescription {
  std::string name;
  std::string format = "s16";
  uint32_t rate = 48000;
  uint32_t channels = 2;
  bool hasClientCount = true;
  std::string clients = "0";  // text of the client count property (before registrations are added)
  uint32_t period = 0;        // 0: rate / 100
  bool stepped = false;

  uint32_t Period() const { return period ? period : (rate / 100 ? rate / 100 : 1); }
};

// <runtime>/coreaudio/devices.conf
std::string DevicesFilePath();
// The devices when there is no devices file: "NordquillMic", s16, 48 kHz, stereo, no clients.
std::vector<DeviceDescription> DefaultDevices();

// Parses a devices file. Sections with an invalid setting are left out and
// reported in warnings (one line each).
std::vector<DeviceDescription> ParseDevices(const std::string& text, std::vector<std::string>* warnings = nullptr);
std::string FormatDevices(const std::vector<DeviceDescription>& devices);
// Replaces the devices file in one step (write to a temporary file, rename).
bool WriteDevicesFile(const std::vector<DeviceDescription>& devices, std::string& error);

// The stream description a device of this format reports ('sfmt'); false for an unknown format.
bool DeviceStreamDescription(const DeviceDescription& device, AudioStreamBasicDescription& out);

// Runs `cycles` render cycles of every started output unit bound to the device
// whose clock is stepped, and waits until they are done. False when no such
// unit runs or the cycles did not complete within the timeout (the unit stopped).
bool StepDevice(const std::string& device, uint32_t cycles,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The input stream format of the unit most recently bound to the device.
bool GetUnitInputFormat(const std::string& device, AudioStreamBasicDescription& out);
// The render callback of that unit (for measuring it).
bool GetUnitRenderCallback(const std::string& device, AURenderCallbackStruct& out);
// Whether that unit is started.
bool IsUnitRunning(const std::string& device);
// Number of property listeners registered on the device in this process.
int CountPropertyListeners(const std::string& device);

// Raises the device's input client count while registered. Works across
// processes; a crashed client stops counting on its own.
class ClientRegistration {
 public:
  ClientRegistration() = default;
  ~ClientRegistration();
  ClientRegistration(const ClientRegistration&) = delete;
  ClientRegistration& operator=(const ClientRegistration&) = delete;

  bool Register(const std::string& device, std::string& error);
  void Unregister();

 private:
  int fd_ = -1;
  std::string path_;
};

// Number of live registrations of the device.
int CountRegisteredClients(const std::string& device);

// Format of the audio in a device's capture: always interleaved.
struct CaptureFormat {
  std::string sampleFormat;  // s16 s24 s32 flt dbl
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bytesPerFrame = 0;
};

// Reads what a device rendered, from any process. Starts at the end of what
// was rendered before Open (or at the start of a format set after Open).
class CaptureReader {
 public:
  enum class Status { Ok, NoFormatYet, FormatChanged };

  CaptureReader() = default;
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  bool Open(const std::string& device, std::string& error);
  // Appends up to maxFrames new frames to out. lost grows by the frames that
  // were overwritten before they could be read.
  Status Read(std::vector<uint8_t>& out, size_t maxFrames, size_t& frames, uint64_t& lost);
  // After FormatChanged: take the new format and read it from its start.
  void Restart();
  const CaptureFormat& Format() const { return format_; }
  // Frames rendered so far in the current format, and the steady-clock time
  // (ns) of the last render cycle that wrote them.
  uint64_t WrittenFrames() const;
  int64_t LastWriteNs() const;

 private:
  bool AdoptFormat(bool fromStart);

  void* map_ = nullptr;
  size_t mapSize_ = 0;
  uint32_t seq_ = 0;
  bool haveFormat_ = false;
  bool startAtEnd_ = true;
  uint64_t position_ = 0;
  uint64_t capacity_ = 0;  // frames the data area holds in the adopted format
  CaptureFormat format_;
};

}  // namespace coreaudio_standin
