// VocaletMac on the audio stand-in: what the unit is told, what reaches the
// device, client counts, device format changes and the lifecycle while the
// render thread runs. Devices on a stepped clock render exactly the cycles a
// test asks for, so results do not depend on timing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <coreaudio_standin.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vocalet_mac.h"

namespace {

using coreaudio_standin::CaptureReader;
using coreaudio_standin::DeviceDescription;
using Clock = std::chrono::steady_clock;

const char kMic[] = "NordquillMic";

DeviceDescription Device(const std::string& format = "s16", uint32_t rate = 48000, bool stepped = true,
                         uint32_t period = 0) {
  DeviceDescription d;
  d.name = kMic;
  d.format = format;
  d.rate = rate;
  d.channels = 2;
  d.stepped = stepped;
  d.period = period;
  return d;
}

void WriteDevices(const std::vector<DeviceDescription>& devices) {
  std::string error;
  ASSERT_TRUE(coreaudio_standin::WriteDevicesFile(devices, error)) << error;
}

Vocalet::Format Fmt(const std::string& name, int rate = 48000, uint64_t layout = 3) { return {name, rate, layout}; }

// Stereo frames whose left sample is 1 + t % 20000 and right its negative.
std::vector<int16_t> Ramp(int64_t start, int frames) {
  std::vector<int16_t> v(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    v[2 * i] = int16_t(1 + (start + i) % 20000);
    v[2 * i + 1] = int16_t(-v[2 * i]);
  }
  return v;
}

std::vector<int16_t> Silence(int frames) { return std::vector<int16_t>(size_t(frames) * 2, 0); }

std::vector<int16_t> Join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Everything the device rendered since the last call, as 16-bit stereo.
std::vector<int16_t> TakeS16(CaptureReader& reader) {
  std::vector<uint8_t> bytes;
  size_t frames;
  uint64_t lost = 0;
  for (;;) {
    auto status = reader.Read(bytes, 1 << 20, frames, lost);
    if (status == CaptureReader::Status::FormatChanged) {
      reader.Restart();
      continue;
    }
    if (status != CaptureReader::Status::Ok || frames == 0) break;
  }
  EXPECT_EQ(lost, 0u);
  std::vector<int16_t> out(bytes.size() / 2);
  memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

class VocaletBackend : public ::testing::Test {
 protected:
  void SetUp() override { WriteDevices({Device()}); }

  void Start(Vocalet::Format format) {
    std::string error;
    ASSERT_TRUE(mic_->ConnectToMicrophone(kMic, error)) << error;
    ASSERT_TRUE(mic_->InitMicrophoneInput(format, error)) << error;
    ASSERT_TRUE(reader_.Open(kMic, error)) << error;
  }

  // Stores s16 stereo frames in the sink format, converting as a caller would.
  bool Enqueue(const std::vector<int16_t>& frames, std::string* errorOut = nullptr) {
    std::string error;
    Vocalet::Format sink = mic_->GetMicrophoneSinkFormat();
    int n = int(frames.size() / 2);
    bool ok;
    if (sink.sample_fmt == "s16") {
      ok = mic_->EnqueueFrame(reinterpret_cast<const uint8_t*>(frames.data()), n, sink, frames.size() * 2, error);
    } else if (sink.sample_fmt == "s16p") {
      std::vector<int16_t> left(n), right(n);
      for (int i = 0; i < n; ++i) left[i] = frames[2 * i], right[i] = frames[2 * i + 1];
      Vocalet::Planes planes;
      planes.count = 2;
      planes.data[0] = reinterpret_cast<const uint8_t*>(left.data());
      planes.data[1] = reinterpret_cast<const uint8_t*>(right.data());
      planes.bytes[0] = planes.bytes[1] = size_t(n) * 2;
      ok = mic_->EnqueuePlanes(planes, n, sink, error);
    } else {
      std::vector<float> f(frames.size());
      for (size_t i = 0; i < f.size(); ++i) f[i] = frames[i] / 32768.0f;
      ok = mic_->EnqueueFrame(reinterpret_cast<const uint8_t*>(f.data()), n, sink, f.size() * 4, error);
    }
    if (errorOut) *errorOut = error;
    else EXPECT_TRUE(ok) << error;
    return ok;
  }

  Runtime runtime_;
  std::unique_ptr<VocaletMac> mic_ = std::make_unique<VocaletMac>();
  CaptureReader reader_;
};

TEST_F(VocaletBackend, TheUnitReceivesTheStreamDescriptionOfEachSampleFormat) {
  std::string error;
  ASSERT_TRUE(mic_->ConnectToMicrophone(kMic, error)) << error;
  struct Row {
    const char* format;
    UInt32 flags, bits, bytesPerFrame;
  } rows[] = {
      {"s16", 12, 16, 4},  {"s32", 12, 32, 8},  {"flt", 9, 32, 8},   {"dbl", 9, 64, 16},
      {"s16p", 36, 16, 2}, {"s32p", 36, 32, 4}, {"fltp", 33, 32, 4}, {"dblp", 33, 64, 8},
  };
  for (const auto& row : rows) {
    Vocalet::Format format = Fmt(row.format, 44100);
    ASSERT_TRUE(mic_->InitMicrophoneInput(format, error)) << row.format << ": " << error;
    AudioStreamBasicDescription d{};
    ASSERT_TRUE(coreaudio_standin::GetUnitInputFormat(kMic, d));
    EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM) << row.format;
    EXPECT_EQ(d.mFormatFlags, row.flags) << row.format;
    EXPECT_EQ(d.mBitsPerChannel, row.bits) << row.format;
    EXPECT_EQ(d.mBytesPerFrame, row.bytesPerFrame) << row.format;
    EXPECT_EQ(d.mBytesPerPacket, row.bytesPerFrame) << row.format;
    EXPECT_EQ(d.mFramesPerPacket, 1u) << row.format;
    EXPECT_EQ(d.mChannelsPerFrame, 2u) << row.format;
    EXPECT_EQ(d.mSampleRate, 44100.0) << row.format;
    EXPECT_TRUE(mic_->GetMicrophoneRunning(error));
    EXPECT_EQ(mic_->GetMicrophoneSinkFormat(), format);
  }

  struct Refusal {
    Vocalet::Format format;
    const char* message;
  } refusals[] = {
      {Fmt("u8"), "Unable to map the format to core audio format: u8"},
      {Fmt("u8p"), "Unable to map the format to core audio format: u8p"},
      {Fmt("s64"), "Unable to map the format to core audio format: s64"},
      {Fmt("s64p"), "Unable to map the format to core audio format: s64p"},
      {Fmt("f32"), "Unsupported format provided format: Unsupported or invalid sample format"},
      {Fmt("fltp", 48000, 0x3FF),
       "Unable to map the format to core audio format: fltp (planar formats carry at most 8 channels)"},
  };
  for (auto& r : refusals) {
    error.clear();
    EXPECT_FALSE(mic_->InitMicrophoneInput(r.format, error));
    EXPECT_EQ(error, r.message);
  }
}

TEST(VocaletFormats, DeviceStreamDescriptionsMapToSampleFormats) {
  struct Row {
    UInt32 flags, bits;
    const char* expected;  // nullptr: no sample format fits
  } rows[] = {
      {9, 32, "flt"},   {33, 32, "fltp"},  {9, 64, "dbl"},  {33, 64, "dblp"}, {12, 16, "s16"},
      {36, 16, "s16p"}, {12, 24, "s32"},   {36, 24, "s32"}, {12, 32, "s32"},  {36, 32, "s32p"},
      {9, 16, nullptr}, {12, 8, nullptr},  {8, 16, nullptr}, {13, 16, nullptr},  // the float flag decides first
  };
  for (const auto& row : rows) {
    AudioStreamBasicDescription d{};
    d.mFormatFlags = row.flags;
    d.mBitsPerChannel = row.bits;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    bool mapped = Vocalet::coreAudioToFFmpeg(d, format);
    EXPECT_EQ(mapped, row.expected != nullptr) << row.flags << "/" << row.bits;
    if (mapped && row.expected) {
      EXPECT_EQ(Vocalet::getSampleFormatName(format), row.expected);
    }
  }
}

TEST_F(VocaletBackend, ClientCountComesFromTheDeviceAndItsListeners) {
  struct Row {
    bool hasProperty;
    const char* value;
    int registrations;
    int expected;
    const char* description;
  } rows[] = {
      {false, "", 0, -1, "The device does not support the input client count property."},
      {true, "0", 0, 0, ""},
      {true, "7", 0, 7, ""},
      {true, "2", 1, 3, ""},
      {true, "x", 0, -1, ""},
      {true, "", 0, -1, ""},
  };
  for (const auto& row : rows) {
    DeviceDescription d = Device();
    d.hasClientCount = row.hasProperty;
    d.clients = row.value;
    WriteDevices({d});
    std::string error;
    ASSERT_TRUE(mic_->ConnectToMicrophone(kMic, error)) << error;
    std::vector<std::unique_ptr<coreaudio_standin::ClientRegistration>> clients;
    for (int i = 0; i < row.registrations; ++i) {
      clients.push_back(std::make_unique<coreaudio_standin::ClientRegistration>());
      ASSERT_TRUE(clients.back()->Register(kMic, error)) << error;
    }
    error.clear();
    EXPECT_EQ(mic_->GetMicrophoneNumOfClients(error), row.expected) << "clients = '" << row.value << "'";
    EXPECT_EQ(error, row.description);
  }
  VocaletMac unconnected;
  std::string error;
  EXPECT_EQ(unconnected.GetMicrophoneNumOfClients(error), -1);
  EXPECT_EQ(error, "The device does not support the input client count property.");
}

// A ramp in, the same ramp out of the device, for a sink format the device
// takes as it is, a planar one carried plane by plane, and one the unit converts.
TEST_F(VocaletBackend, RampReachesTheDeviceUnchanged) {
  for (const char* sink : {"s16", "s16p", "flt"}) {
    SCOPED_TRACE(sink);
    Start(Fmt(sink));
    for (int k = 0; k < 4; ++k) Enqueue(Ramp(k * 480, 480));
    ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 4));
    EXPECT_EQ(TakeS16(reader_), Ramp(0, 4 * 480));
  }
}

