// The HAL output unit and the devices it renders to.
//
// A unit is bound to one device and told the format of the audio it is given.
// While started it belongs to its device's engine: one render thread per
// device (in this process) that runs a cycle per device period at absolute
// deadlines, or cycle by cycle on request when the device's clock is stepped.
// Each cycle pulls every started unit through its render callback, converts
// what it gives to the device's rate and channels (libswresample), mixes the
// units and writes the mix, in the device's format, to the device's capture.
//
// A device renders only while its capture reaches readers. The engine checks it
// every 100 ms (every cycle on a stepped clock): once the capture folder is
// refused or the capture file removed or replaced, the device stops rendering
// (its units are not pulled) and the listeners of its running state are told;
// it renders again, and they are told again, once a capture can be opened. A runtime
// folder that was removed is not made again by these checks.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "internal.h"
#include "platform_paths.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

using namespace coreaudio_standin;
using namespace coreaudio_standin::detail;

namespace {

using Clock = std::chrono::steady_clock;

bool InputSampleFormat(const AudioStreamBasicDescription& f, AVSampleFormat& out) {
  bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
    if (f.mBitsPerChannel == 32) out = planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    else if (f.mBitsPerChannel == 64) out = planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    else return false;
    return true;
  }
  if (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
    if (f.mBitsPerChannel == 16) out = planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    else if (f.mBitsPerChannel == 32) out = planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    else return false;
    return true;
  }
  return false;
}

OSStatus CheckInputFormat(const AudioStreamBasicDescription& f) {
  AVSampleFormat fmt;
  if (f.mFormatID != kAudioFormatLinearPCM || (f.mFormatFlags & kAudioFormatFlagIsBigEndian) ||
      !InputSampleFormat(f, fmt))
    return kAudioUnitErr_FormatNotSupported;
  if (f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > 64 || !(f.mSampleRate >= 1000 && f.mSampleRate <= 1e6) ||
      f.mFramesPerPacket != 1)
    return kAudioUnitErr_FormatNotSupported;
  bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  UInt32 bytesPerFrame = f.mBitsPerChannel / 8 * (planar ? 1 : f.mChannelsPerFrame);
  if (f.mBytesPerFrame != bytesPerFrame || f.mBytesPerPacket != bytesPerFrame) return kAudioUnitErr_FormatNotSupported;
  return noErr;
}

// One started unit as its device's engine sees it: pulls the unit's audio and
// brings it to the device's rate and channels as doubles, ready to be mixed.
class UnitRenderer {
 public:
  ~UnitRenderer() {
    if (swr_) swr_free(&swr_);
  }

  void SetInput(const AudioStreamBasicDescription& input, AURenderCallbackStruct callback) {
    callback_ = callback;
    InputSampleFormat(input, inFormat_);
    inPlanar_ = input.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    inChannels_ = input.mChannelsPerFrame;
    inRate_ = uint32_t(input.mSampleRate);
    inBytesPerFrame_ = input.mBytesPerFrame;
  }

  // For a device of this rate, channel count and period; false when no converter can be made.
  bool Configure(const DeviceDescription& device) {
    if (swr_) swr_free(&swr_);
    AVChannelLayout inLayout{}, outLayout{};
    av_channel_layout_default(&inLayout, int(inChannels_));
    av_channel_layout_default(&outLayout, int(device.channels));
    int r = swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_DBL, int(device.rate), &inLayout, inFormat_,
                                int(inRate_), 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (r < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      return false;
    }
    deviceRate_ = device.rate;
    deviceChannels_ = device.channels;
    period_ = device.Period();
    pulls_ = 0;
    maxInFrames_ = uint32_t((uint64_t(period_) * inRate_ + deviceRate_ - 1) / deviceRate_) + 1;
    maxOutFrames_ = uint32_t(uint64_t(maxInFrames_) * deviceRate_ / inRate_) + 256;
    uint32_t buffers = inPlanar_ ? inChannels_ : 1;
    inBuffers_.assign(buffers, std::vector<uint8_t>(size_t(maxInFrames_) * inBytesPerFrame_));
    listStorage_.assign(sizeof(AudioBufferList) + buffers * sizeof(AudioBuffer), 0);
    fifo_.assign(size_t(period_ + maxOutFrames_) * 2 * deviceChannels_, 0.0);
    fifoFrames_ = 0;
    return true;
  }

