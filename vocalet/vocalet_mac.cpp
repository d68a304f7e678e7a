/*
 * Implements the macOS backend of the virtual microphone. ConnectToMicrophone finds the device by
 * name and creates a HAL output unit bound to it. InitMicrophoneInput must come after it: it sets
 * the unit's input format, installs the render callback and two property listeners, sizes the ring
 * and starts the unit. Frames from EnqueueFrame or EnqueuePlanes are appended to the ring under
 * the lock, and the render callback, which never locks, drains them in order or renders silence.
 * Listeners on the HAL's notification thread follow the device's format and running state, rebuild
 * the unit and the ring together, and report running changes through the events sink.
 */
#include "vocalet_mac.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "mac/CARingBuffer.h"

// State shared by the JavaScript thread, the HAL's notification thread and the render callback;
// its address is the context pointer handed to the callback and to both listeners, so it must
// outlive the unit and the listeners.
struct VocaletMacSpecific {
  AudioComponentInstance unit = nullptr;
  // Zero means no device is connected; InitMicrophoneInput refuses to run while it is zero, and
  // ResetState sets it back.
  AudioObjectID device = 0;
  // One buffer per plane, or a single buffer for interleaved audio; producers append at its end
  // time and the render callback fetches from readPosition.
  CARingBuffer ring;
  int64_t readPosition = 0;  // the render callback's alone while the unit runs

  // Serialises the sink format, the unit's input format and the ring's
  // allocation and writes between the JavaScript thread and the HAL's
  // notification thread. The render callback never takes it.
  std::mutex lock;
  // The format every enqueued frame must equal; a listener may replace it, after which frames in
  // the old format are refused.
  Vocalet::Format sinkFormat;
  // Tells StopUnitLocked whether there is anything to stop and uninitialize, and tells
  // ReconfigureLocked whether to initialize again.
  bool initialized = false;
  bool started = false;              // the unit was started here and not stopped since
  std::atomic<bool> running{false};  // started, and the device renders

  VocaletEvents* events = nullptr;  // set before any listener is added
  bool listening = false;           // JavaScript thread only
};