TEST_F(VocaletBackend, UnderrunInsertsSilenceAndLosesNothing) {
  Start(Fmt("s16"));
  Enqueue(Ramp(0, 480));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 2));  // one cycle of audio, one with none
  Enqueue(Ramp(480, 200));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 1));  // less than a cycle waits
  Enqueue(Ramp(680, 280));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 1));
  EXPECT_EQ(TakeS16(reader_), Join({Ramp(0, 480), Silence(480), Silence(480), Ramp(480, 480)}));
}

TEST_F(VocaletBackend, OverrunKeepsTheNewestAudioAndAnOversizedFrameFailsWhole) {
  Start(Fmt("s16"));
  for (int k = 0; k < 5; ++k) Enqueue(Ramp(k * 1024, 1024));  // 5120 frames into a 4096-frame ring
  std::string error;
  EXPECT_FALSE(Enqueue(Ramp(0, 5000), &error));
  EXPECT_EQ(error, "Failed to store the frame.");
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 9));
  // Frames 1024..5119 remain: eight whole cycles of them, then too few for a ninth.
  EXPECT_EQ(TakeS16(reader_), Join({Ramp(1024, 8 * 480), Silence(480)}));
}

TEST_F(VocaletBackend, DeviceFormatChangeMovesSinkUnitAndRingTogether) {
  Start(Fmt("s16"));
  Enqueue(Ramp(0, 480));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 1));
  EXPECT_EQ(TakeS16(reader_), Ramp(0, 480));

  Vocalet::Format old = mic_->GetMicrophoneSinkFormat();
  WriteDevices({Device("flt", 44100)});
  ASSERT_TRUE(WaitFor([&] { return mic_->GetMicrophoneSinkFormat() == Fmt("flt", 44100); }));
  AudioStreamBasicDescription d{};
  ASSERT_TRUE(coreaudio_standin::GetUnitInputFormat(kMic, d));
  EXPECT_EQ(d.mFormatFlags, 9u);
  EXPECT_EQ(d.mSampleRate, 44100.0);
  std::string error;
  EXPECT_TRUE(mic_->GetMicrophoneRunning(error));

  // A frame converted for the old format is refused rather than misread.
  std::vector<int16_t> stale = Ramp(0, 441);
  EXPECT_FALSE(mic_->EnqueueFrame(reinterpret_cast<const uint8_t*>(stale.data()), 441, old, stale.size() * 2, error));
  EXPECT_EQ(error, "The virtual microphone format changed; the frame was dropped.");

  // The device now runs at 44.1 kHz in cycles of 441 float frames.
  Enqueue(Ramp(0, 882));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 2));
  std::vector<int16_t> rendered = TakeS16(reader_);
  ASSERT_EQ(reader_.Format().sampleFormat, "flt");
  std::vector<float> floats(rendered.size() / 2);
  memcpy(floats.data(), rendered.data(), floats.size() * 4);
  std::vector<int16_t> back(floats.size());
  for (size_t i = 0; i < floats.size(); ++i) back[i] = int16_t(std::lrint(floats[i] * 32768));
  EXPECT_EQ(back, Ramp(0, 882));
}