  // Adds the next `frames` device frames of this unit into mix, pulling the
  // callback as often as the converter needs.
  void MixInto(double* mix, uint32_t frames) {
    if (!swr_) return;
    for (int pulls = 0; fifoFrames_ < frames && pulls < 16; ++pulls) Pull();
    uint32_t take = uint32_t(std::min<size_t>(fifoFrames_, frames));
    size_t samples = size_t(take) * deviceChannels_;
    for (size_t i = 0; i < samples; ++i) mix[i] += fifo_[i];
    memmove(fifo_.data(), fifo_.data() + samples, (fifoFrames_ - take) * deviceChannels_ * sizeof(double));
    fifoFrames_ -= take;
  }

 private:
  void Pull() {
    // n pulls always take n * period * inRate / deviceRate input frames (rounded down) in all.
    auto due = [&](uint64_t k) { return uint64_t((unsigned __int128)k * period_ * inRate_ / deviceRate_); };
    uint32_t frames = uint32_t(due(pulls_ + 1) - due(pulls_));
    ++pulls_;
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(listStorage_.data());
    uint32_t buffers = uint32_t(inBuffers_.size());
    list->mNumberBuffers = buffers;
    for (uint32_t i = 0; i < buffers; ++i) {
      list->mBuffers[i].mNumberChannels = inPlanar_ ? 1 : inChannels_;
      list->mBuffers[i].mDataByteSize = frames * inBytesPerFrame_;
      list->mBuffers[i].mData = inBuffers_[i].data();
    }
    if (callback_.inputProc) {
      AudioUnitRenderActionFlags flags = 0;
      AudioTimeStamp ts{};
      ts.mSampleTime = double(sampleTime_);
      ts.mHostTime = uint64_t(Clock::now().time_since_epoch().count());
      ts.mRateScalar = 1.0;
      ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
      callback_.inputProc(callback_.inputProcRefCon, &flags, &ts, 0, frames, list);
    } else {
      for (auto& b : inBuffers_) memset(b.data(), 0, b.size());
    }
    sampleTime_ += frames;
    const uint8_t* in[64];
    for (uint32_t i = 0; i < buffers; ++i) in[i] = inBuffers_[i].data();
    size_t room = fifo_.size() / deviceChannels_ - fifoFrames_;
    uint8_t* out = reinterpret_cast<uint8_t*>(fifo_.data() + fifoFrames_ * deviceChannels_);
    int produced = swr_convert(swr_, &out, int(std::min<size_t>(room, maxOutFrames_)), in, int(frames));
    if (produced > 0) fifoFrames_ += size_t(produced);
  }

  AURenderCallbackStruct callback_{};
  AVSampleFormat inFormat_ = AV_SAMPLE_FMT_NONE;
  bool inPlanar_ = false;
  uint32_t inChannels_ = 0, inRate_ = 0, inBytesPerFrame_ = 0;
  uint32_t deviceRate_ = 0, deviceChannels_ = 0, period_ = 0;
  SwrContext* swr_ = nullptr;
  uint32_t maxInFrames_ = 0, maxOutFrames_ = 0;
  std::vector<std::vector<uint8_t>> inBuffers_;
  std::vector<uint8_t> listStorage_;
  std::vector<double> fifo_;
  size_t fifoFrames_ = 0;
  uint64_t pulls_ = 0;
  uint64_t sampleTime_ = 0;
};

