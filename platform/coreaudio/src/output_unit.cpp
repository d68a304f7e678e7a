// The HAL output unit: bound to one device, it pulls audio in its input format
// through the render callback on a render thread of its own, at the device's
// pace (one cycle per device period, absolute deadlines), or cycle by cycle on
// request when the device's clock is stepped. What the callback gives is
// converted to the device's format (libswresample) and written to the device's
// capture.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "internal.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

using namespace coreaudio_standin;
using namespace coreaudio_standin::detail;

namespace {

using Clock = std::chrono::steady_clock;

// Start/stop and stepping of one unit's render thread; shared with steppers
// that may outlive a stop.
struct RenderControl {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool active = false;
  uint64_t run = 0;  // changes at every start and stop
  uint64_t stepsRequested = 0;
  uint64_t stepsDone = 0;
};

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

// Everything one render cycle needs, prepared when the unit is initialised and
// used only by the render thread while the unit runs.
class Renderer {
 public:
  ~Renderer() { Release(); }

  OSStatus Prepare(AudioObjectID device, const AudioStreamBasicDescription& input, AURenderCallbackStruct callback) {
    Release();
    state_ = FindDevice(device);
    if (!state_) return kAudioHardwareBadObjectError;
    input_ = input;
    callback_ = callback;
    InputSampleFormat(input, inFormat_);
    inPlanar_ = input.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    inChannels_ = input.mChannelsPerFrame;
    inRate_ = uint32_t(input.mSampleRate);
    inBytesPerFrame_ = input.mBytesPerFrame;
    if (!capture_.Open(state_->name)) return kAudioHardwareUnspecifiedError;
    generation_ = state_->generation.load();
    if (!DescribeDevice(device, device_, true)) return kAudioHardwareBadObjectError;
    return Configure() ? noErr : kAudioUnitErr_FormatNotSupported;
  }

  void Release() {
    if (swr_) swr_free(&swr_);
    capture_.Close();
    state_.reset();
  }

  bool Stepped() const { return device_.stepped; }
  uint32_t Period() const { return device_.Period(); }
  uint32_t Rate() const { return device_.rate; }

  // Follows a changed device description; true when the device's pace changed.
  bool FollowDevice() {
    uint64_t g = state_->generation.load(std::memory_order_acquire);
    if (g == generation_) return false;
    generation_ = g;
    DeviceDescription next;
    if (!DescribeDevice(state_->id, next, false)) return false;  // gone: keep rendering as before
    bool pace = next.rate != device_.rate || next.Period() != device_.Period();
    DeviceDescription previous = device_;
    device_ = next;
    if (!Configure()) {
      device_ = previous;
      Configure();
    }
    return pace;
  }

  void ResetClock() { cycle_ = 0; }

  void Cycle() {
    uint32_t frames = InputFramesOfCycle();
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(listStorage_.data());
    uint32_t buffers = inPlanar_ ? inChannels_ : 1;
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
    uint8_t* out = outBuffer_.data();
    int produced;
    if (swr_) {
      produced = swr_convert(swr_, &out, int(maxOutFrames_), in, int(frames));
      if (produced < 0) produced = 0;
    } else {
      memcpy(out, in[0], size_t(frames) * inBytesPerFrame_);
      produced = int(frames);
    }
    if (spec_->bits == 24) PackS24(out, size_t(produced) * device_.channels);
    capture_.Write(out, uint32_t(produced));
    ++cycle_;
  }

