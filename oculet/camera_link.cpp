#include "camera_link.h"

#include <algorithm>
#include <map>
#include <utility>

#include "camera_properties.h"
#include "foundation.h"

namespace camera = platform::camera;
namespace media = platform::media;
namespace foundation = platform::foundation;

namespace oculet {

const char* const kCameraNotResponding = "Camera is not responding";
const char* const kCameraNotRespondingWriteUnknown =
    "Camera is not responding; the outcome of the write is unknown (it may still take effect)";

std::string NotRespondingAnswer(CameraLiveness::Outcome outcome, const std::string& why, bool write) {
  // A write the camera had when it was given up on may still take effect.
  if (write && outcome == CameraLiveness::Outcome::kGivenUp) return kCameraNotRespondingWriteUnknown;
  if (why.empty()) return kCameraNotResponding;
  return std::string(kCameraNotResponding) + ": " + why;
}

bool DeviceAnswers(camera::CameraSystem& system, camera::ObjectID device) {
  camera::PropertyValue value;
  return system.GetPropertyData(device, {camera::kPropertyDeviceIsAlive}, &value) != camera::kErrTimeout;
}

namespace {

using LinkKey = std::pair<const void*, camera::ObjectID>;  // the system's view, the device

// The links of the process, one per camera system and device.
struct Links {
  std::mutex mu;
  std::map<LinkKey, std::weak_ptr<CameraLink>> links;
};

Links& AllLinks() {
  static Links* links = new Links();  // lives for the process: calls left running may outlive everything else
  return *links;
}

// Whether the system lists the device (a camera whose process ended is taken off the
// list; one that ended this process's connection while it runs is listed again once the
// list has connected again). A list that cannot be read says nothing.
enum class Listing { kListed, kNotListed, kUnknown };
Listing DeviceListed(camera::CameraSystem& system, camera::ObjectID device) {
  camera::PropertyValue value;
  if (system.GetPropertyData(camera::kSystemObject, {camera::kPropertyDevices}, &value) != camera::kNoError)
    return Listing::kUnknown;
  const auto* ids = value.AsObjectList();
  if (!ids) return Listing::kUnknown;
  return std::find(ids->begin(), ids->end(), device) != ids->end() ? Listing::kListed : Listing::kNotListed;
}

}  // namespace

std::shared_ptr<CameraLink> CameraLink::Open(camera::CameraSystem& system, CameraServiceManager& manager,
                                             const CameraIds& ids, const LivenessSettings& liveness) {
  Links& all = AllLinks();
  std::shared_ptr<CameraLink> earlier;  // let go of only after the lock: it may be the last hold
  std::lock_guard<std::mutex> lock(all.mu);
  std::weak_ptr<CameraLink>& slot = all.links[LinkKey(system.Identity(), ids.device)];
  earlier = slot.lock();
  if (earlier && !earlier->Gone() && earlier->ids_.source == ids.source && earlier->ids_.sink == ids.sink)
    return earlier;
  std::shared_ptr<CameraLink> link(new CameraLink(system, manager, ids, liveness));
  slot = link;
  return link;
}

// The camera's liveness probe: a read of its device's 'livn', which the camera's process
// answers apart from its camera calls.
static CameraLiveness::Probe DeviceProbe(std::shared_ptr<camera::CameraSystem> system, camera::ObjectID device) {
  return [system = std::move(system), device] { return DeviceAnswers(*system, device); };
}

CameraLink::CameraLink(camera::CameraSystem& system, CameraServiceManager& manager, const CameraIds& ids,
                       const LivenessSettings& liveness)
    : system_(system.Share()), manager_(manager), ids_(ids), shared_(std::make_shared<Shared>()),
      queue_("oculet-camera"),
      liveness_("oculet-alive", DeviceProbe(system_, ids.device), CameraLiveness::Probing::kAlways, liveness.timing,
                liveness.clock) {
  shared_->ids = ids;
}

CameraLink::~CameraLink() {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    if (polling_) manager_.stopEventsPollingTimer(*polling_);
  }
  Links& all = AllLinks();
  std::lock_guard<std::mutex> lock(all.mu);
  auto it = all.links.find(LinkKey(system_->Identity(), ids_.device));
  if (it != all.links.end() && it->second.expired()) all.links.erase(it);
}

