// An in-process camera extension on a manual clock, and clients that talk to it through
// the platform's client side as other processes would.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <set>
#include <string>

#include "camera_client.h"
#include "camera_extension.h"
#include "cameraextensionProvider.h"
#include "dispatch.h"
#include "test_support.h"

namespace camera_test {

namespace cam = platform::camera;
namespace media = platform::media;
namespace video = platform::video;
namespace dispatch = platform::dispatch;

constexpr uint64_t kTick = dispatch::kNanosPerSecond / 30;  // the offline timer's interval

// One client process: its own connections to the camera.
struct Client {
  std::unique_ptr<cam::CameraSystem> system = std::make_unique<cam::CameraSystem>();
  cam::ObjectID device = cam::kObjectUnknown, source = cam::kObjectUnknown, sink = cam::kObjectUnknown;
  std::shared_ptr<media::SimpleQueue> sourceQueue, sinkQueue;

  void Connect() {
    auto devices = system->DiscoverCaptureDevices({cam::CaptureDeviceType::kExternal});
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].localizedName, "Pellix Camera");
    cam::PropertyValue value;
    ASSERT_EQ(system->GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value), cam::kNoError);
    ASSERT_TRUE(value.AsObjectList() && value.AsObjectList()->size() == 1);
    device = value.AsObjectList()->front();
    ASSERT_EQ(Text(device, cam::kPropertyDeviceUID), devices[0].uniqueID);
    ASSERT_EQ(system->GetPropertyData(device, {cam::kPropertyStreams}, &value), cam::kNoError);
    ASSERT_TRUE(value.AsObjectList() && value.AsObjectList()->size() == 2);
    source = (*value.AsObjectList())[0];
    sink = (*value.AsObjectList())[1];
  }
  std::string Text(cam::ObjectID object, cam::Selector selector) {
    cam::PropertyValue value;
    if (system->GetPropertyData(object, {selector}, &value) != cam::kNoError || !value.AsString()) return "<none>";
    return *value.AsString();
  }
  std::string Read(const char (&code)[5]) { return Text(source, cam::FourCC(code)); }
  cam::Status Write(const char (&code)[5], const cam::PropertyValue& value) {
    return system->SetPropertyData(source, {cam::FourCC(code)}, value);
  }
  // A round trip to the extension: everything it sent before has arrived.
  void Barrier() { Read("clnt"); }

  void StartSource() {
    ASSERT_EQ(system->CopyStreamBufferQueue(source, nullptr, &sourceQueue), cam::kNoError);
    ASSERT_EQ(system->StartStream(device, source), cam::kNoError);
  }
  void StopSource() { ASSERT_EQ(system->StopStream(device, source), cam::kNoError); }
  void StartSink() {
    ASSERT_EQ(system->CopyStreamBufferQueue(sink, nullptr, &sinkQueue), cam::kNoError);
    ASSERT_EQ(system->StartStream(device, sink), cam::kNoError);
  }
  void StopSink() { ASSERT_EQ(system->StopStream(device, sink), cam::kNoError); }
  int Drain() {
    int n = 0;
    while (sourceQueue->Dequeue()) ++n;
    return n;
  }
};

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = dispatch::ManualClock::Install();
    StartExtension();
  }
  void TearDown() override {
    clients_.clear();
    dispatch::ManualClock::Uninstall();  // sleepers on the manual clock wake up
    StopExtension();
  }
  void StartExtension() {
    provider_ = std::make_unique<oculet_extension::cameraProviderSource>();
    std::string error;
    ASSERT_TRUE(cam::ExtensionProvider::StartService(provider_->provider(), &error)) << error;
  }
  void StopExtension() {
    if (!provider_) return;
    cam::ExtensionProvider::StopService(provider_->provider());
    provider_.reset();
  }
  Client& NewClient() {
    clients_.push_back(std::make_unique<Client>());
    clients_.back()->Connect();
    return *clients_.back();
  }
  // Moves the clock by whole timer intervals; the client has then received every frame sent.
  void Step(Client& client, int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      clock_->Advance(kTick);
      client.Barrier();
    }
  }
  oculet_extension::cameraStreamSource& streamSource() { return *provider_->deviceSource()->streamSource(); }

  ScopedPlatformDirs dirs_;
  LogCapture log_;
  std::shared_ptr<dispatch::ManualClock> clock_;
  std::unique_ptr<oculet_extension::cameraProviderSource> provider_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// BGRA of a pixel of a 32-bit frame; y counted from the top row.
inline std::array<uint8_t, 4> PixelAt(const media::SampleBufferRef& frame, int x, int y) {
  auto& pixels = frame->ImageBuffer();
  pixels->LockBaseAddress(video::kLockReadOnly);
  const uint8_t* p = pixels->BaseAddress() + static_cast<size_t>(y) * pixels->BytesPerRow() + static_cast<size_t>(x) * 4;
  std::array<uint8_t, 4> bgra{p[0], p[1], p[2], p[3]};
  pixels->UnlockBaseAddress(video::kLockReadOnly);
  return bgra;
}

// The identity of the memory behind a buffer, the same in every process that maps it.
inline ino_t MemoryIdentity(const media::SampleBufferRef& buffer) {
  struct stat st {};
  fstat(buffer->ImageBuffer()->Memory()->Handle(), &st);
  return st.st_ino;
}

}  // namespace camera_test
