// Helpers of the bridge's native tests: private platform folders, unified-log capture,
// generous waits, and a camera extension of the test's own making (in this process,
// reached through the platform's client side as from another process), whose
// connections the test may end.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_client.h"
#include "camera_extension.h"
#include "foundation.h"
#include "test_support.h"  // the camera tests' temporary folders and waits

namespace oculet_test {

namespace cam = platform::camera;
namespace media = platform::media;
namespace video = platform::video;
namespace foundation = platform::foundation;

using camera_test::ScopedPlatformDirs;
using camera_test::TempDir;

// Records of the unified log written while it lives.
class LogRecords {
 public:
  LogRecords() {
    foundation::SetLogRecordHook([this](const foundation::LogRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogRecords() { foundation::SetLogRecordHook(nullptr); }
  std::vector<foundation::LogRecord> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Texts of the records of one subsystem (empty: the default log and NSLog).
  std::vector<std::string> Texts(const std::string& subsystem) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.subsystem == subsystem) out.push_back(r.text);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<foundation::LogRecord> records_;
};

inline bool WaitUntil(const std::function<bool()>& condition, double seconds = 20.0) {
  return camera_test::WaitUntil(condition, seconds);
}

inline cam::PropertyName Custom(const char (&code)[5]) { return cam::CustomPropertyName(cam::FourCC(code)); }

// The camera services of the runtime folder end every connection of theirs, as a camera
// does with a client it gives up on, while they go on running: the socket of each
// connection they accepted (the process's own descriptors whose address is a service's
// socket and that do not listen) is shut down. The number shut down.
inline int EndCameraConnections() {
  const std::string dir = cam::CameraServiceDirectory(false);
  int ended = 0;
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  for (int fd : fds) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX)
      continue;
    const std::string path(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
    if (path.rfind(dir + "/", 0) != 0) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
    if (shutdown(fd, SHUT_RDWR) == 0) ++ended;
  }
  return ended;
}

// A stream whose properties are a table the test fills and reads. Asked to, it announces
// every change of a value (the test's and the clients' writes) to its clients, as a
// camera does.
class FakeStream : public cam::StreamSource {
 public:
  explicit FakeStream(std::vector<cam::StreamFormat> formats) : formats_(std::move(formats)) {}
  void Attach(const std::shared_ptr<cam::ExtensionStream>& stream) {
    std::lock_guard<std::mutex> lock(mu_);
    stream_ = stream;
  }
  void AnnounceChanges(bool announce) { announce_ = announce; }
  void Put(const cam::PropertyName& name, cam::PropertyState state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      properties_[name] = state;
    }
    Announce({{name, state}});
  }
  // Reads of the property by clients so far.
  int Reads(const cam::PropertyName& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_[name];
  }
  void Remove(const cam::PropertyName& name) {
    std::lock_guard<std::mutex> lock(mu_);
    properties_.erase(name);
  }
  std::string Text(const cam::PropertyName& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = properties_.find(name);
    return it != properties_.end() && it->second.AsString() ? *it->second.AsString() : "<none>";
  }
  // Names written, in order.
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  void FailWrites(bool fail) { failWrites_ = fail; }
  // Refuses every write of the property name from now on (the others are taken).
  void RefuseWritesOf(const cam::PropertyName& name) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.push_back(name);
  }
  int Starts() const { return starts_; }
  int Stops() const { return stops_; }
  // While held, the stream answers nothing about its properties, and its camera (whose
  // requests are served one after another) no request: a camera whose work takes long.
  // Its process still answers the liveness probe, on the connection's own thread.
  void Hold() {
    std::lock_guard<std::mutex> lock(holdMu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(holdMu_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Requests that wait for the hold now.
  int Holding() {
    std::lock_guard<std::mutex> lock(holdMu_);
    return holding_;
  }
  // While writes are held, a write waits in the camera (as one of a large image that the
  // camera decodes); other requests wait behind it.
  void HoldWrites() {
    std::lock_guard<std::mutex> lock(holdMu_);
    writesHeld_ = true;
  }
  void ReleaseWrites() {
    {
      std::lock_guard<std::mutex> lock(holdMu_);
      writesHeld_ = false;
    }
    released_.notify_all();
  }
  int HoldingWrites() {
    std::lock_guard<std::mutex> lock(holdMu_);
    return holdingWrites_;
  }

  std::vector<cam::StreamFormat> Formats() override { return formats_; }
  cam::PropertySet AvailableProperties() override {
    {
      std::unique_lock<std::mutex> hold(holdMu_);
      ++holding_;
      released_.wait(hold, [this] { return !held_; });
      --holding_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    cam::PropertySet set;
    for (auto& [name, state] : properties_) set.insert(name);
    return set;
  }
  bool StreamProperties(const cam::PropertySet& properties, cam::PropertyStates* out, std::string*) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : properties) {
      ++reads_[p];
      auto it = properties_.find(p);
      if (it != properties_.end()) (*out)[p] = it->second;
    }
    return true;
  }
  bool SetStreamProperties(const cam::PropertyStates& properties, std::string*) override {
    {
      std::unique_lock<std::mutex> hold(holdMu_);
      ++holdingWrites_;
      released_.wait(hold, [this] { return !writesHeld_; });
      --holdingWrites_;
    }
    if (failWrites_) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [name, state] : properties)
        if (std::find(refused_.begin(), refused_.end(), name) != refused_.end()) return false;
      for (const auto& [name, state] : properties) {
        writes_.push_back(name);
        properties_[name].value = state.value;
      }
    }
    Announce(properties);
    return true;
  }
  bool AuthorizedToStartStream(const cam::ClientRef&) override { return true; }
  bool StartStream(std::string*) override {
    ++starts_;
    return true;
  }
  bool StopStream(std::string*) override {
    ++stops_;
    return true;
  }