namespace {

// Both addresses use the global scope and the main element; the same constants are used to add and
// to remove each listener, so removal matches registration.
const AudioObjectPropertyAddress kDeviceChangedAddress = {
    kAudioDevicePropertyDeviceHasChanged, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kDeviceRunningAddress = {
    kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// Whether the device renders (a device that cannot tell does not).
bool DeviceRenders(AudioObjectID device) {
  // A failed query leaves the function returning false, so an unreadable device counts as not
  // rendering.
  UInt32 running = 0;
  UInt32 size = sizeof running;
  return AudioObjectGetPropertyData(device, &kDeviceRunningAddress, 0, nullptr, &size, &running) == noErr &&
         running != 0;
}

// Buffers with no memory attached are skipped, and each buffer is zeroed only up to its own byte
// size.
void FillSilence(AudioBufferList* data) {
  for (UInt32 i = 0; i < data->mNumberBuffers; ++i)
    if (data->mBuffers[i].mData) memset(data->mBuffers[i].mData, 0, data->mBuffers[i].mDataByteSize);
}

// A failed step's text; when the audio hardware itself refused, followed by why.
std::string StepFailure(const char* text, OSStatus status) {
  // Only the hardware-not-running status adds a reason; every other status leaves the step's text
  // as it is.
  std::string failure = text;
  if (status == kAudioHardwareNotRunningError) failure += " The audio hardware is not running.";
  return failure;
}

// Ring layout for a stream description: one channel buffer per buffer of the
// lists the unit renders into.
void AllocateRing(VocaletMacSpecific& s, const AudioStreamBasicDescription& d) {
  // Example: stereo fltp gives 2 buffers of 4 bytes per frame, while stereo s16 gives 1 buffer of
  // 4 bytes per frame; each holds kRingBuffNumFrames frames.
  bool planar = d.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  s.ring.Allocate(planar ? int(d.mChannelsPerFrame) : 1, d.mBytesPerFrame, kRingBuffNumFrames);
  // Both callers stop the unit first, so the render callback, which owns readPosition while
  // running, is not reading it when it is reset here.
  s.readPosition = 0;
}

// With the lock held: stops the unit so that nothing renders until it is started again.
void StopUnitLocked(VocaletMacSpecific& s) {
  // The unit is stopped and uninitialized only when it was initialized; the three flags are
  // cleared in every case, including when there is no unit.
  if (s.unit && s.initialized) {
    AudioOutputUnitStop(s.unit);
    AudioUnitUninitialize(s.unit);
  }
  s.initialized = false;
  s.started = false;
  s.running = false;
}

// With the lock held: moves the sink format, the unit's input format and the
// ring to a new format together, or leaves all three as they are. True when
// the running state changed on the way (a unit that does not start again).
bool ReconfigureLocked(VocaletMacSpecific& s, const Vocalet::Format& next) {
  AudioStreamBasicDescription description;
  // With no unit, or with a format the unit cannot take, nothing is stopped or changed and no
  // state change is reported.
  if (!s.unit || !Vocalet::ffmpegToCoreAudio(next, description)) return false;
  bool wasInitialized = s.initialized, wasStarted = s.started, wasRunning = s.running;
  StopUnitLocked(s);
  // If the unit rejects the new format, the sink format and the ring keep their old values while
  // the unit is still restarted as before.
  if (AudioUnitSetProperty(s.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &description,
                           sizeof description) == noErr) {
    s.sinkFormat = next;
    AllocateRing(s, description);
  }
  // The unit is brought back only as far as it had been: initialized if it was initialized, and
  // started only if it was also started. Example: if a running unit fails to initialize again,
  // running ends false and true is returned.
  if (wasInitialized && AudioUnitInitialize(s.unit) == noErr) {
    s.initialized = true;
    if (wasStarted && AudioOutputUnitStart(s.unit) == noErr) s.started = true;
  }
  s.running = s.started && DeviceRenders(s.device);
  return s.running != wasRunning;
}

}  // namespace

namespace Vocalet {

// Counts the set bits of the layout mask; for example, a layout of 0x3 gives 2 channels.
int ChannelsInLayout(uint64_t layout) { return std::popcount(layout); }

bool ffmpegToCoreAudio(const Format& format, AudioStreamBasicDescription& out) {
  UInt32 flags = 0, bits = 0;
  // Each supported sample format sets the flags and bits per channel. Any other name, including
  // one av_get_sample_fmt does not know, falls to the default and returns false.
  switch (av_get_sample_fmt(format.sample_fmt.c_str())) {
    case AV_SAMPLE_FMT_S16: flags = 12, bits = 16; break;
    case AV_SAMPLE_FMT_S32: flags = 12, bits = 32; break;
    case AV_SAMPLE_FMT_FLT: flags = 9, bits = 32; break;
    case AV_SAMPLE_FMT_DBL: flags = 9, bits = 64; break;
    case AV_SAMPLE_FMT_S16P: flags = 36, bits = 16; break;
    case AV_SAMPLE_FMT_S32P: flags = 36, bits = 32; break;
    case AV_SAMPLE_FMT_FLTP: flags = 33, bits = 32; break;
    case AV_SAMPLE_FMT_DBLP: flags = 33, bits = 64; break;
    default: return false;
  }
  bool planar = flags & kAudioFormatFlagIsNonInterleaved;
  UInt32 channels = UInt32(ChannelsInLayout(format.channel_layout));
  // A planar layout needs one ring buffer per channel, so it is limited to kMaxPlanes channels.
  // Interleaved formats have no such limit here.
  if (planar && channels > UInt32(kMaxPlanes)) return false;
  out = AudioStreamBasicDescription{};
  out.mSampleRate = double(format.sample_rate);
  out.mFormatID = kAudioFormatLinearPCM;
  out.mFormatFlags = flags;
  out.mFramesPerPacket = 1;
  out.mChannelsPerFrame = channels;
  out.mBitsPerChannel = bits;
  // Non-interleaved audio travels one channel per buffer: the sizes are a channel's.
  out.mBytesPerFrame = (planar ? 1 : channels) * bits / 8;
  // With one frame per packet, the packet size equals the frame size; for example, interleaved
  // stereo s16 is 2 * 16 / 8 = 4 bytes.
  out.mBytesPerPacket = out.mBytesPerFrame;
  return true;
}

bool coreAudioToFFmpeg(const AudioStreamBasicDescription& d, AVSampleFormat& out) {
  bool planar = d.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  if (d.mFormatFlags & kAudioFormatFlagIsFloat) {
    // The comma expression assigns out first and then returns true.
    if (d.mBitsPerChannel == 32) return out = planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT, true;
    if (d.mBitsPerChannel == 64) return out = planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL, true;
    return false;
  }
  if (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
    if (d.mBitsPerChannel == 16) return out = planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16, true;
    if (d.mBitsPerChannel == 24) return out = AV_SAMPLE_FMT_S32, true;
    if (d.mBitsPerChannel == 32) return out = planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32, true;
  }
  // Flags that name neither float nor signed integer, and any unlisted width, give false, so the
  // caller leaves the sink format alone.
  return false;
}

std::string getSampleFormatName(AVSampleFormat format) {
  const char* name = av_get_sample_fmt_name(format);
  // av_get_sample_fmt_name returns null for an unknown value, so a fixed message is returned in
  // that case.
  return name ? name : "Unsupported or invalid sample format";
}

int CFStringRefToInt(CFStringRef string) {
  // A string too long for 32 bytes fails to convert and gives -1.
  char text[32];
  if (!string || !CFStringGetCString(string, text, sizeof text, kCFStringEncodingUTF8)) return -1;
  size_t length = strlen(text);
  // At most 9 digits keeps the value below 10^9, so it cannot overflow an int. Example: "42" gives
  // 4 * 10 + 2 = 42, while "", "4a" or "-1" give -1.
  if (length == 0 || length > 9) return -1;
  int value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace Vocalet

VocaletMac::VocaletMac() : specific_(std::make_unique<VocaletMacSpecific>()) {}

// Destruction goes through ResetState, so the listeners are removed and the unit is disposed
// before the shared state is freed.
VocaletMac::~VocaletMac() { ResetState(); }

void VocaletMac::SetEvents(VocaletEvents* events) { specific_->events = events; }

void VocaletMac::StopListening() {
  VocaletMacSpecific& s = *specific_;
  if (!s.listening) return;
  // The device and the callback/context pairs match those used in InitMicrophoneInput, which the
  // removal needs in order to find each listener.
  AudioObjectRemovePropertyListener(s.device, &kDeviceChangedAddress, ConfigurationChangedListenerCallback, &s);
  AudioObjectRemovePropertyListener(s.device, &kDeviceRunningAddress, RunningChangedListenerCallback, &s);
  s.listening = false;
}

void VocaletMac::ResetState() {
  VocaletMacSpecific& s = *specific_;
  // The listeners go first, without the lock: a notification in progress may be waiting for it.
  StopListening();
  std::lock_guard<std::mutex> lock(s.lock);
  // The unit is disposed under the lock, so a reconfiguration holding the lock cannot be using it;
  // the ring is freed only after the unit is gone, so the render callback no longer reads it.
  if (s.unit) {
    AudioOutputUnitStop(s.unit);
    AudioComponentInstanceDispose(s.unit);
    s.unit = nullptr;
  }
  s.initialized = false;
  s.started = false;
  s.running = false;
  s.device = 0;
  s.ring.Deallocate();
  s.readPosition = 0;
}

bool VocaletMac::FindDeviceByName(const std::string& name, std::string& error) {
  AudioObjectPropertyAddress devicesAddress = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // The list is read in two steps, size and then data. The vector is cut down afterwards to the
  // size actually returned, in case the device list shrank between the two calls.
  OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size);
  if (status != noErr) {
    error = StepFailure("Failed to get devices size.", status);
    return false;
  }
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
  status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size, devices.data());
  if (status != noErr) {
    error = StepFailure("Failed to get device list.", status);
    return false;
  }
  devices.resize(size / sizeof(AudioObjectID));
  AudioObjectPropertyAddress nameAddress = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
  for (AudioObjectID device : devices) {
    CFStringRef deviceName = nullptr;
    UInt32 nameSize = sizeof deviceName;
    // A device whose name cannot be read is skipped rather than ending the search.
    if (AudioObjectGetPropertyData(device, &nameAddress, 0, nullptr, &nameSize, &deviceName) != noErr || !deviceName)
      continue;
    char text[256];
    // Names of 256 bytes or more fail to convert and never match. The name string is released
    // whether or not the conversion worked.
    bool converted = CFStringGetCString(deviceName, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(deviceName);
    // The comparison is exact and the first matching device wins.
    if (converted && name == text) {
      specific_->device = device;
      return true;
    }
  }
  error = "Device with name " + name + " not found.";
  return false;
}

bool VocaletMac::ConnectToMicrophone(const std::string& name, std::string& error) {
  // Reconnecting first drops the previous listeners, unit and ring, so at most one unit exists per
  // instance.
  ResetState();
  if (!FindDeviceByName(name, error)) return false;
  VocaletMacSpecific& s = *specific_;
  AudioComponentDescription description = {kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                           kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &description);
  if (!component) {
    error = "Failed to find HAL Output Audio Unit.";
    return false;
  }
  // Like every other change to the unit, it is created under the lock.
  std::lock_guard<std::mutex> lock(s.lock);
  if (AudioComponentInstanceNew(component, &s.unit) != noErr) {
    s.unit = nullptr;
    error = "Failed to create Audio Unit instance.";
    return false;
  }
  if (AudioUnitSetProperty(s.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &s.device,
                           sizeof s.device) != noErr) {
    error = "Failed to set audio device.";
    return false;
  }
  return true;
}

Vocalet::Format VocaletMac::GetMicrophoneSinkFormat() {
  std::lock_guard<std::mutex> lock(specific_->lock);
  return specific_->sinkFormat;
}

// Reads the atomic flag without the lock, and never sets error.
bool VocaletMac::GetMicrophoneRunning(std::string&) { return specific_->running; }

bool VocaletMac::InitMicrophoneInput(Vocalet::Format& format, std::string& error) {
  VocaletMacSpecific& s = *specific_;
  if (s.device == 0) {
    error = "Audio unit not initialized try calling connectToMicrophone first.";
    return false;
  }
  // Validation happens before anything is stopped, so a rejected format leaves audio that is
  // already running untouched.
  AVSampleFormat sampleFormat = av_get_sample_fmt(format.sample_fmt.c_str());
  if (sampleFormat == AV_SAMPLE_FMT_NONE) {
    error = "Unsupported format provided format: " + Vocalet::getSampleFormatName(sampleFormat);
    return false;
  }
  AudioStreamBasicDescription description;
  if (!Vocalet::ffmpegToCoreAudio(format, description)) {
    error = "Unable to map the format to core audio format: " + Vocalet::getSampleFormatName(sampleFormat);
    if (av_sample_fmt_is_planar(sampleFormat) && Vocalet::ChannelsInLayout(format.channel_layout) > Vocalet::kMaxPlanes)
      error += " (planar formats carry at most 8 channels)";
    return false;
  }

  // A second call while audio runs: nothing is rebuilt before the listeners
  // are gone and the unit has stopped.
  StopListening();
  std::lock_guard<std::mutex> lock(s.lock);
  StopUnitLocked(s);

  // The sink format is recorded only after the unit accepts the stream format, so frames are
  // checked against a format the unit really takes.
  if (AudioUnitSetProperty(s.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &description,
                           sizeof description) != noErr) {
    error = "Failed to set format.";
    return false;
  }
  s.sinkFormat = format;
  AURenderCallbackStruct callback = {AudioCallback, &s};
  if (AudioUnitSetProperty(s.unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                           sizeof callback) != noErr) {
    error = "Failed to set render callback.";
    return false;
  }
  if (AudioObjectAddPropertyListener(s.device, &kDeviceChangedAddress, ConfigurationChangedListenerCallback, &s) !=
      noErr) {
    error = "Failed to register ConfigurationChangedListenerCallback.";
    return false;
  }
  // Marked right after the first listener is added, so a later StopListening or ResetState removes
  // it even if the second registration fails.
  s.listening = true;
  if (AudioObjectAddPropertyListener(s.device, &kDeviceRunningAddress, RunningChangedListenerCallback, &s) != noErr) {
    error = "Failed to register RunningChangedListenerCallback.";
    return false;
  }
  // The ring is sized before the unit is initialized and started, so the render callback never
  // runs against a ring of the old layout.
  AllocateRing(s, description);
  OSStatus status = AudioUnitInitialize(s.unit);
  if (status != noErr) {
    error = StepFailure("Failed to initialize Audio Unit.", status);
    return false;
  }
  s.initialized = true;
  status = AudioOutputUnitStart(s.unit);
  if (status != noErr) {
    error = StepFailure("Failed to start Audio Unit.", status);
    return false;
  }
  s.started = true;
  // Another microphone's unit may have started the device already, and it may not render now.
  s.running = DeviceRenders(s.device);
  return true;
}

int VocaletMac::GetMicrophoneNumOfClients(std::string& error) {
  AudioObjectPropertyAddress address = {kAudioDevicePropertyInputClientCount, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  // The client count is the virtual device's own property; other devices lack it, and only in that
  // case is error set.
  if (!AudioObjectHasProperty(specific_->device, &address)) {
    error = "The device does not support the input client count property.";
    return -1;
  }
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  // The value arrives as a CFString of decimal text; a failed read returns -1 without setting
  // error.
  if (AudioObjectGetPropertyData(specific_->device, &address, 0, nullptr, &size, &value) != noErr || !value) return -1;
  int count = Vocalet::CFStringRefToInt(value);
  CFRelease(value);
  return count;
}

bool VocaletMac::EnqueueFrame(const uint8_t* data, int samples, Vocalet::Format& format, size_t readableBytes,
                              std::string& error) {
  Vocalet::Planes planes;
  // An interleaved buffer becomes a single plane that carries every channel; readableBytes bounds
  // what the ring may read from it.
  planes.data[0] = data;
  planes.bytes[0] = readableBytes;
  planes.count = 1;
  return EnqueuePlanes(planes, samples, format, error);
}

bool VocaletMac::EnqueuePlanes(const Vocalet::Planes& planes, int samples, Vocalet::Format& format,
                               std::string& error) {
  VocaletMacSpecific& s = *specific_;
  if (samples < 0 || planes.count < 1 || planes.count > Vocalet::kMaxPlanes) {
    error = "Failed to store the frame.";
    return false;
  }
  std::lock_guard<std::mutex> lock(s.lock);
  // Compared under the lock, so a frame made for a format that a listener has just replaced is
  // dropped rather than stored in the new layout.
  if (format != s.sinkFormat) {
    error = "The virtual microphone format changed; the frame was dropped.";
    return false;
  }
  if (s.ring.ChannelCount() != 0 && s.ring.ChannelCount() != planes.count) {
    error = "The frame's planes do not match the virtual microphone format.";
    return false;
  }
  int channels = Vocalet::ChannelsInLayout(format.channel_layout);
  AudioBufferListN<Vocalet::kMaxPlanes> list;
  list.mNumberBuffers = UInt32(planes.count);
  for (int i = 0; i < planes.count; ++i) {
    // A single plane holds all channels of the layout, while each planar buffer holds one.
    list.mBuffers[i].mNumberChannels = UInt32(planes.count == 1 ? channels : 1);
    // The byte count is clamped so it fits the 32-bit field of the buffer list.
    list.mBuffers[i].mDataByteSize = UInt32(std::min<size_t>(planes.bytes[i], UINT32_MAX));
    list.mBuffers[i].mData = const_cast<uint8_t*>(planes.data[i]);
  }
  int64_t startTime, endTime;
  if (s.ring.GetTimeBounds(startTime, endTime) != kCARingBufferError_OK) {
    error = "Failed to get buffer bounds.";
    return false;
  }
  // Storing at the current end time appends right after the last stored frame, so successive
  // frames form one continuous timeline for the render callback.
  if (s.ring.Store(list.list(), UInt32(samples), endTime) != kCARingBufferError_OK) {
    error = "Failed to store the frame.";
    return false;
  }
  return true;
}

OSStatus VocaletMac::AudioCallback(void* reference, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                                   UInt32 frames, AudioBufferList* data) {
  // Runs on the render thread without the lock; it touches only the ring and readPosition, and it
  // always returns noErr so rendering goes on.
  VocaletMacSpecific& s = *static_cast<VocaletMacSpecific*>(reference);
  int64_t startTime, endTime;
  // Too little audio: render silence and keep the position, so nothing is skipped.
  if (s.ring.GetTimeBounds(startTime, endTime) != kCARingBufferError_OK || startTime == endTime ||
      endTime < s.readPosition + frames) {
    FillSilence(data);
    return noErr;
  }
  // If the ring no longer holds frames this old, reading jumps forward to the oldest one kept.
  // Example: bounds [1000, 5096), readPosition 200 and 512 frames: readPosition becomes 1000,
  // frames 1000 to 1512 are fetched, and readPosition ends at 1512.
  s.readPosition = std::max(s.readPosition, startTime);
  // Checked again after the jump, since the new position may leave fewer than frames samples
  // before the end.
  if (endTime < s.readPosition + frames) {
    FillSilence(data);
    return noErr;
  }
  // The position advances only on a successful fetch; on failure the same frames are tried again
  // on the next render.
  if (s.ring.Fetch(data, frames, s.readPosition) == kCARingBufferError_OK) s.readPosition += frames;
  else FillSilence(data);
  return noErr;
}

OSStatus VocaletMac::ConfigurationChangedListenerCallback(AudioObjectID object, UInt32,
                                                          const AudioObjectPropertyAddress*, void* clientData) {
  VocaletMacSpecific& s = *static_cast<VocaletMacSpecific*>(clientData);
  AudioStreamBasicDescription description{};
  UInt32 size = sizeof description;
  AudioObjectPropertyAddress address = {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &description);
  if (status != noErr) {
    printf("Failed to get new audio format: %d\n", int(status));
    fflush(stdout);
    return 0;
  }
  AVSampleFormat sampleFormat;
  // Only the sample format and the rate come from the device; the channel layout of the current
  // sink format is kept.
  if (!Vocalet::coreAudioToFFmpeg(description, sampleFormat)) return 0;
  bool changed = false, running = false;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    Vocalet::Format next = s.sinkFormat;
    next.sample_fmt = Vocalet::getSampleFormatName(sampleFormat);
    next.sample_rate = int(description.mSampleRate);
    // Nothing is rebuilt when the device's format already equals the sink format, so repeated
    // notifications with no real change are ignored.
    if (next != s.sinkFormat) changed = ReconfigureLocked(s, next);
    running = s.running;
  }
  // The events sink is told outside the lock, and only when the running state actually changed.
  if (changed && s.events) s.events->OnStateChanged(running);
  return 0;
}

// The device started or stopped rendering: so does the microphone, when its unit is started.
OSStatus VocaletMac::RunningChangedListenerCallback(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*,
                                                    void* clientData) {
  VocaletMacSpecific& s = *static_cast<VocaletMacSpecific*>(clientData);
  bool changed, running;
  {
    // Read under the lock: a notification left from before may arrive while
    // InitMicrophoneInput starts the unit, and must see the device as it is after.
    std::lock_guard<std::mutex> lock(s.lock);
    running = s.started && DeviceRenders(object);
    changed = running != s.running;
    s.running = running;
  }
  // Told only on a change, so repeated notifications with the same state do not fire again; the
  // call is made after the lock is released.
  if (changed && s.events) s.events->OnStateChanged(running);
  return 0;
}