// ---- polling -----------------------------------------------------------------------------------------

bool CameraLink::Watch(const std::shared_ptr<CameraWatcher>& watcher, std::string* why) {
  {
    std::lock_guard<std::mutex> lock(watcher->mu);
    watcher->link = shared_.get();
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->watchers.push_back(watcher);
  }
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    if (watching_ > 0) {
      ++watching_;
      RequestPoll();
      return true;
    }
    // Its first run comes at once.
    if (const auto token = manager_.startEventsPollingTimerWithBlock([this] { Tick(); }, why)) {
      polling_ = token;
      ++watching_;
      return true;
    }
  }
  // No polling: watched by nobody.
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto& list = shared_->watchers;
    list.erase(std::find(list.begin(), list.end(), watcher));
  }
  std::lock_guard<std::mutex> lock(watcher->mu);
  if (watcher->link == shared_.get()) watcher->link = nullptr;
  return false;
}

void CameraLink::Unwatch(const std::shared_ptr<CameraWatcher>& watcher) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto& list = shared_->watchers;
    auto it = std::find(list.begin(), list.end(), watcher);
    if (it == list.end()) return;
    list.erase(it);
  }
  {
    // A poll that is raising events to the watcher ends first.
    std::lock_guard<std::mutex> lock(watcher->mu);
    if (watcher->link == shared_.get()) watcher->link = nullptr;
  }
  std::lock_guard<std::mutex> lock(watchMu_);
  if (--watching_ == 0 && polling_) {
    manager_.stopEventsPollingTimer(*polling_);
    polling_.reset();
  }
}

void CameraLink::Tick() {
  // A camera that does not answer is not polled: a poll would only wait for it. Its
  // probes tell when it answers again (a monitor that could not start is tried again).
  if (liveness_.Resume() && liveness_.Responding()) RequestPoll();
}

void CameraLink::RequestPoll() {
  // One poll at a time; a poll that finds the camera busy waits for the next round, as
  // does one whose thread could not start.
  if (!queue_.Idle()) return;
  queue_.Post([shared = shared_, system = system_, liveness = liveness_.Observer()] {
    shared->Poll(*system, liveness);
  });
}

void CameraLink::Shared::Poll(camera::CameraSystem& system, const std::function<CameraLiveness::Seen()>& liveness) {
  int32_t count = 0;
  std::string error;
  const CameraLiveness::Seen before = liveness();
  bool ok = GetClientCount(system, ids.source, count, error);
  bool reached = true;
  if (ok) {
    gone = false;  // the device answers under its id: its process runs
  } else {
    const Listing listing = DeviceListed(system, ids.device);
    if (listing == Listing::kListed) {
      // Listed (again): the camera may have ended this process's connection while its
      // process runs, and the list connected again, the device under the id it had.
      gone = false;
      error.clear();
      ok = GetClientCount(system, ids.source, count, error);
      if (!ok) {
        // A read that failed because the camera could not be reached (the connection
        // it ended is still going) says nothing: the next poll reads again.
        camera::PropertyValue alive;
        reached = system.GetPropertyData(ids.device, {camera::kPropertyDeviceIsAlive}, &alive) == camera::kNoError;
      }
    } else if (listing == Listing::kNotListed) {
      gone = true;
    }
  }
  if (!gone) RestartSinkIfLost(system);
  const CameraLiveness::Seen after = liveness();
  // A read during which the camera did not answer (it was stopped, perhaps longer than
  // the platform waits, so that a part of the read timed out) says nothing about its
  // clients: a camera that comes back brings them along. A camera gone streams to nobody.
  if (!gone && (!reached || !before.responding || !after.responding || after.silences != before.silences)) return;
  std::vector<std::shared_ptr<CameraWatcher>> targets;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A failure is logged once, until the count is read again or another failure comes.
    const std::string logged = ok ? std::string() : error;
    if (logged != lastPollError && !logged.empty()) foundation::NSLog("%s", logged.c_str());
    lastPollError = logged;
    targets = watchers;
  }
  // No count is no client: a camera whose process ended streams to nobody.
  const bool running = ok && count != 0;
  for (const auto& watcher : targets) {
    std::lock_guard<std::mutex> lock(watcher->mu);
    if (watcher->link != this) continue;  // it left meanwhile
    if (running != watcher->lastRunning) {
      watcher->lastRunning = running;
      if (watcher->events) watcher->events->OnStateChanged(running);
    }
    if (count != watcher->lastClientCount) {
      if (watcher->events) watcher->events->OnConnectedClientsChanged();
      watcher->lastClientCount = count;
    }
  }
}