// One device's render thread, with the units it mixes.
class DeviceEngine {
 public:
  explicit DeviceEngine(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

  OSStatus Add(UnitRenderer* unit) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    std::lock_guard<std::mutex> lock(mixMutex_);
    if (!running_) {
      if (!DescribeDevice(state_->id, device_, true)) return kAudioUnitErr_NoConnection;
      generation_ = state_->generation.load();
      if (!ConfigureDevice()) return kAudioUnitErr_FormatNotSupported;
      // What the device renders goes to its capture; a device that cannot keep
      // it (its folder or files refused) does not run for this process.
      if (!capture_.Open(state_->name)) return kAudioHardwareNotRunningError;
      capture_.SetFormat(spec_->captureCode, device_.rate, device_.channels);
      nextCheck_ = Clock::now() + kCaptureCheckInterval;
      stopReason_.clear();
    }
    if (!unit->Configure(device_)) return kAudioUnitErr_FormatNotSupported;
    units_.push_back(unit);
    if (!running_) {
      {
        std::lock_guard<std::mutex> c(controlMutex_);
        stop_ = false;
        stepped_ = device_.stepped;
        ++run_;
        stepsRequested_ = stepsDone_;
      }
      running_ = true;
      thread_ = std::thread([this] { Loop(); });
      SetRendering(true);
    }
    return noErr;
  }

  bool Rendering() const { return rendering_.load(); }

  // Synchronous: the unit is not pulled once this returns.
  OSStatus Remove(UnitRenderer* unit) {
    if (std::this_thread::get_id() == renderThread_.load()) return kAudioUnitErr_CannotDoInCurrentContext;
    std::lock_guard<std::mutex> life(lifeMutex_);
    bool last;
    {
      std::lock_guard<std::mutex> lock(mixMutex_);  // waits for a cycle in progress
      units_.erase(std::remove(units_.begin(), units_.end(), unit), units_.end());
      last = units_.empty();
    }
    if (last && running_) {
      {
        std::lock_guard<std::mutex> c(controlMutex_);
        stop_ = true;
        ++run_;
      }
      cv_.notify_all();
      thread_.join();
      running_ = false;
      capture_.Close();
      SetRendering(false);
    }
    return noErr;
  }

  bool Step(uint32_t cycles, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(controlMutex_);
    if (!stepped_ || stop_ || run_ == 0) return false;
    uint64_t run = run_;
    uint64_t target = (stepsRequested_ += cycles);
    cv_.notify_all();
    return cv_.wait_until(lock, deadline, [&] { return stepsDone_ >= target || run_ != run; }) && run_ == run;
  }

 private:
  static constexpr std::chrono::milliseconds kCaptureCheckInterval{100};

  void SetRendering(bool rendering) {
    if (rendering_.exchange(rendering) != rendering) NotifyDeviceIsRunning(state_->id);
  }

  // With the mix lock held, before a cycle: whether the device renders it. See the top of the file.
  bool KeepCapture() {
    Clock::time_point now = Clock::now();
    if (!stepped_ && now < nextCheck_) return rendering_.load();
    nextCheck_ = now + kCaptureCheckInterval;
    std::string why;
    // A runtime folder that was removed (its owner cleaned up) is not made again from
    // here: the device stops until the folder is back. Only a start makes it.
    const std::string runtime = platform::RuntimeDir();
    struct stat st {};
    const bool runtimeThere = lstat(runtime.c_str(), &st) == 0;
    if (!runtimeThere) why = "the runtime folder " + runtime + " is gone";
    if (rendering_.load()) {
      if (runtimeThere && capture_.Usable(why)) return true;
      capture_.Close();
      fprintf(stderr, "coreaudio stand-in: %s stops rendering: %s\n", state_->name.c_str(), why.c_str());
      stopReason_ = why;
      SetRendering(false);
      return false;
    }
    if (!runtimeThere || !capture_.Open(state_->name, &why)) {
      if (why != stopReason_)
        fprintf(stderr, "coreaudio stand-in: %s does not run: %s\n", state_->name.c_str(), why.c_str());
      stopReason_ = why;
      return false;
    }
    capture_.SetFormat(spec_->captureCode, device_.rate, device_.channels);
    stopReason_.clear();
    SetRendering(true);
    return true;
  }

  bool ConfigureDevice() {
    spec_ = FindSampleKind(device_.format);
    if (!spec_) return false;
    uint32_t period = device_.Period();
    mix_.assign(size_t(period) * device_.channels, 0.0);
    out_.assign(size_t(period) * device_.channels * 8, 0);
    return true;
  }