TEST_F(VocaletBackend, SecondInitStopsFirstAndListensOnce) {
  Start(Fmt("s16"));
  Enqueue(Ramp(0, 480));
  std::string error;
  Vocalet::Format format = Fmt("s16");
  ASSERT_TRUE(mic_->InitMicrophoneInput(format, error)) << error;  // a fresh ring: the pending frames go
  EXPECT_EQ(coreaudio_standin::CountPropertyListeners(kMic), 2);  // the device's changes, its running state
  EXPECT_TRUE(coreaudio_standin::IsUnitRunning(kMic));
  Enqueue(Ramp(480, 480));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 1));
  EXPECT_EQ(TakeS16(reader_), Ramp(480, 480));
}

TEST_F(VocaletBackend, RunningOnlyWhileTheUnitRenders) {
  std::string error;
  EXPECT_FALSE(mic_->GetMicrophoneRunning(error));
  ASSERT_TRUE(mic_->ConnectToMicrophone(kMic, error));
  EXPECT_FALSE(mic_->GetMicrophoneRunning(error));  // connected, not started
  Vocalet::Format format = Fmt("s16");
  ASSERT_TRUE(mic_->InitMicrophoneInput(format, error));
  EXPECT_TRUE(mic_->GetMicrophoneRunning(error));

  Vocalet::Format noRate = Fmt("s16", 0);
  EXPECT_FALSE(mic_->InitMicrophoneInput(noRate, error));
  EXPECT_EQ(error, "Failed to set format.");
  EXPECT_FALSE(mic_->GetMicrophoneRunning(error));
  EXPECT_FALSE(coreaudio_standin::IsUnitRunning(kMic));

  ASSERT_TRUE(mic_->InitMicrophoneInput(format, error));
  EXPECT_FALSE(mic_->ConnectToMicrophone("Missing Device", error));
  EXPECT_EQ(error, "Device with name Missing Device not found.");
  EXPECT_FALSE(mic_->GetMicrophoneRunning(error));
  EXPECT_EQ(coreaudio_standin::CountPropertyListeners(kMic), 0);
}

