// The virtual microphone's shared vocabulary: the audio format the addon
// converts to, the events its backend can raise, and the backend interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vocalet {

// An audio format by FFmpeg's sample format name, rate and channel layout mask.
struct Format {
  std::string sample_fmt = "flt";
  int sample_rate = 48000;
  uint64_t channel_layout = 3;  // front left + front right

  bool operator==(const Format& other) const {
    return sample_fmt == other.sample_fmt && sample_rate == other.sample_rate &&
           channel_layout == other.channel_layout;
  }
  bool operator!=(const Format& other) const { return !(*this == other); }
};

// The planes of one block of audio: one for interleaved formats, one per
// channel for planar formats.
constexpr int kMaxPlanes = 8;
struct Planes {
  const uint8_t* data[kMaxPlanes] = {};
  size_t bytes[kMaxPlanes] = {};  // readable bytes from data[i]
  int count = 0;
};

// Number of channels in a channel layout mask.
int ChannelsInLayout(uint64_t layout);

}  // namespace Vocalet

class VocaletEvents {
 public:
  virtual ~VocaletEvents() = default;
  virtual void OnStateChanged(bool running) = 0;
};

// The platform half of the virtual microphone. Every operation runs on the
// JavaScript thread.
class VocaletBackend {
 public:
  virtual ~VocaletBackend() = default;
  virtual void SetEvents(VocaletEvents* events) = 0;
  virtual bool ConnectToMicrophone(const std::string& name, std::string& error) = 0;
  virtual Vocalet::Format GetMicrophoneSinkFormat() = 0;
  virtual bool GetMicrophoneRunning(std::string& error) = 0;
  virtual bool InitMicrophoneInput(Vocalet::Format& format, std::string& error) = 0;
  virtual int GetMicrophoneNumOfClients(std::string& error) = 0;
  // samples frames of interleaved audio in format, readableBytes of them readable at data.
  virtual bool EnqueueFrame(const uint8_t* data, int samples, Vocalet::Format& format, size_t readableBytes,
                            std::string& error) = 0;
  // The same for audio of any format: planar formats hand over one plane per channel.
  virtual bool EnqueuePlanes(const Vocalet::Planes& planes, int samples, Vocalet::Format& format,
                             std::string& error) = 0;
};