 private:
  bool Configure() {
    spec_ = FindSampleSpec(device_.format);
    if (!spec_) return false;
    if (swr_) swr_free(&swr_);
    direct_ = !inPlanar_ && inRate_ == device_.rate && inChannels_ == device_.channels && inFormat_ == spec_->converted;
    if (!direct_) {
      AVChannelLayout inLayout{}, outLayout{};
      av_channel_layout_default(&inLayout, int(inChannels_));
      av_channel_layout_default(&outLayout, int(device_.channels));
      int r = swr_alloc_set_opts2(&swr_, &outLayout, spec_->converted, int(device_.rate), &inLayout, inFormat_,
                                  int(inRate_), 0, nullptr);
      av_channel_layout_uninit(&inLayout);
      av_channel_layout_uninit(&outLayout);
      if (r < 0 || swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
      }
    }
    maxInFrames_ = uint32_t((uint64_t(device_.Period()) * inRate_ + device_.rate - 1) / device_.rate) + 1;
    maxOutFrames_ = uint32_t(uint64_t(maxInFrames_) * device_.rate / inRate_) * 2 + 256;
    uint32_t buffers = inPlanar_ ? inChannels_ : 1;
    inBuffers_.assign(buffers, std::vector<uint8_t>(size_t(maxInFrames_) * inBytesPerFrame_));
    listStorage_.assign(sizeof(AudioBufferList) + buffers * sizeof(AudioBuffer), 0);
    outBuffer_.assign(size_t(maxOutFrames_) * device_.channels * av_get_bytes_per_sample(spec_->converted), 0);
    capture_.SetFormat(spec_->captureCode, device_.rate, device_.channels);
    cycle_ = 0;
    return true;
  }

  // The input frames of this cycle, so that n cycles always take exactly
  // n * period * inRate / deviceRate frames (rounded down) in all.
  uint32_t InputFramesOfCycle() const {
    if (inRate_ == device_.rate) return device_.Period();
    auto due = [&](uint64_t k) {
      return uint64_t((unsigned __int128)k * device_.Period() * inRate_ / device_.rate);
    };
    return uint32_t(due(cycle_ + 1) - due(cycle_));
  }

  static void PackS24(uint8_t* data, size_t samples) {
    for (size_t i = 0; i < samples; ++i) memmove(data + i * 3, data + i * 4 + 1, 3);
  }

  std::shared_ptr<DeviceState> state_;
  uint64_t generation_ = 0;
  DeviceDescription device_;
  const SampleSpec* spec_ = nullptr;
  AudioStreamBasicDescription input_{};
  AURenderCallbackStruct callback_{};
  AVSampleFormat inFormat_ = AV_SAMPLE_FMT_NONE;
  bool inPlanar_ = false;
  uint32_t inChannels_ = 0, inRate_ = 0, inBytesPerFrame_ = 0;
  bool direct_ = false;
  SwrContext* swr_ = nullptr;
  uint32_t maxInFrames_ = 0, maxOutFrames_ = 0;
  std::vector<std::vector<uint8_t>> inBuffers_;
  std::vector<uint8_t> listStorage_;
  std::vector<uint8_t> outBuffer_;
  CaptureWriter capture_;
  uint64_t cycle_ = 0;
  uint64_t sampleTime_ = 0;
};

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
  std::atomic<bool> stepped{false};
  std::shared_ptr<RenderControl> control = std::make_shared<RenderControl>();
  std::thread thread;
  std::atomic<std::thread::id> renderThread{};
  Renderer renderer;
};