// The running states the microphone reports, in order.
class RecordedEvents : public VocaletEvents {
 public:
  void OnStateChanged(bool running) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(running);
  }
  std::vector<bool> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> states_;
};

// The device stops rendering while the microphone publishes (what it renders
// would no longer reach its readers) and later renders again: the running
// state follows, each change is reported once, and nothing is rendered between.
TEST_F(VocaletBackend, RunningFollowsTheDeviceAndEachChangeIsReportedOnce) {
  RecordedEvents events;
  mic_->SetEvents(&events);
  Start(Fmt("s16"));
  std::string error;
  ASSERT_TRUE(mic_->GetMicrophoneRunning(error));
  const std::string capture = runtime_.path() + "/coreaudio/capture";

  ASSERT_EQ(chmod(capture.c_str(), 0777), 0);  // others may write to it: refused
  for (int cycle = 0; cycle < 3; ++cycle) ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 1));
  ASSERT_TRUE(WaitFor([&] { return !mic_->GetMicrophoneRunning(error); }));
  EXPECT_TRUE(coreaudio_standin::IsUnitRunning(kMic));  // the unit stays started
  Enqueue(Ramp(0, 480));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 2));
  EXPECT_EQ(events.States(), std::vector<bool>{false});

  ASSERT_EQ(chmod(capture.c_str(), 0700), 0);
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 1));
  ASSERT_TRUE(WaitFor([&] { return mic_->GetMicrophoneRunning(error); }));
  ASSERT_TRUE(WaitFor([&] { return events.States().size() == 2; }));
  EXPECT_EQ(events.States(), (std::vector<bool>{false, true}));
  EXPECT_EQ(TakeS16(reader_), Ramp(0, 480));  // the stopped cycles rendered nothing
}