  // Follows a changed device description; true when the device's pace changed.
  bool FollowDevice() {
    uint64_t g = state_->generation.load(std::memory_order_acquire);
    if (g == generation_) return false;
    generation_ = g;
    DeviceDescription next;
    if (!DescribeDevice(state_->id, next, false) || !FindSampleKind(next.format)) return false;
    bool pace = next.rate != device_.rate || next.Period() != device_.Period();
    device_ = next;
    ConfigureDevice();
    for (UnitRenderer* u : units_) u->Configure(device_);
    // A closed capture takes the format when it is opened again.
    if (rendering_.load()) capture_.SetFormat(spec_->captureCode, device_.rate, device_.channels);
    return pace;
  }

  void Cycle() {
    std::lock_guard<std::mutex> lock(mixMutex_);
    bool pace = FollowDevice();
    lastPaceChange_ = pace;
    if (!KeepCapture()) return;
    uint32_t frames = device_.Period();
    std::fill(mix_.begin(), mix_.end(), 0.0);
    for (UnitRenderer* u : units_) u->MixInto(mix_.data(), frames);
    size_t samples = size_t(frames) * device_.channels;
    uint8_t* out = out_.data();
    switch (spec_->captureCode) {
      case 1:
        for (size_t i = 0; i < samples; ++i) {
          int16_t v = int16_t(std::clamp<long>(std::lrint(mix_[i] * 32768.0), -32768, 32767));
          memcpy(out + 2 * i, &v, 2);
        }
        break;
      case 2:
        for (size_t i = 0; i < samples; ++i) {
          int32_t v = int32_t(std::clamp<long>(std::lrint(mix_[i] * 8388608.0), -8388608, 8388607));
          uint8_t b[4];
          memcpy(b, &v, 4);
          memcpy(out + 3 * i, b, 3);
        }
        break;
      case 3:
        for (size_t i = 0; i < samples; ++i) {
          int32_t v = int32_t(std::clamp<long long>(std::llrint(mix_[i] * 2147483648.0), INT32_MIN, INT32_MAX));
          memcpy(out + 4 * i, &v, 4);
        }
        break;
      case 4:
        for (size_t i = 0; i < samples; ++i) {
          float v = float(mix_[i]);
          memcpy(out + 4 * i, &v, 4);
        }
        break;
      default: memcpy(out, mix_.data(), samples * 8); break;
    }
    capture_.Write(out, frames);
  }

  void Loop() {
    renderThread_ = std::this_thread::get_id();
    if (stepped_) {
      std::unique_lock<std::mutex> lock(controlMutex_);
      for (;;) {
        cv_.wait(lock, [&] { return stop_ || stepsDone_ < stepsRequested_; });
        if (stop_) break;
        lock.unlock();
        Cycle();
        lock.lock();
        ++stepsDone_;
        cv_.notify_all();
      }
    } else {
      Clock::time_point start = Clock::now();
      uint64_t cycles = 0;
      for (;;) {
        // Absolute deadline of the next cycle, from the whole number of frames since start.
        auto due = start + std::chrono::nanoseconds(int64_t((unsigned __int128)(cycles + 1) * device_.Period() *
                                                            1000000000u / device_.rate));
        {
          std::unique_lock<std::mutex> lock(controlMutex_);
          if (cv_.wait_until(lock, due, [&] { return stop_; })) break;
        }
        Cycle();
        ++cycles;
        if (lastPaceChange_ || Clock::now() - due > std::chrono::milliseconds(500)) {
          start = Clock::now();  // a new pace, or a stall: start over rather than rush
          cycles = 0;
        }
      }
    }
    renderThread_ = std::thread::id();
  }

  std::shared_ptr<DeviceState> state_;
  std::mutex lifeMutex_;  // serialises Add and Remove
  bool running_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> renderThread_{};
  std::atomic<bool> rendering_{false};  // started, and its capture reaches readers

  std::mutex controlMutex_;  // stop and stepping
  std::condition_variable cv_;
  bool stop_ = false;
  bool stepped_ = false;
  uint64_t run_ = 0;
  uint64_t stepsRequested_ = 0;
  uint64_t stepsDone_ = 0;

