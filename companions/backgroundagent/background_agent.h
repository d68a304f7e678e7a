// oculet-backgroundagent: finds the virtual camera's source stream, listens to its client
// count ('clnt') and starts the desktop application when the count rises from zero,
// that is when a first video application starts reading from the camera.
//
// The camera is searched for every 300 seconds until it is found. Once found, the agent
// also follows the camera's device list: when the camera extension is restarted (its
// stream gets another id) the agent finds the new stream and listens to it instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera_client.h"
#include "foundation.h"
#include "task.h"

namespace backgroundagent {

inline constexpr const char* kCameraName = "Pellix Camera";
inline constexpr double kRetryIntervalSeconds = 300;
// The agent's settings (user defaults) and the one it reads.
inline constexpr const char* kSettingsDomain = "com.nordquill.backgroundagent";
inline constexpr const char* kMainApplicationSetting = "mainApplicationBundleIdentifier";

// A reading that gives a value or says why it could not.
template <typename T>
struct Reading {
  std::optional<T> value;
  std::string failure;
};

// The bundle identifier of the desktop application: the setting, else the built-in one.
std::string MainApplicationBundleIdentifier();

// A four-letter text to its code (first letter most significant); none, after printing
// "String must be exactly four characters", for any other text.
std::optional<uint32_t> fourCharCodeFromText(const std::string& text, const std::function<void(const std::string&)>& print);

class BackgroundAgent {
 public:
  using Print = std::function<void(const std::string&)>;

  BackgroundAgent(platform::camera::CameraSystem& cameras, Print print, std::string mainApplicationBundleIdentifier);
  // Removes the listeners and waits for the children it started to be reaped after it
  // asked the last one to terminate.
  ~BackgroundAgent();
  BackgroundAgent(const BackgroundAgent&) = delete;
  BackgroundAgent& operator=(const BackgroundAgent&) = delete;

  // The main thread's part: searches (every 300 seconds, on the host clock) until the
  // camera's source stream is found, then adds the listeners and returns.
  void Start();

  // The camera lookup.
  std::optional<std::string> findCaptureDevice(const std::string& name);
  std::optional<platform::camera::ObjectID> findCMIODeviceByUID(const std::string& uniqueID);
  std::optional<platform::camera::ObjectID> streamsOfDevice(platform::camera::ObjectID device);
  std::optional<platform::camera::ObjectID> findCameraStream(const std::string& name);

  // None when added; else why not.
  std::optional<std::string> addPropertyListener(platform::camera::ObjectID object, uint32_t selector,
                                                 platform::camera::PropertyListener listener,
                                                 platform::camera::ListenerID* id);
  void clientsListener(platform::camera::ObjectID object, const std::vector<platform::camera::PropertyAddress>& addresses);
  Reading<int64_t> connectedClients(platform::camera::ObjectID stream);
  Reading<std::string> readStringProperty(platform::camera::ObjectID object, const std::string& name);
  Reading<int32_t> readNumberProperty(platform::camera::ObjectID object, const std::string& name);
  void checkConnectedClients();
  void launchMainApplication(const std::vector<std::string>& arguments);
  std::shared_ptr<platform::foundation::Bundle> mainApplicationBundle();

  // The state, for a look from outside.
  std::optional<platform::camera::ObjectID> watchedStream() const;
  int64_t lastClientCount() const;
  std::shared_ptr<platform::foundation::Task> launchedTask() const;

 private:
  // The device list changed: when the watched stream is gone, find the camera again and
  // listen to its new stream.
  void devicesChanged();
  // Listens to 'clnt' of the stream (mu_ held). None when added; else why not.
  std::optional<std::string> Watch(platform::camera::ObjectID stream);
  void CheckLocked();
  // The first steps both property readings share: none when the value was read (with
  // the read's status), else the failure text.
  std::optional<std::string> ReadProperty(platform::camera::ObjectID object, const std::string& name,
                                          platform::camera::PropertyValue* value, platform::camera::Status* status);
  void LaunchLocked(const std::vector<std::string>& arguments);

  // The listeners' way back to the agent, cut when the agent goes.
  struct Link {
    std::mutex mu;
    BackgroundAgent* agent = nullptr;
  };

  platform::camera::CameraSystem& cameras_;
  const Print print_;
  const std::string bundleIdentifier_;
  const std::shared_ptr<Link> link_;

  mutable std::mutex mu_;
  std::optional<platform::camera::ObjectID> watchedStream_;
  int64_t lastClientCount_ = 0;
  std::shared_ptr<platform::foundation::Task> launchedTask_;
  platform::camera::ListenerID clientsListenerID_ = 0;
  platform::camera::ListenerID devicesListenerID_ = 0;
  // One per started child still running: waits for its end, so that it is reaped.
  struct Reaper {
    std::shared_ptr<platform::foundation::Task> task;
    std::thread thread;
  };
  std::vector<Reaper> reapers_;
};

}  // namespace backgroundagent