// Two microphones on one device are mixed, as any device mixes its clients.
TEST_F(VocaletBackend, MicrophonesOnOneDeviceAreMixed) {
  Start(Fmt("s16"));
  VocaletMac second;
  std::string error;
  Vocalet::Format format = Fmt("s16");
  ASSERT_TRUE(second.ConnectToMicrophone(kMic, error)) << error;
  ASSERT_TRUE(second.InitMicrophoneInput(format, error)) << error;
  std::vector<int16_t> constant(480 * 2, 1000);
  ASSERT_TRUE(second.EnqueueFrame(reinterpret_cast<const uint8_t*>(constant.data()), 480, format, 480 * 4, error));
  Enqueue(Ramp(0, 480));
  ASSERT_TRUE(coreaudio_standin::StepDevice(kMic, 1));
  std::vector<int16_t> expected = Ramp(0, 480);
  for (auto& v : expected) v = int16_t(v + 1000);
  EXPECT_EQ(TakeS16(reader_), expected);
}

// On a real-time clock: start, render, reconnect and destroy while the render
// thread runs. Once a stop returns, the device receives nothing more: not while
// a second device at the same pace renders 16 further cycles.
TEST_F(VocaletBackend, LifecycleWhileTheRenderThreadRuns) {
  DeviceDescription other = Device("s16", 48000, false, 96);
  other.name = "Pace";
  WriteDevices({Device("s16", 48000, false, 96), other});
  VocaletMac pace;
  std::string error;
  Vocalet::Format paceFormat = Fmt("s16");
  ASSERT_TRUE(pace.ConnectToMicrophone(other.name, error)) << error;
  ASSERT_TRUE(pace.InitMicrophoneInput(paceFormat, error)) << error;
  CaptureReader paceReader;
  ASSERT_TRUE(paceReader.Open(other.name, error)) << error;
  auto sixteenCyclesOfTheOther = [&] {
    const uint64_t from = paceReader.WrittenFrames();
    return WaitFor([&] { return paceReader.WrittenFrames() >= from + 16 * 96; });
  };

  for (int round = 0; round < 3; ++round) {
    mic_ = std::make_unique<VocaletMac>();
    Start(Fmt("s16"));
    Enqueue(Ramp(0, 2048));
    ASSERT_TRUE(WaitFor([&] { return reader_.WrittenFrames() >= 1024; })) << "the device to render 1024 frames";

    ASSERT_TRUE(mic_->ConnectToMicrophone(kMic, error)) << error;  // reconnecting stops the unit
    EXPECT_FALSE(mic_->GetMicrophoneRunning(error));
    uint64_t stopped = reader_.WrittenFrames();
    ASSERT_TRUE(sixteenCyclesOfTheOther()) << "the second device to render 16 cycles";
    EXPECT_EQ(reader_.WrittenFrames(), stopped);

    Vocalet::Format format = Fmt("s16");
    ASSERT_TRUE(mic_->InitMicrophoneInput(format, error)) << error;
    Enqueue(Ramp(0, 2048));
    ASSERT_TRUE(WaitFor([&] { return reader_.WrittenFrames() >= stopped + 1024; }))
        << "the device to render 1024 frames after the restart";

    mic_.reset();  // destroyed mid-render
    EXPECT_FALSE(coreaudio_standin::IsUnitRunning(kMic));
    uint64_t destroyed = reader_.WrittenFrames();
    ASSERT_TRUE(sixteenCyclesOfTheOther()) << "the second device to render 16 cycles";
    EXPECT_EQ(reader_.WrittenFrames(), destroyed);
  }
}

// Device changes arrive on the HAL's thread while the JavaScript thread stores
// audio, reconnects and finally destroys the microphone.
TEST_F(VocaletBackend, DeviceChangesDuringStoresAndReconnects) {
  WriteDevices({Device("s16", 48000, false, 96)});
  Start(Fmt("s16"));
  std::string error;
  for (int i = 0; i < 24; ++i) {
    WriteDevices({Device(i % 2 ? "flt" : "s16", i % 3 ? 48000 : 32000, false, 96)});
    for (int k = 0; k < 4; ++k) {
      Enqueue(Ramp(0, 96), &error);  // may meet a format change: refused, never misread
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    if (i % 8 == 7) {
      ASSERT_TRUE(mic_->ConnectToMicrophone(kMic, error)) << error;
      Vocalet::Format format = mic_->GetMicrophoneSinkFormat();
      ASSERT_TRUE(mic_->InitMicrophoneInput(format, error)) << error;
    }
  }
  mic_.reset();
  EXPECT_EQ(coreaudio_standin::CountPropertyListeners(kMic), 0);
}

}  // namespace