namespace {

OpaqueAudioComponent gHalOutput{{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}};

std::mutex gUnitsMutex;
std::vector<AudioUnit> gUnits;  // live units, oldest first

void RenderLoop(AudioUnit unit) {
  unit->renderThread = std::this_thread::get_id();
  RenderControl& c = *unit->control;
  Renderer& r = unit->renderer;
  if (unit->stepped) {
    std::unique_lock<std::mutex> lock(c.m);
    for (;;) {
      c.cv.wait(lock, [&] { return c.stop || c.stepsDone < c.stepsRequested; });
      if (c.stop) break;
      lock.unlock();
      r.FollowDevice();
      r.Cycle();
      lock.lock();
      ++c.stepsDone;
      c.cv.notify_all();
    }
    unit->renderThread = std::thread::id();
    return;
  }
  Clock::time_point start = Clock::now();
  uint64_t cycles = 0;
  for (;;) {
    // Absolute deadline of the next cycle, from the whole number of frames since start.
    auto due = start + std::chrono::nanoseconds(int64_t((unsigned __int128)(cycles + 1) * r.Period() *
                                                        1000000000u / r.Rate()));
    {
      std::unique_lock<std::mutex> lock(c.m);
      if (c.cv.wait_until(lock, due, [&] { return c.stop; })) break;
    }
    if (r.FollowDevice()) {
      start = Clock::now();
      cycles = 0;
      r.ResetClock();
      continue;
    }
    r.Cycle();
    ++cycles;
    if (Clock::now() - due > std::chrono::milliseconds(500)) {  // stalled: start over rather than rush
      start = Clock::now();
      cycles = 0;
    }
  }
  unit->renderThread = std::thread::id();
}

OSStatus StopLocked(AudioUnit unit) {
  if (!unit->running) return noErr;
  if (std::this_thread::get_id() == unit->renderThread.load()) return kAudioUnitErr_CannotDoInCurrentContext;
  {
    std::lock_guard<std::mutex> lock(unit->control->m);
    unit->control->stop = true;
    unit->control->active = false;
    ++unit->control->run;
    unit->control->cv.notify_all();
  }
  unit->thread.join();
  unit->running = false;
  return noErr;
}

bool IsUnit(AudioUnit unit) {
  std::lock_guard<std::mutex> lock(gUnitsMutex);
  return std::find(gUnits.begin(), gUnits.end(), unit) != gUnits.end();
}

// The unit most recently bound to the named device (called with gUnitsMutex held).
AudioUnit LatestUnitFor(const std::string& device) {
  auto state = FindDeviceByName(device);
  if (!state) return nullptr;
  for (auto it = gUnits.rbegin(); it != gUnits.rend(); ++it)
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
  gUnits.push_back(*out);
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  {
    std::lock_guard<std::mutex> lock(unit->api);
    OSStatus s = StopLocked(unit);
    if (s != noErr) return s;
    unit->renderer.Release();
  }
  {
    std::lock_guard<std::mutex> lock(gUnitsMutex);
    gUnits.erase(std::find(gUnits.begin(), gUnits.end(), unit));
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
  if (!unit->device) return kAudioUnitErr_NoConnection;
  if (!unit->hasFormat) return kAudioUnitErr_FormatNotSupported;
  if (OSStatus s = unit->renderer.Prepare(unit->device, unit->format, unit->callback)) return s;
  unit->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> lock(unit->api);
  if (OSStatus s = StopLocked(unit)) return s;
  unit->renderer.Release();
  unit->initialized = false;
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> lock(unit->api);
  if (!unit->initialized) return kAudioUnitErr_Uninitialized;
  if (unit->running) return noErr;
  unit->stepped = unit->renderer.Stepped();
  {
    std::lock_guard<std::mutex> c(unit->control->m);
    unit->control->stop = false;
    unit->control->active = true;
    ++unit->control->run;
    unit->control->stepsRequested = unit->control->stepsDone;
  }
  unit->thread = std::thread(RenderLoop, unit);
  unit->running = true;
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!unit || !IsUnit(unit)) return kAudioUnitErr_InvalidParameter;
  std::lock_guard<std::mutex> lock(unit->api);
  return StopLocked(unit);
}

namespace coreaudio_standin {

bool StepDevice(const std::string& device, uint32_t cycles, std::chrono::milliseconds timeout) {
  auto state = FindDeviceByName(device);
  if (!state) return false;
  std::vector<std::shared_ptr<RenderControl>> controls;
  {
    std::lock_guard<std::mutex> lock(gUnitsMutex);
    for (AudioUnit u : gUnits)
      if (u->device == state->id && u->running && u->stepped) controls.push_back(u->control);
  }
  if (controls.empty()) return false;
  auto deadline = Clock::now() + timeout;
  bool all = true;
  for (auto& c : controls) {
    std::unique_lock<std::mutex> lock(c->m);
    if (!c->active) {
      all = false;
      continue;
    }
    uint64_t run = c->run;
    uint64_t target = (c->stepsRequested += cycles);
    c->cv.notify_all();
    bool done = c->cv.wait_until(lock, deadline, [&] { return c->stepsDone >= target || c->run != run; });
    all = all && done && c->run == run;
  }
  return all;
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