 private:
  void Announce(const cam::PropertyStates& changed) {
    if (!announce_) return;
    std::shared_ptr<cam::ExtensionStream> stream;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stream = stream_.lock();
    }
    if (stream) stream->NotifyPropertiesChanged(changed);
  }

  std::mutex mu_;
  std::weak_ptr<cam::ExtensionStream> stream_;
  std::vector<cam::StreamFormat> formats_;
  std::map<cam::PropertyName, cam::PropertyState> properties_;
  std::map<cam::PropertyName, int> reads_;
  std::vector<std::string> writes_;
  std::vector<cam::PropertyName> refused_;
  std::atomic<bool> failWrites_{false};
  std::atomic<bool> announce_{false};
  std::atomic<int> starts_{0}, stops_{0};
  std::mutex holdMu_;
  std::condition_variable released_;
  bool held_ = false;
  int holding_ = 0;
  bool writesHeld_ = false;
  int holdingWrites_ = 0;
};

class FakeDevice : public cam::DeviceSource {
 public:
  cam::PropertySet AvailableProperties() override { return {}; }
  bool DeviceProperties(const cam::PropertySet&, cam::PropertyStates*, std::string*) override { return true; }
  bool SetDeviceProperties(const cam::PropertyStates&, std::string*) override { return true; }
};

class FakeProvider : public cam::ProviderSource {
 public:
  bool ConnectClient(const cam::ClientRef&, std::string*) override { return true; }
  void DisconnectClient(const cam::ClientRef&) override {}
  cam::PropertySet AvailableProperties() override { return {}; }
  bool ProviderProperties(const cam::PropertySet&, cam::PropertyStates*, std::string*) override { return true; }
  bool SetProviderProperties(const cam::PropertyStates&, std::string*) override { return true; }
};

// Cameras published by this process: each with a name and a number of streams (the
// first a source stream with the custom properties, the others sinks of 1280x720 BGRA).
class FakeExtension {
 public:
  struct Camera {
    FakeDevice source;
    std::vector<std::unique_ptr<FakeStream>> streams;
    std::shared_ptr<cam::ExtensionDevice> device;
    FakeStream& Source() { return *streams[0]; }
    FakeStream& Sink() { return *streams[1]; }
  };

  FakeExtension(const std::vector<std::pair<std::string, int>>& cameras) {
    provider_ = cam::ExtensionProvider::Create(&providerSource_, nullptr);
    media::FormatDescriptionRef description;
    media::VideoFormatDescription::Create(video::kPixelFormat32BGRA, 1280, 720, &description);
    const media::Time frame = media::Time::Make(1, 30);
    const cam::StreamFormat format{description, frame, frame, {}};
    for (const auto& [name, streamCount] : cameras) {
      auto camera = std::make_unique<Camera>();
      const foundation::Uuid id = foundation::Uuid::Random();
      camera->device = cam::ExtensionDevice::Create(name, id, id.ToString(), &camera->source);
      std::string error;
      provider_->AddDevice(camera->device, &error);
      for (int i = 0; i < streamCount; ++i) {
        camera->streams.push_back(std::make_unique<FakeStream>(std::vector<cam::StreamFormat>{format}));
        auto stream = cam::ExtensionStream::Create(name + (i == 0 ? ".Video" : ".Sink"), foundation::Uuid::Random(),
                                                   i == 0 ? cam::StreamDirection::kSource : cam::StreamDirection::kSink,
                                                   cam::StreamClockType::kHostTime, camera->streams.back().get());
        camera->device->AddStream(stream, &error);
        camera->streams.back()->Attach(stream);
      }
      FakeStream& source = camera->Source();
      source.Put(Custom("ofim"), cam::PropertyState(""));
      source.Put(Custom("frmt"), cam::PropertyState("RGBA"));
      source.Put(Custom("resl"), cam::PropertyState("1280x720"));
      cam::PropertyState readOnly;
      readOnly.readOnly = true;
      readOnly.value = std::string("BGRA,NV12");
      source.Put(Custom("sfmt"), readOnly);
      readOnly.value = std::string("1280x720");
      source.Put(Custom("sres"), readOnly);
      readOnly.value = std::string("0");
      source.Put(Custom("clnt"), readOnly);
      cameras_.push_back(std::move(camera));
    }
    std::string error;
    started_ = cam::ExtensionProvider::StartService(provider_, &error);
  }
  ~FakeExtension() { Stop(); }
  void Stop() {
    if (started_) cam::ExtensionProvider::StopService(provider_);
    started_ = false;
  }
  bool started() const { return started_; }
  Camera& camera(size_t i = 0) { return *cameras_[i]; }

 private:
  FakeProvider providerSource_;
  std::shared_ptr<cam::ExtensionProvider> provider_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  bool started_ = false;
};

}  // namespace oculet_test