  std::mutex mixMutex_;  // held for each cycle: the units and the device settings below
  std::vector<UnitRenderer*> units_;
  DeviceDescription device_;
  const SampleKind* spec_ = nullptr;
  uint64_t generation_ = 0;
  bool lastPaceChange_ = false;
  std::vector<double> mix_;
  std::vector<uint8_t> out_;
  CaptureWriter capture_;
  Clock::time_point nextCheck_{};  // of the capture
  std::string stopReason_;         // why the capture could not be used, last said
};

std::mutex gEnginesMutex;
std::map<AudioObjectID, DeviceEngine*>& Engines() {
  static auto* engines = new std::map<AudioObjectID, DeviceEngine*>;  // engines live as long as the process
  return *engines;
}

DeviceEngine* EngineFor(AudioObjectID device, bool create) {
  std::lock_guard<std::mutex> lock(gEnginesMutex);
  auto it = Engines().find(device);
  if (it != Engines().end()) return it->second;
  if (!create) return nullptr;
  auto state = FindDevice(device);
  if (!state) return nullptr;
  return Engines()[device] = new DeviceEngine(state);
}

}  // namespace

struct OpaqueAudioComponent {
  AudioComponentDescription description;
};

struct OpaqueAudioComponentInstance {
  std::mutex api;  // serialises calls on the unit
  std::atomic<AudioObjectID> device{0};
  bool hasFormat = false;
  AudioStreamBasicDescription format{};
  AURenderCallbackStruct callback{};
  bool initialized = false;
  std::atomic<bool> running{false};
  DeviceEngine* engine = nullptr;  // while running
  UnitRenderer renderer;
};

namespace {

OpaqueAudioComponent gHalOutput{{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}};

std::mutex gUnitsMutex;
std::vector<AudioUnit>& Units() {
  static auto* units = new std::vector<AudioUnit>;  // live units, oldest first
  return *units;
}

OSStatus StopLocked(AudioUnit unit) {
  if (!unit->running) return noErr;
  if (OSStatus s = unit->engine->Remove(&unit->renderer)) return s;
  unit->engine = nullptr;
  unit->running = false;
  return noErr;
}

bool IsUnit(AudioUnit unit) {
  std::lock_guard<std::mutex> lock(gUnitsMutex);
  return std::find(Units().begin(), Units().end(), unit) != Units().end();
}

// The unit most recently bound to the named device (called with gUnitsMutex held).
AudioUnit LatestUnitFor(const std::string& device) {
  auto state = FindDeviceByName(device);
  if (!state) return nullptr;
  for (auto it = Units().rbegin(); it != Units().rend(); ++it)
    if ((*it)->device == state->id) return *it;
  return nullptr;
}

}  // namespace

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* desc) {
  if (inComponent || !desc) return nullptr;
  const AudioComponentDescription& d = gHalOutput.description;
  if ((desc->componentType && desc->componentType != d.componentType) ||
      (desc->componentSubType && desc->componentSubType != d.componentSubType) ||
      (desc->componentManufacturer && desc->componentManufacturer != d.componentManufacturer))
    return nullptr;
  return &gHalOutput;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out) {
  if (component != &gHalOutput || !out) return kAudioUnitErr_InvalidParameter;
  *out = new OpaqueAudioComponentInstance;
  std::lock_guard<std::mutex> lock(gUnitsMutex);
  Units().push_back(*out);
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  {
    std::lock_guard<std::mutex> lock(unit->api);
    if (OSStatus s = StopLocked(unit)) return s;
  }
  {
    std::lock_guard<std::mutex> lock(gUnitsMutex);
    Units().erase(std::find(Units().begin(), Units().end(), unit));
  }
  delete unit;
  return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  if (!data) return kAudioUnitErr_InvalidPropertyValue;
  if (element != 0) return kAudioUnitErr_InvalidElement;
  std::lock_guard<std::mutex> lock(unit->api);
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      if (size != sizeof(AudioObjectID)) return kAudioUnitErr_InvalidPropertyValue;
      if (unit->initialized) return kAudioUnitErr_Initialized;
      AudioObjectID device;
      memcpy(&device, data, sizeof device);
      DeviceDescription d;
      if (!DescribeDevice(device, d, true)) return kAudioUnitErr_InvalidPropertyValue;
      unit->device = device;
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
      if (size != sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
      if (unit->initialized) return kAudioUnitErr_Initialized;
      AudioStreamBasicDescription f;
      memcpy(&f, data, sizeof f);
      if (OSStatus s = CheckInputFormat(f)) return s;
      unit->format = f;
      unit->hasFormat = true;
      return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
      if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
      if (size != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
      if (unit->initialized) return kAudioUnitErr_Initialized;
      memcpy(&unit->callback, data, sizeof unit->callback);
      return noErr;
    }
    default: return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* data, UInt32* size) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  if (!data || !size) return kAudioUnitErr_InvalidPropertyValue;
  if (element != 0) return kAudioUnitErr_InvalidElement;
  std::lock_guard<std::mutex> lock(unit->api);
  auto give = [&](const void* value, UInt32 n) -> OSStatus {
    if (*size < n) return kAudioUnitErr_InvalidPropertyValue;
    memcpy(data, value, n);
    *size = n;
    return noErr;
  };
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
      AudioObjectID device = unit->device;
      return give(&device, sizeof device);
    }
    case kAudioUnitProperty_StreamFormat: {
      if (scope == kAudioUnitScope_Input) {
        if (!unit->hasFormat) return kAudioUnitErr_Uninitialized;
        return give(&unit->format, sizeof unit->format);
      }
      DeviceDescription d;
      AudioStreamBasicDescription f;
      if (!DescribeDevice(unit->device, d, true) || !DeviceStreamDescription(d, f)) return kAudioUnitErr_NoConnection;
      return give(&f, sizeof f);
    }
    case kAudioUnitProperty_SetRenderCallback: return give(&unit->callback, sizeof unit->callback);
    default: return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> lock(unit->api);
  if (unit->initialized) return noErr;
  DeviceDescription d;
  if (!unit->device || !DescribeDevice(unit->device, d, true)) return kAudioUnitErr_NoConnection;
  if (!unit->hasFormat) return kAudioUnitErr_FormatNotSupported;
  unit->renderer.SetInput(unit->format, unit->callback);
  if (!unit->renderer.Configure(d)) return kAudioUnitErr_FormatNotSupported;
  unit->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> lock(unit->api);
  if (OSStatus s = StopLocked(unit)) return s;
  unit->initialized = false;
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> lock(unit->api);
  if (!unit->initialized) return kAudioUnitErr_Uninitialized;
  if (unit->running) return noErr;
  DeviceEngine* engine = EngineFor(unit->device, true);
  if (!engine) return kAudioUnitErr_NoConnection;
  if (OSStatus s = engine->Add(&unit->renderer)) return s;
  unit->engine = engine;
  unit->running = true;
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> lock(unit->api);
  return StopLocked(unit);
}

