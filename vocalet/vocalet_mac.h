// The virtual microphone on the audio HAL: finds the virtual audio device by
// name, drives a HAL output unit bound to it, keeps the audio handed over in a
// ring buffer that the unit's render callback drains, follows format changes
// of the device and reads its client count.
//
// The microphone runs while its unit is started and the device renders. When
// the device stops rendering, or renders again, on its own (not through a call
// of this class), the running state follows and the events sink is told, on
// the HAL's notification thread.
#pragma once

#include <AudioUnit/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>

#include <memory>
#include <string>

#include "vocalet.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

constexpr uint32_t kRingBuffNumFrames = 4096;
// The virtual device's own property: how many applications read it (decimal text).
constexpr AudioObjectPropertySelector kAudioDevicePropertyInputClientCount = 0x69636E74;  // 'icnt'

struct VocaletMacSpecific;

class VocaletMac : public VocaletBackend {
 public:
  VocaletMac();
  ~VocaletMac() override;

  void SetEvents(VocaletEvents* events) override;
  bool ConnectToMicrophone(const std::string& name, std::string& error) override;
  Vocalet::Format GetMicrophoneSinkFormat() override;
  bool GetMicrophoneRunning(std::string& error) override;
  bool InitMicrophoneInput(Vocalet::Format& format, std::string& error) override;
  int GetMicrophoneNumOfClients(std::string& error) override;
  bool EnqueueFrame(const uint8_t* data, int samples, Vocalet::Format& format, size_t readableBytes,
                    std::string& error) override;
  bool EnqueuePlanes(const Vocalet::Planes& planes, int samples, Vocalet::Format& format,
                     std::string& error) override;

  bool FindDeviceByName(const std::string& name, std::string& error);
  // Stops rendering and forgets the device: listener removed, unit stopped and
  // disposed, ring freed.
  void ResetState();

  static OSStatus AudioCallback(void* reference, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                                UInt32 bus, UInt32 frames, AudioBufferList* data);
  static OSStatus ConfigurationChangedListenerCallback(AudioObjectID object, UInt32 count,
                                                       const AudioObjectPropertyAddress* addresses, void* clientData);
  static OSStatus RunningChangedListenerCallback(AudioObjectID object, UInt32 count,
                                                 const AudioObjectPropertyAddress* addresses, void* clientData);

 private:
  // Removes the device's listeners; once it returns none runs. Without the lock.
  void StopListening();

  std::unique_ptr<VocaletMacSpecific> specific_;
};

namespace Vocalet {

// The input stream description of a format (linear PCM; planar formats are
// non-interleaved, one buffer per channel). False for formats the unit does
// not take (u8, s64 and their planar forms, unknown names).
bool ffmpegToCoreAudio(const Format& format, AudioStreamBasicDescription& out);
// The sample format of a device's stream description; false when none fits.
bool coreAudioToFFmpeg(const AudioStreamBasicDescription& description, AVSampleFormat& out);

std::string getSampleFormatName(AVSampleFormat format);
// The decimal value of a string of digits; -1 for none or anything else.
int CFStringRefToInt(CFStringRef string);

}  // namespace Vocalet
