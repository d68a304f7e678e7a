// What the process shares about one connected camera: its device and streams, the
// thread its calls run on and whether it answers, which camera clients started its sink
// stream, and the polling of its client count for every camera client connected to it.
//
// Camera clients connected to the same camera share one link. Each keeps a share of
// its own (a watcher of the client count, a start of the sink stream) and gives back
// only that share: the polling runs while at least one client watches, the sink stream
// while at least one client has started it.
//
// The link's threads and the camera's jobs (which may run on after the link, until the
// camera lets them go) own what they use: the camera system's view among it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera_call_queue.h"
#include "camera_liveness.h"
#include "camera_client.h"
#include "camera_service_manager.h"
#include "media.h"
#include "oculet_types.h"

namespace oculet {

// The answer of a method whose camera does not answer.
extern const char* const kCameraNotResponding;
// The answer of a write given up on while the camera had it: the camera may still take it.
extern const char* const kCameraNotRespondingWriteUnknown;

// The answer of a method whose camera work did not run to its end, from how it went and
// why (CameraLiveness::Run): for a write, one the camera had when it was given up on may
// still take effect; a thread that could not start is named ("Camera is not responding:
// could not start a thread: ...").
std::string NotRespondingAnswer(CameraLiveness::Outcome outcome, const std::string& why, bool write = false);

// The liveness probe of a camera device: true when the camera's process answered a read
// of the device's 'livn' (whatever it said). A device gone answers at once (no such
// object); only a process that does not run leaves it to the platform's time-out.
bool DeviceAnswers(platform::camera::CameraSystem& system, platform::camera::ObjectID device);

struct CameraIds {
  platform::camera::ObjectID device = platform::camera::kObjectUnknown;
  platform::camera::ObjectID source = platform::camera::kObjectUnknown;
  platform::camera::ObjectID sink = platform::camera::kObjectUnknown;
};

// A camera client's view of the client count: where its events go and what it was last
// told. Kept by the client across its connections.
struct CameraWatcher {
  std::mutex mu;  // the fields; held while events are raised to them
  OculetEvents* events = nullptr;
  const void* link = nullptr;  // the link whose polls reach it; none when it watches none
  bool lastRunning = false;
  int32_t lastClientCount = -1;
};

// A camera client's start of the sink stream.
struct SinkStart {
  bool held = false;      // the stream was started for this client
  bool released = false;  // the client gave its share back
};

class CameraLink {
 public:
  // The process's link to the camera ids.device of system, made when there is none.
  static std::shared_ptr<CameraLink> Open(platform::camera::CameraSystem& system, CameraServiceManager& manager,
                                          const CameraIds& ids, const LivenessSettings& liveness);
  ~CameraLink();
  CameraLink(const CameraLink&) = delete;
  CameraLink& operator=(const CameraLink&) = delete;

  // False while the camera does not answer (CameraLiveness): its methods answer at once.
  bool Responding() { return liveness_.Responding(); }
  // Starts the camera's liveness monitor again when it could not start (CameraLiveness::Resume).
  bool Resume(std::string* why = nullptr) { return liveness_.Resume(why); }
  // The camera's device has left the system (its process ended).
  bool Gone() const { return shared_->gone; }

  // Runs job with this camera's system on the camera's thread and waits for its result
  // while the camera answers (CameraLiveness::Run); none when it did not, and outcome
  // and why tell how it went. One call is one method's camera work. job must own what it
  // uses (it may outlive the caller's wait).
  template <typename T>
  std::optional<T> Call(std::function<T(platform::camera::CameraSystem&)> job,
                        CameraLiveness::Outcome* outcome = nullptr, std::string* why = nullptr) {
    return liveness_.Call<T>(queue_, [system = system_, job = std::move(job)] { return job(*system); }, outcome,
                             why);
  }

  // Events of the client count go to watcher from now on; the first poll comes soon.
  // False, with why, when the polling thread could not start: nothing is watched then.
  bool Watch(const std::shared_ptr<CameraWatcher>& watcher, std::string* why = nullptr);
  // After this returns, no event of this link reaches watcher.
  void Unwatch(const std::shared_ptr<CameraWatcher>& watcher);

  // Copies the sink stream's buffer queue and starts the stream for start (once counted
  // per start, however often it is started). False with error on failure.
  bool StartSink(const std::shared_ptr<SinkStart>& start, std::string& error);
  // Gives start's share back; the sink stream stops with the last share.
  void StopSink(const std::shared_ptr<SinkStart>& start);
  // The sink stream's buffer queue in this process, once copied: frames go there. It is
  // another one after the camera ended this process's connection and the stream was
  // started again on the new one.
  std::shared_ptr<platform::media::SimpleQueue> SinkQueue();

 private:
  // What the camera's calls share with the link; they may outlive it.
  struct Shared {
    CameraIds ids;
    std::atomic<bool> gone{false};
    std::mutex mu;  // the fields below
    std::vector<std::shared_ptr<CameraWatcher>> watchers;
    int sinkStarts = 0;
    std::shared_ptr<platform::media::SimpleQueue> sinkQueue;
    std::string lastPollError;  // what the last poll logged; empty after a poll that read the count
    // The polling block's work, on the camera's thread; liveness tells whether the camera
    // answered throughout.
    void Poll(platform::camera::CameraSystem& system, const std::function<CameraLiveness::Seen()>& liveness);
    // When the sink stream runs for a client but its queue is not the one the platform
    // has now (the camera ended the connection it was started on, and the device list
    // connected again), starts it again on the new connection.
    void RestartSinkIfLost(platform::camera::CameraSystem& system);
    // Counts the stream as started for start; false when the stream is to stop again
    // (start was given back meanwhile and no other start holds it).
    bool CountStart(SinkStart& start);
  };

  CameraLink(platform::camera::CameraSystem& system, CameraServiceManager& manager, const CameraIds& ids,
             const LivenessSettings& liveness);
  // The polling block: polls unless a call is under way or the camera does not answer.
  void Tick();
  void RequestPoll();

  const std::shared_ptr<platform::camera::CameraSystem> system_;
  CameraServiceManager& manager_;
  const CameraIds ids_;
  std::shared_ptr<Shared> shared_;
  CameraCallQueue queue_;
  CameraLiveness liveness_;
  std::mutex watchMu_;  // polling_ and the number of watchers
  std::optional<CameraServiceManager::PollingToken> polling_;
  size_t watching_ = 0;
};

}  // namespace oculet