// ---- the sink stream ---------------------------------------------------------------------------------

bool CameraLink::Shared::CountStart(SinkStart& start) {
  std::lock_guard<std::mutex> lock(mu);
  if (start.released) return sinkStarts > 0;
  if (!start.held) {
    start.held = true;
    ++sinkStarts;
  }
  return true;
}

void CameraLink::Shared::RestartSinkIfLost(camera::CameraSystem& system) {
  std::shared_ptr<media::SimpleQueue> current;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (sinkStarts == 0) return;
    current = sinkQueue;
  }
  std::shared_ptr<media::SimpleQueue> queue;
  if (system.CopyStreamBufferQueue(ids.sink, [](camera::ObjectID) {}, &queue) != camera::kNoError || queue == current)
    return;
  // The stream stopped with the connection it was started on.
  const camera::Status started = system.StartStream(ids.device, ids.sink);
  {
    std::lock_guard<std::mutex> lock(mu);
    sinkQueue = queue;
    if (sinkStarts > 0 || started != camera::kNoError) return;
  }
  system.StopStream(ids.device, ids.sink);  // every start was given back meanwhile
}

std::shared_ptr<media::SimpleQueue> CameraLink::SinkQueue() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->sinkQueue;
}

bool CameraLink::StartSink(const std::shared_ptr<SinkStart>& start, std::string& error) {
  struct Outcome {
    camera::Status copied = camera::kNoError;
    camera::Status started = camera::kNoError;
    std::shared_ptr<media::SimpleQueue> queue;
  };
  const CameraIds ids = ids_;
  CameraLiveness::Outcome how;
  std::string why;
  std::optional<Outcome> outcome = Call<Outcome>([shared = shared_, ids, start](camera::CameraSystem& system) {
    Outcome o;
    // The queue-altered callback touches nothing of the client.
    o.copied = system.CopyStreamBufferQueue(ids.sink, [](camera::ObjectID) {}, &o.queue);
    if (o.copied != camera::kNoError) return o;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->sinkQueue = o.queue;  // kept even when the stream does not start
    }
    o.started = system.StartStream(ids.device, ids.sink);
    // Given back while the start was under way, and nobody else's: stopped again.
    if (o.started == camera::kNoError && !shared->CountStart(*start)) system.StopStream(ids.device, ids.sink);
    return o;
  }, &how, &why);
  if (!outcome) {
    error = NotRespondingAnswer(how, why);
    return false;
  }
  if (outcome->copied != camera::kNoError) {
    error = "Can't copy buffer queue. Error: " + std::to_string(outcome->copied);
    return false;
  }
  if (outcome->started != camera::kNoError) {
    error = "Can't start stream. Error: " + std::to_string(outcome->started);
    return false;
  }
  return true;
}

void CameraLink::StopSink(const std::shared_ptr<SinkStart>& start) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (start->released) return;
    start->released = true;
    if (!start->held) return;
    start->held = false;
    if (--shared_->sinkStarts > 0) return;
  }
  if (shared_->gone) return;  // the stream went with the camera
  // Not waited for: a camera that hangs must not hold the caller. The count is looked at
  // again when the stop runs, after every start queued before it.
  std::string why;
  const bool posted = queue_.Post([shared = shared_, system = system_] {
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->sinkStarts > 0) return;
    }
    system->StopStream(shared->ids.device, shared->ids.sink);
  }, &why);
  if (!posted) foundation::NSLog("Can't stop the camera's sink stream: %s", why.c_str());
}

}  // namespace oculet