namespace coreaudio_standin {
namespace detail {

bool DeviceIsRunning(AudioObjectID id) {
  DeviceEngine* engine = EngineFor(id, false);
  return engine && engine->Rendering();
}

}  // namespace detail

bool StepDevice(const std::string& device, uint32_t cycles, std::chrono::milliseconds timeout) {
  auto state = FindDeviceByName(device);
  DeviceEngine* engine = state ? EngineFor(state->id, false) : nullptr;
  return engine && engine->Step(cycles, Clock::now() + timeout);
}

bool GetUnitInputFormat(const std::string& device, AudioStreamBasicDescription& out) {
  std::lock_guard<std::mutex> lock(gUnitsMutex);
  AudioUnit u = LatestUnitFor(device);
  if (!u) return false;
  std::lock_guard<std::mutex> api(u->api);
  if (!u->hasFormat) return false;
  out = u->format;
  return true;
}

bool GetUnitRenderCallback(const std::string& device, AURenderCallbackStruct& out) {
  std::lock_guard<std::mutex> lock(gUnitsMutex);
  AudioUnit u = LatestUnitFor(device);
  if (!u) return false;
  std::lock_guard<std::mutex> api(u->api);
  out = u->callback;
  return out.inputProc != nullptr;
}

bool IsUnitRunning(const std::string& device) {
  std::lock_guard<std::mutex> lock(gUnitsMutex);
  AudioUnit u = LatestUnitFor(device);
  return u && u->running;
}

}  // namespace coreaudio_standin
