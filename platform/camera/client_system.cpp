// The client side of the camera platform: connections to the camera services published
// in the runtime folder, object ids, properties, listeners and stream buffer queues.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "camera_client.h"
#include "camera_extension.h"
#include "dispatch.h"
#include "foundation.h"
#include "processes.h"
#include "system_extensions.h"
#include "wire.h"

namespace platform::camera {
namespace {

// How long a connection to a camera service may take, from the socket's connect (which
// waits for room while the service's listen backlog is full, as when its process is
// stopped) to its welcome (which may wait behind the camera's work).
constexpr std::chrono::milliseconds kConnectTimeout{5000};
// How long a message may wait for room in the socket once connected.
constexpr std::chrono::milliseconds kSendTimeout{2000};
// How often the service folder is looked at while someone waits for new cameras.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

// The value of a setting that is a whole number within [least, most]; none when the
// setting is missing, not a number or out of range.
std::optional<long> WholeNumberSetting(const char* name, long least, long most) {
  const char* setting = std::getenv(name);
  if (!setting || !*setting) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(setting, &end, 10);
  if (errno != 0 || *end != '\0' || value < least || value > most) return std::nullopt;
  return value;
}

// The capacity of a sink stream's queue in the writer's process: what the extension asks
// for, but at least 4. A consume request waits for the writer's next buffer (below), so a
// steady writer mostly finds its queue empty; the room is for the moments the extension
// falls behind (a busy machine, a slow scaling), about 130 ms at 30 frames a second.
// Answered at once instead, a queue of 1 dropped one frame in seven to ten and 4 none
// (bench/oculet/end_to_end.js). The setting PELLIX_CAMERA_SINK_QUEUE_CAPACITY (1..64)
// names another capacity.
int32_t SinkQueueCapacity(int32_t asked) {
  constexpr int32_t kMinimum = 4;
  if (auto value = WholeNumberSetting("PELLIX_CAMERA_SINK_QUEUE_CAPACITY", 1, 64)) return static_cast<int32_t>(*value);
  return std::max(asked, kMinimum);
}

// How long a consume request that finds a started sink stream's queue empty waits in the
// writer's process for the writer's next buffer before it is answered with none; a buffer
// that comes meanwhile is sent at once, and an answer with a buffer says more are coming,
// so the extension asks again at once and its next request waits in turn. The extension
// pauses 1/30 s whenever an answer says no more are waiting: answered at once, and told
// "no more" after each buffer, a steady writer's frames waited for part of that pause
// (half a frame interval on average, whatever the queue's depth). The wait covers
// the frame interval of writers down to about 10 frames a second, with room for their
// timers' jitter, and stays far below the 5 s after which the extension takes a silent
// writer for dead. The setting PELLIX_CAMERA_SINK_CONSUME_WAIT_MS (0..4000 ms; 0 answers
// at once) names another wait.
std::chrono::milliseconds SinkConsumeWait() {
  constexpr std::chrono::milliseconds kDefault{100};
  if (auto value = WholeNumberSetting("PELLIX_CAMERA_SINK_CONSUME_WAIT_MS", 0, 4000))
    return std::chrono::milliseconds(*value);
  return kDefault;
}
// How long a request waits for the camera's answer: only a hung extension makes it wait
// this long; one that ends closes the socket at once. The platform waits 30 s; the
// setting PELLIX_CAMERA_REQUEST_TIMEOUT_MS (100..600000 ms) names another wait.
std::chrono::milliseconds RequestTimeout() {
  constexpr std::chrono::milliseconds kDefault{30000};
  if (auto value = WholeNumberSetting("PELLIX_CAMERA_REQUEST_TIMEOUT_MS", 100, 600000))
    return std::chrono::milliseconds(*value);
  return kDefault;
}

// Consume requests one connection keeps waiting at a time (the extension has one per
// sink start); any beyond are answered at once.
constexpr size_t kMaxWaitingConsumes = 8;

using SteadyClock = std::chrono::steady_clock;

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

class CameraSystem::Impl {
 public:
  Impl() : notify_(dispatch::Queue::CreateSerial("camera-client", dispatch::QualityOfService::kUserInteractive)) {}
  ~Impl();

  bool HasProperty(ObjectID object, const PropertyAddress& address);
  Status Settable(ObjectID object, const PropertyAddress& address, bool* settable);
  Status Size(ObjectID object, const PropertyAddress& address, uint32_t* size);
  Status Get(ObjectID object, const PropertyAddress& address, PropertyValue* value);
  Status Set(ObjectID object, const PropertyAddress& address, const PropertyValue& value);
  Status AddListener(ObjectID object, const PropertyAddress& address, PropertyListener listener, ListenerID* id);
  Status RemoveListener(ListenerID id);
  Status CopyQueue(ObjectID stream, QueueAlteredProc altered, std::shared_ptr<media::SimpleQueue>* queue);
  Status Start(ObjectID device, ObjectID stream, bool start);
  Status SetScheduledOutputProc(ObjectID stream, ScheduledOutputProc proc);
  std::vector<CaptureDevice> Discover(const std::vector<CaptureDeviceType>& types);
  uint64_t ConsumeAnswered(ObjectID stream);
  size_t ConsumeWaiting(ObjectID stream);
  ListenerID AddConnectedObserver(CaptureDeviceObserver observer);
  void RemoveConnectedObserver(ListenerID id);

 private:
  struct Held {
    media::SampleBufferRef buffer;
    int count = 0;
  };
  // A consume request that found its sink queue empty.
  struct WaitingConsume {
    uint64_t id;
    ObjectID stream;
    SteadyClock::time_point deadline;
  };
  struct Conn {
    ~Conn() {
      close(fd);
      if (wake >= 0) close(wake);
    }
    int fd = -1;
    // Wakes the reader thread to look at its waiting consume requests: a sink queue got a
    // buffer, or a sink stream stopped. Writing to it never blocks.
    int wake = -1;
    std::vector<WaitingConsume> waiting;  // reader thread only
    // How many of `waiting` wait on each stream, told again whenever `waiting` changed.
    std::map<ObjectID, size_t> waitingOn;  // under mu
    void CountWaiting() {
      std::lock_guard<std::mutex> lock(mu);
      waitingOn.clear();
      for (const auto& w : waiting) ++waitingOn[w.stream];
    }
    void Wake() {
      const uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    }
    std::string path;
    // The socket file connected to: one put in its place is another service.
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    // The process of the service (the kernel's word) and its start time: a socket file
    // made anew may get the inode of the one it replaced, and a process started anew the
    // id of one that ended.
    pid_t servicePid = 0;
    uint64_t serviceStart = 0;
    std::thread reader;
    std::atomic<bool> alive{true};
    std::mutex mu;  // pending, held, waitingOn
    std::map<uint64_t, std::pair<bool, wire::Message>> replies;
    std::condition_variable replied;
    std::map<uint64_t, Held> held;
    wire::MappingCache cache;  // reader thread only
    std::map<uint32_t, ObjectID> local;  // remote id -> local id
    // Each message is one record of the socket, sent whole by one call: messages of
    // several threads never mix, and none waits while another's large payload is put
    // into its shared memory (a liveness read beside an offline image of many megabytes).
    bool Send(uint32_t type, uint64_t id, const wire::Writer& w, const std::vector<int>& fds = {}) {
      if (!alive) return false;
      return wire::Send(fd, type, id, w.bytes, fds);
    }
  };
  using ConnRef = std::shared_ptr<Conn>;

  struct Object {
    bool isDevice = false;
    std::weak_ptr<Conn> conn;
    uint32_t remote = 0;
    ObjectID device = kObjectUnknown;  // streams: their device
    std::string name;
    std::string uid;
    int direction = 0;
    std::vector<ObjectID> streams;  // devices: their streams
  };
  struct StreamState {
    std::shared_ptr<media::SimpleQueue> queue;
    QueueAlteredProc altered;
    ScheduledOutputProc scheduled;
    bool started = false;
    uint64_t sequence = 0;
    uint64_t answered = 0;
  };
  struct Listener {
    ObjectID object;
    PropertyAddress address;
    std::shared_ptr<PropertyListener> fn;
  };

  void Refresh();
  void StartWatching();
  // The connection to the service at path; none when it cannot be made. timedOut tells a
  // service that did not take the connection or welcome it within kConnectTimeout.
  ConnRef Connect(const std::string& path, bool* timedOut);
  void ReadLoop(ConnRef c);
  void OnMessage(const ConnRef& c, wire::Message& m);
  void OnFrame(const ConnRef& c, wire::Message& m);
  void OnConsumeRequest(const ConnRef& c, wire::Message& m);
  bool AnswerConsume(const ConnRef& c, uint64_t id, ObjectID stream, bool mayWait);
  void ServeWaiting(const ConnRef& c);
  void OnLost(const ConnRef& c);
  void Fire(ObjectID object, const std::vector<PropertyAddress>& addresses);
  Status Call(ObjectID object, uint32_t op, const PropertyAddress& address, const PropertyValue* in, PropertyValue* out);
  bool Lookup(ObjectID object, Object* out, ConnRef* conn);
  std::vector<ObjectID> DeviceList();
  static void SendRelease(const std::weak_ptr<Conn>& weak, uint64_t token);
  // Joins the reader threads that ended (never the caller's own).
  void JoinEnded();

  std::shared_ptr<dispatch::Queue> notify_;
  std::mutex refreshMu_;  // also unanswered_
  // The services (socket files) that did not answer a connect in time, and when: each is
  // asked again only once kConnectTimeout has passed, so that a stopped camera costs one
  // look at the cameras the bound, not every look of a lookup.
  struct Unanswered {
    dev_t device;
    ino_t inode;
    SteadyClock::time_point until;
  };
  std::map<std::string, Unanswered> unanswered_;
  std::mutex mu_;
  std::map<std::string, ConnRef> conns_;
  // Connections another one took the place of, until their reader ends.
  std::vector<ConnRef> retired_;
  // Reader threads of connections that are gone, to be joined; a connection leaves conns_
  // or retired_ when its reader ends, so that nothing of it stays behind (its socket,
  // wake descriptor, mappings, objects, stream states and the buffers in their queues).
  std::vector<std::thread> ended_;
  std::map<ObjectID, Object> objects_;
  std::map<ObjectID, StreamState> streams_;
  std::map<ListenerID, Listener> listeners_;
  std::map<ListenerID, std::shared_ptr<CaptureDeviceObserver>> connectedObservers_;
  ObjectID nextObject_ = 2;
  ListenerID nextListener_ = 1;
  std::atomic<uint64_t> nextRequest_{1};
  const std::chrono::milliseconds consumeWait_ = SinkConsumeWait();
  const std::chrono::milliseconds requestTimeout_ = RequestTimeout();
  // The ids of the objects of the camera services connected to, by service (its socket
  // file and its process) and the object's id there, so that a connection made again to a
  // service that still runs finds its objects under the ids they had. Only the entries of
  // each path's current service are kept.
  struct ServiceObject {
    std::string path;
    dev_t device;
    ino_t inode;
    pid_t pid;
    uint64_t start;  // the process's start time
    uint32_t remote;
    bool operator<(const ServiceObject& o) const {
      return std::tie(path, device, inode, pid, start, remote) <
             std::tie(o.path, o.device, o.inode, o.pid, o.start, o.remote);
    }
  };
  std::map<ServiceObject, ObjectID> serviceObjects_;
  std::atomic<int64_t> allowScreenCaptureDevices_{0};
  // The thread that looks for new cameras (see AddCaptureDeviceConnectedObserver).
  std::mutex watchMu_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  std::thread watcher_;
};

CameraSystem::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::vector<ConnRef> all;
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [path, c] : conns_) all.push_back(c);
    for (auto& c : retired_) all.push_back(c);
    conns_.clear();
    retired_.clear();
    // Threads are moved out under the lock: a reader that ends meanwhile leaves its own alone.
    for (auto& c : all)
      if (c->reader.joinable()) readers.push_back(std::move(c->reader));
    for (auto& t : ended_) readers.push_back(std::move(t));
    ended_.clear();
  }
  for (auto& c : all) {
    c->alive = false;
    shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : readers) t.join();
  notify_->Sync([] {});
}

// ---- connections -----------------------------------------------------------------------------------

void CameraSystem::Impl::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();  // each has left its loop: a join ends at once
}

void CameraSystem::Impl::Refresh() {
  std::lock_guard<std::mutex> refresh(refreshMu_);
  JoinEnded();
  std::vector<std::string> paths;
  std::string dir = CameraServiceDirectory(false);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) paths.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  bool added = false;
  std::vector<CaptureDevice> connected;
  const SteadyClock::time_point now = SteadyClock::now();
  for (auto it = unanswered_.begin(); it != unanswered_.end();)
    it = now >= it->second.until ? unanswered_.erase(it) : std::next(it);
  for (const auto& path : paths) {
    struct stat st {};
    const bool found = stat(path.c_str(), &st) == 0;
    auto silent = unanswered_.find(path);
    if (silent != unanswered_.end() && found && silent->second.device == st.st_dev && silent->second.inode == st.st_ino)
      continue;
    {
      // A connection still taken for alive whose socket was replaced (its service ended and
      // another started under the same name before the end was noticed) is not kept.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = conns_.find(path);
      if (it != conns_.end() && it->second->alive &&
          (!found || (it->second->socketDevice == st.st_dev && it->second->socketInode == st.st_ino)))
        continue;
    }
    bool timedOut = false;
    ConnRef c = Connect(path, &timedOut);
    if (timedOut && found) unanswered_[path] = Unanswered{st.st_dev, st.st_ino, SteadyClock::now() + kConnectTimeout};
    if (c) {
      added = true;
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [remote, local] : c->local) {
        auto o = objects_.find(local);  // gone already when the camera ended at once
        if (o != objects_.end() && o->second.isDevice)
          connected.push_back(CaptureDevice{o->second.name, o->second.uid, CaptureDeviceType::kExternal});
      }
    }
  }
  if (added) Fire(kSystemObject, {PropertyAddress{kPropertyDevices}});
  if (connected.empty()) return;
  std::vector<std::shared_ptr<CaptureDeviceObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, observer] : connectedObservers_) observers.push_back(observer);
  }
  for (auto& observer : observers)
    for (const auto& device : connected) notify_->Async([observer, device] { (*observer)(device); });
}

void CameraSystem::Impl::StartWatching() {
  std::lock_guard<std::mutex> lock(watchMu_);
  if (watcher_.joinable() || watchStop_) return;
  try {
    watcher_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "camera-watch");
      std::unique_lock<std::mutex> lock(watchMu_);
      while (!watchWake_.wait_for(lock, kWatchInterval, [this] { return watchStop_; })) {
        lock.unlock();
        Refresh();
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    // New cameras are then noticed when a client asks for the device list; the next
    // observer tries again.
    foundation::NSLog("Can't watch for new cameras: could not start a thread: %s", e.code().message().c_str());
  }
}

ListenerID CameraSystem::Impl::AddConnectedObserver(CaptureDeviceObserver observer) {
  if (!observer) return 0;
  Refresh();  // the cameras there already are not news to this observer
  ListenerID id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextListener_++;
    connectedObservers_[id] = std::make_shared<CaptureDeviceObserver>(std::move(observer));
  }
  StartWatching();
  return id;
}

void CameraSystem::Impl::RemoveConnectedObserver(ListenerID id) {
  std::lock_guard<std::mutex> lock(mu_);
  connectedObservers_.erase(id);
}

CameraSystem::Impl::ConnRef CameraSystem::Impl::Connect(const std::string& path, bool* timedOut) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->path = path;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    c->socketDevice = st.st_dev;
    c->socketInode = st.st_ino;
  }
  c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake < 0) return nullptr;
  // The connect, the hello and the welcome share one bound: the socket's send time-out
  // bounds the connect's wait for room in a full backlog, and the hello's wait.
  const SteadyClock::time_point deadline = SteadyClock::now() + kConnectTimeout;
  auto left = [&deadline] {
    return static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
  };
  // The socket's send time-out: ms, at least 1 (a time-out of 0 waits for ever).
  auto boundSends = [fd](long long ms) {
    ms = std::max(ms, 1LL);
    const timeval bound{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
  };
  int connected;
  do {
    const long long ms = left();
    if (ms <= 0 || !boundSends(ms)) return nullptr;
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0 && errno == EAGAIN) *timedOut = true;  // no room in the backlog until the bound
  ucred cred{};
  socklen_t len = sizeof cred;
  if (connected != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    return nullptr;  // a socket left behind, one of another user, or a service that did not take it in time
  }
  c->servicePid = cred.pid;
  c->serviceStart = ProcessStartTime(cred.pid);
  if (left() <= 0 || !boundSends(std::min<long long>(left(), kSendTimeout.count()))) return nullptr;
  wire::Writer hello;
  hello.U32(static_cast<uint32_t>(getpid()));
  hello.Str(BaseName(foundation::ExecutablePath()));
  if (!c->Send(wire::kHello, 0, hello)) return nullptr;
  pollfd pfd{fd, POLLIN, 0};
  wire::Message welcome;
  int ready;
  do {
    const long long ms = left();
    ready = ms > 0 ? poll(&pfd, 1, static_cast<int>(ms)) : 0;
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) *timedOut = true;  // no welcome within the bound
  if (ready != 1 || wire::Receive(fd, &welcome) != 1 || welcome.type != wire::kWelcome) return nullptr;
  boundSends(kSendTimeout.count());
  wire::Reader r(welcome.payload);
  std::vector<std::pair<ObjectID, Object>> fresh;
  // Queues of streams that a connection which ended left behind, emptied after the lock
  // (declared before it: it goes after it).
  struct Emptied {
    std::vector<std::shared_ptr<media::SimpleQueue>> queues;
    ~Emptied() {
      for (auto& queue : queues)
        while (queue->Dequeue()) {
        }
    }
  } stale;
  std::unique_lock<std::mutex> lock(mu_);
  // The objects of a service connected to again keep their ids; those of a socket that
  // took another's place under the path (another process) are new.
  for (auto it = serviceObjects_.begin(); it != serviceObjects_.end();) {
    if (it->first.path == path && (it->first.device != c->socketDevice || it->first.inode != c->socketInode ||
                                   it->first.pid != c->servicePid || it->first.start != c->serviceStart))
      it = serviceObjects_.erase(it);
    else
      ++it;
  }
  std::vector<ObjectID> reused;
  auto idOf = [&](uint32_t remote) {
    if (c->socketInode == 0) return nextObject_++;  // no socket file to know the service by
    ObjectID& id =
        serviceObjects_[ServiceObject{path, c->socketDevice, c->socketInode, c->servicePid, c->serviceStart, remote}];
    if (id == kObjectUnknown) {
      id = nextObject_++;
    } else {
      reused.push_back(id);
    }
    return id;
  };
  uint64_t deviceCount = r.U64();
  if (!r.Count(deviceCount, 16)) return nullptr;
  for (uint64_t i = 0; i < deviceCount && r.Ok(); ++i) {
    Object device;
    device.isDevice = true;
    device.conn = c;
    device.remote = r.U32();
    device.name = r.Str();
    device.uid = r.Str();
    ObjectID deviceID = idOf(device.remote);
    uint64_t streamCount = r.U64();
    if (!r.Count(streamCount, 16)) return nullptr;
    for (uint64_t k = 0; k < streamCount && r.Ok(); ++k) {
      Object stream;
      stream.conn = c;
      stream.remote = r.U32();
      stream.name = r.Str();
      stream.direction = static_cast<int>(r.U32());
      stream.device = deviceID;
      ObjectID streamID = idOf(stream.remote);
      device.streams.push_back(streamID);
      c->local[stream.remote] = streamID;
      fresh.emplace_back(streamID, std::move(stream));
    }
    c->local[device.remote] = deviceID;
    fresh.emplace_back(deviceID, std::move(device));
  }
  if (!r.Ok()) return nullptr;
  // What was started on the connection that ended stopped with it: its stream states go
  // (their queues too), whether or not its reader has noticed the end yet.
  for (ObjectID id : reused) {
    auto state = streams_.find(id);
    if (state == streams_.end()) continue;
    if (state->second.queue) stale.queues.push_back(std::move(state->second.queue));
    streams_.erase(state);
  }
  for (auto& [id, object] : fresh) objects_[id] = std::move(object);
  auto old = conns_.find(path);
  if (old != conns_.end()) retired_.push_back(old->second);
  conns_[path] = c;
  try {
    c->reader = std::thread([this, c] { ReadLoop(c); });
  } catch (const std::system_error& e) {
    // Without its reader the connection is lost at once: its objects go again.
    lock.unlock();
    foundation::NSLog("Can't connect to the camera service %s: could not start a thread: %s", path.c_str(),
                      e.code().message().c_str());
    OnLost(c);
    lock.lock();
    auto it = conns_.find(path);
    if (it != conns_.end() && it->second == c) conns_.erase(it);
    return nullptr;
  }
  return c;
}

void CameraSystem::Impl::ReadLoop(ConnRef c) {
  pthread_setname_np(pthread_self(), "camera-client");
  while (c->alive) {
    int timeout = -1;
    if (!c->waiting.empty()) {
      auto first = c->waiting.front().deadline;
      for (const auto& w : c->waiting) first = std::min(first, w.deadline);
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(first - SteadyClock::now()).count()));
    }
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {c->wake, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      uint64_t count;
      (void)!read(c->wake, &count, sizeof count);
    }
    // Waiting requests first: they are older than anything still to be read.
    if (!c->waiting.empty()) ServeWaiting(c);
    if (fds[0].revents) {
      wire::Message m;
      if (wire::Receive(c->fd, &m) != 1) break;
      OnMessage(c, m);
    }
  }
  c->waiting.clear();  // the extension ends them itself when the connection closes
  c->CountWaiting();
  OnLost(c);
  // Nothing keeps the connection now: its descriptors close with the last reference.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(c->path);
  if (it != conns_.end() && it->second == c) conns_.erase(it);
  retired_.erase(std::remove(retired_.begin(), retired_.end(), c), retired_.end());
  if (c->reader.joinable()) ended_.push_back(std::move(c->reader));
}

void CameraSystem::Impl::OnLost(const ConnRef& c) {
  c->alive = false;
  shutdown(c->fd, SHUT_RDWR);
  std::vector<ObjectID> gone;
  std::vector<ObjectID> devices;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->held.clear();
    c->replied.notify_all();
  }
  // The camera's objects and stream states go; the buffers left in its streams' queues are
  // given back, also to a client that still holds such a queue.
  std::vector<std::shared_ptr<media::SimpleQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [remote, local] : c->local) {
      auto o = objects_.find(local);
      // A connection made again to the service already took the object (and reset its
      // stream state): it is not gone.
      if (o != objects_.end() && o->second.conn.lock() != c) continue;
      gone.push_back(local);
      if (o != objects_.end() && o->second.isDevice) devices.push_back(local);
      if (o != objects_.end()) objects_.erase(o);
      auto s = streams_.find(local);
      if (s != streams_.end()) {
        if (s->second.queue) queues.push_back(std::move(s->second.queue));
        streams_.erase(s);
      }
    }
  }
  for (auto& queue : queues)
    while (queue->Dequeue()) {
    }
  for (ObjectID device : devices) Fire(device, {PropertyAddress{kPropertyDeviceIsAlive}});
  if (!gone.empty()) Fire(kSystemObject, {PropertyAddress{kPropertyDevices}});
}

void CameraSystem::Impl::SendRelease(const std::weak_ptr<Conn>& weak, uint64_t token) {
  if (auto c = weak.lock()) {
    wire::Writer w;
    w.U64(token);
    c->Send(wire::kReleaseBuffer, 0, w);
  }
}

void CameraSystem::Impl::OnMessage(const ConnRef& c, wire::Message& m) {
  switch (m.type) {
    case wire::kReply: {
      std::lock_guard<std::mutex> lock(c->mu);
      auto it = c->replies.find(m.id);
      if (it != c->replies.end()) {
        it->second.first = true;
        it->second.second = std::move(m);
        c->replied.notify_all();
      }
      break;
    }
    case wire::kPropertiesChanged: {
      wire::Reader r(m.payload);
      uint32_t remote = r.U32();
      uint64_t count = r.U64();
      if (!r.Count(count, 12)) break;
      std::vector<PropertyAddress> addresses;
      for (uint64_t i = 0; i < count; ++i) {
        PropertyAddress a;
        a.selector = r.U32();
        a.scope = r.U32();
        a.element = r.U32();
        addresses.push_back(a);
      }
      auto it = c->local.find(remote);
      if (r.Ok() && it != c->local.end()) Fire(it->second, addresses);
      break;
    }
    case wire::kFrame:
      OnFrame(c, m);
      break;
    case wire::kConsumeRequest:
      OnConsumeRequest(c, m);
      break;
    case wire::kReleaseBuffer: {
      wire::Reader r(m.payload);
      uint64_t token = r.U64();
      media::SampleBufferRef drop;
      std::lock_guard<std::mutex> lock(c->mu);
      auto it = c->held.find(token);
      if (r.Ok() && it != c->held.end() && --it->second.count <= 0) {
        drop = std::move(it->second.buffer);
        c->held.erase(it);
      }
      break;
    }
    case wire::kScheduledOutput: {
      wire::Reader r(m.payload);
      uint32_t remote = r.U32();
      uint64_t sequence = r.U64();
      uint64_t hostTime = r.U64();
      auto it = c->local.find(remote);
      if (!r.Ok() || it == c->local.end()) break;
      ScheduledOutputProc proc;
      {
        std::lock_guard<std::mutex> lock(mu_);
        proc = streams_[it->second].scheduled;
      }
      ObjectID stream = it->second;
      if (proc) notify_->Async([proc, stream, sequence, hostTime] { proc(stream, sequence, hostTime); });
      break;
    }
    default:
      break;
  }
}

void CameraSystem::Impl::OnFrame(const ConnRef& c, wire::Message& m) {
  wire::Reader r(m.payload);
  uint32_t remote = r.U32();
  r.U64();  // the host time the extension gave
  wire::SampleBufferWire desc;
  if (!wire::GetSampleBuffer(r, &desc)) {
    // Unreadable: give the buffer back if at least its token could be read.
    return;
  }
  std::weak_ptr<Conn> weak = c;
  const uint64_t token = desc.token;
  auto release = [weak, token] { SendRelease(weak, token); };
  auto it = c->local.find(remote);
  std::shared_ptr<media::SimpleQueue> queue;
  QueueAlteredProc altered;
  ObjectID stream = it == c->local.end() ? kObjectUnknown : it->second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto s = streams_.find(stream);
    if (s != streams_.end() && s->second.started) {
      queue = s->second.queue;
      altered = s->second.altered;
    }
  }
  if (!queue) {
    release();
    return;
  }
  auto memory = c->cache.Map(token, m.TakeFd(0), desc.memorySize);
  if (!memory) {
    release();
    return;
  }
  media::SampleBufferRef buffer = wire::MakeSampleBuffer(desc, std::move(memory), release);
  if (!buffer || queue->Enqueue(buffer) != media::kNoErr) return;  // dropped: released with the buffer
  buffer.reset();
  if (altered) notify_->Async([altered, stream] { altered(stream); });
}

void CameraSystem::Impl::OnConsumeRequest(const ConnRef& c, wire::Message& m) {
  wire::Reader r(m.payload);
  uint32_t remote = r.U32();
  auto it = c->local.find(remote);
  ObjectID stream = !r.Ok() || it == c->local.end() ? kObjectUnknown : it->second;
  const bool mayWait = consumeWait_.count() > 0 && c->waiting.size() < kMaxWaitingConsumes;
  if (!AnswerConsume(c, m.id, stream, mayWait)) {
    c->waiting.push_back(WaitingConsume{m.id, stream, SteadyClock::now() + consumeWait_});
    c->CountWaiting();
  }
}

// Answers waiting consume requests whose queue got a buffer, whose stream stopped, or whose
// wait is over, in the order they came.
void CameraSystem::Impl::ServeWaiting(const ConnRef& c) {
  const auto now = SteadyClock::now();
  std::vector<WaitingConsume> still;
  for (const auto& w : c->waiting)
    if (!AnswerConsume(c, w.id, w.stream, now < w.deadline)) still.push_back(w);
  c->waiting.swap(still);
  c->CountWaiting();
}

// Answers a consume request with the oldest buffer of the stream's queue, or with none.
// With mayWait, a started sink stream's empty queue is not answered yet: false, and the
// request waits for the next buffer.
bool CameraSystem::Impl::AnswerConsume(const ConnRef& c, uint64_t id, ObjectID stream, bool mayWait) {
  QueueAlteredProc altered;
  uint64_t sequence = 0;
  media::SampleBufferRef buffer;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto s = streams_.find(stream);
    if (s != streams_.end() && s->second.queue) {
      auto o = objects_.find(stream);
      const bool waits = consumeWait_.count() > 0 && s->second.started && o != objects_.end() &&
                         o->second.direction == static_cast<int>(StreamDirection::kSink);
      buffer = s->second.queue->Dequeue();
      if (!buffer && waits && mayWait) return false;
      altered = s->second.altered;
      // More buffers: the queue holds more, or the writer streams and its next buffer is on
      // the way. The extension then asks again at once rather than pausing, and that request
      // waits here for the buffer.
      more = s->second.queue->Count() > 0 || (buffer && waits);
      if (buffer) sequence = s->second.sequence++;
      ++s->second.answered;
    }
  }
  wire::Writer w;
  std::vector<int> fds;
  if (buffer && buffer->ImageBuffer()) {
    const uint64_t token = buffer->ImageBuffer()->Memory()->Token();
    {
      std::lock_guard<std::mutex> lock(c->mu);
      Held& held = c->held[token];
      held.buffer = buffer;
      ++held.count;
    }
    w.U32(1);
    w.U64(sequence);
    w.U32(0);
    w.U32(more ? 1 : 0);
    wire::PutSampleBuffer(w, *buffer);
    fds.push_back(buffer->ImageBuffer()->Memory()->Handle());
  } else {
    w.U32(0);
    w.U64(0);
    w.U32(0);
    w.U32(more ? 1 : 0);
  }
  c->Send(wire::kConsumeReply, id, w, fds);
  if (buffer && altered) notify_->Async([altered, stream] { altered(stream); });
  return true;
}

void CameraSystem::Impl::Fire(ObjectID object, const std::vector<PropertyAddress>& addresses) {
  std::vector<std::shared_ptr<PropertyListener>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, l] : listeners_) {
      if (l.object != object) continue;
      for (const auto& a : addresses)
        if (a == l.address) {
          targets.push_back(l.fn);
          break;
        }
    }
  }
  for (auto& fn : targets) notify_->Async([fn, object, addresses] { (*fn)(object, addresses); });
}

// ---- objects and properties --------------------------------------------------------------------------

bool CameraSystem::Impl::Lookup(ObjectID object, Object* out, ConnRef* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(object);
  if (it == objects_.end()) return false;
  *out = it->second;
  *conn = it->second.conn.lock();
  return *conn && (*conn)->alive;
}

std::vector<ObjectID> CameraSystem::Impl::DeviceList() {
  Refresh();
  std::vector<ObjectID> ids;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [path, c] : conns_) {
    if (!c->alive) continue;
    std::vector<ObjectID> mine;
    for (auto& [remote, local] : c->local) {
      auto o = objects_.find(local);
      if (o != objects_.end() && o->second.isDevice) mine.push_back(local);
    }
    std::sort(mine.begin(), mine.end());
    ids.insert(ids.end(), mine.begin(), mine.end());
  }
  return ids;
}

Status CameraSystem::Impl::Call(ObjectID object, uint32_t op, const PropertyAddress& address, const PropertyValue* in,
                                PropertyValue* out) {
  Object o;
  ConnRef c;
  if (!Lookup(object, &o, &c)) return object == kSystemObject ? kErrUnknownProperty : kErrBadObject;
  const uint64_t id = nextRequest_.fetch_add(1);
  wire::Writer w;
  w.U32(op);
  w.U32(o.remote);
  w.U32(address.selector);
  w.U32(address.scope);
  w.U32(address.element);
  if (in) wire::PutValue(w, *in);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->replies[id].first = false;
  }
  if (!c->Send(wire::kRequest, id, w)) {
    std::lock_guard<std::mutex> lock(c->mu);
    c->replies.erase(id);
    return kErrDeviceUnavailable;
  }
  wire::Message reply;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    bool done = c->replied.wait_for(lock, requestTimeout_, [&] { return c->replies[id].first || !c->alive; });
    bool got = c->replies[id].first;
    if (got) reply = std::move(c->replies[id].second);
    c->replies.erase(id);
    if (!got) return done ? kErrDeviceUnavailable : kErrTimeout;
  }
  wire::Reader r(reply.payload);
  Status status = static_cast<Status>(r.U32());
  PropertyValue value;
  if (!wire::GetValue(r, &value)) return kErrUnspecified;
  if (out) *out = std::move(value);
  return status;
}

bool CameraSystem::Impl::HasProperty(ObjectID object, const PropertyAddress& address) {
  if (object == kSystemObject)
    return address.selector == kPropertyDevices || address.selector == kPropertyAllowScreenCaptureDevices;
  Object o;
  ConnRef c;
  if (!Lookup(object, &o, &c)) return false;
  if (o.isDevice && (address.selector == kPropertyStreams || address.selector == kPropertyDeviceIsAlive)) return true;
  return Call(object, wire::kOpHas, address, nullptr, nullptr) == kNoError;
}

Status CameraSystem::Impl::Settable(ObjectID object, const PropertyAddress& address, bool* settable) {
  *settable = false;
  if (object == kSystemObject) {
    if (address.selector == kPropertyAllowScreenCaptureDevices) *settable = true;
    return address.selector == kPropertyDevices || address.selector == kPropertyAllowScreenCaptureDevices
               ? kNoError
               : kErrUnknownProperty;
  }
  Object o;
  ConnRef c;
  if (!Lookup(object, &o, &c)) return kErrBadObject;
  if (o.isDevice && (address.selector == kPropertyStreams || address.selector == kPropertyDeviceIsAlive))
    return kNoError;
  PropertyValue value;
  Status status = Call(object, wire::kOpSettable, address, nullptr, &value);
  if (status == kNoError && value.AsInteger()) *settable = *value.AsInteger() != 0;
  return status;
}

Status CameraSystem::Impl::Size(ObjectID object, const PropertyAddress& address, uint32_t* size) {
  *size = 0;
  PropertyValue value;
  Status status;
  if (object == kSystemObject || address.selector == kPropertyStreams || address.selector == kPropertyDeviceIsAlive) {
    status = Get(object, address, &value);
    if (status == kNoError) *size = value.DataSize();
    return status;
  }
  status = Call(object, wire::kOpSize, address, nullptr, &value);
  if (status == kNoError && value.AsInteger()) *size = static_cast<uint32_t>(*value.AsInteger());
  return status;
}

Status CameraSystem::Impl::Get(ObjectID object, const PropertyAddress& address, PropertyValue* value) {
  *value = PropertyValue();
  if (object == kSystemObject) {
    if (address.selector == kPropertyAllowScreenCaptureDevices) {
      value->value = allowScreenCaptureDevices_.load();
      return kNoError;
    }
    if (address.selector != kPropertyDevices) return kErrUnknownProperty;
    value->value = DeviceList();
    return kNoError;
  }
  Object o;
  ConnRef c;
  if (!Lookup(object, &o, &c)) return kErrBadObject;
  if (o.isDevice && address.selector == kPropertyStreams) {
    value->value = o.streams;
    return kNoError;
  }
  // A device's 'livn' is a round trip that the camera's process answers apart from its
  // work: 1 from a process that runs, however busy; no answer from one that is stopped,
  // and a camera gone is no object any more.
  return Call(object, wire::kOpGet, address, nullptr, value);
}

Status CameraSystem::Impl::Set(ObjectID object, const PropertyAddress& address, const PropertyValue& value) {
  if (object == kSystemObject) {
    if (address.selector != kPropertyAllowScreenCaptureDevices) return kErrIllegalOperation;
    if (!value.AsInteger()) return kErrUnsupportedFormat;
    allowScreenCaptureDevices_ = *value.AsInteger();
    return kNoError;
  }
  return Call(object, wire::kOpSet, address, &value, nullptr);
}

Status CameraSystem::Impl::AddListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                                       ListenerID* id) {
  if (!listener) return kErrIllegalOperation;
  if (object != kSystemObject) {
    Object o;
    ConnRef c;
    if (!Lookup(object, &o, &c)) return kErrBadObject;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ListenerID next = nextListener_++;
    listeners_[next] = Listener{object, address, std::make_shared<PropertyListener>(std::move(listener))};
    if (id) *id = next;
  }
  // Someone waits for the device list to change: look for new cameras without being asked.
  if (object == kSystemObject && address.selector == kPropertyDevices) StartWatching();
  return kNoError;
}

Status CameraSystem::Impl::RemoveListener(ListenerID id) {
  std::lock_guard<std::mutex> lock(mu_);
  return listeners_.erase(id) ? kNoError : kErrIllegalOperation;
}

// ---- streams -----------------------------------------------------------------------------------------

Status CameraSystem::Impl::CopyQueue(ObjectID stream, QueueAlteredProc altered,
                                     std::shared_ptr<media::SimpleQueue>* queue) {
  Object o;
  ConnRef c;
  if (!Lookup(stream, &o, &c) || o.isDevice) return kErrBadObject;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stream that went with its camera gets no state again (it would never be removed).
    if (!objects_.count(stream)) return kErrBadObject;
    StreamState& s = streams_[stream];
    if (s.queue) {
      s.altered = std::move(altered);
      *queue = s.queue;
      return kNoError;
    }
  }
  PropertyValue capacity;
  int32_t size = o.direction == static_cast<int>(StreamDirection::kSink) ? 1 : 8;
  if (Call(stream, wire::kOpGet, PropertyAddress{kPropertyBufferQueueSize}, nullptr, &capacity) == kNoError &&
      capacity.AsInteger())
    size = static_cast<int32_t>(std::clamp<int64_t>(*capacity.AsInteger(), 1, 64));
  if (o.direction == static_cast<int>(StreamDirection::kSink)) size = SinkQueueCapacity(size);
  std::shared_ptr<media::SimpleQueue> created;
  if (media::SimpleQueue::Create(size, &created) != media::kNoErr) return kErrUnspecified;
  if (o.direction == static_cast<int>(StreamDirection::kSink)) {
    // A consume request waiting for this queue is answered as soon as a buffer goes in.
    std::weak_ptr<Conn> weak = c;
    created->SetEnqueuedHandler([weak] {
      if (auto conn = weak.lock()) conn->Wake();
    });
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!objects_.count(stream)) return kErrBadObject;
  StreamState& s = streams_[stream];
  if (!s.queue) s.queue = created;
  s.altered = std::move(altered);
  *queue = s.queue;
  return kNoError;
}

Status CameraSystem::Impl::Start(ObjectID device, ObjectID stream, bool start) {
  Object o;
  ConnRef c;
  if (!Lookup(stream, &o, &c) || o.isDevice || o.device != device) return kErrBadObject;
  if (start) {
    // Frames may arrive as soon as the extension has started: be ready for them.
    std::lock_guard<std::mutex> lock(mu_);
    if (!objects_.count(stream)) return kErrBadObject;
    streams_[stream].started = true;
  }
  Status status = Call(stream, start ? wire::kOpStart : wire::kOpStop, PropertyAddress{}, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto s = streams_.find(stream);
    if (s != streams_.end() && (!start || status != kNoError)) s->second.started = false;
  }
  // Consume requests waiting on a stream that stopped are answered now, with none.
  if (!start || status != kNoError) c->Wake();
  return status;
}

Status CameraSystem::Impl::SetScheduledOutputProc(ObjectID stream, ScheduledOutputProc proc) {
  Object o;
  ConnRef c;
  if (!Lookup(stream, &o, &c) || o.isDevice) return kErrBadObject;
  std::lock_guard<std::mutex> lock(mu_);
  if (!objects_.count(stream)) return kErrBadObject;
  streams_[stream].scheduled = std::move(proc);
  return kNoError;
}

uint64_t CameraSystem::Impl::ConsumeAnswered(ObjectID stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  return it == streams_.end() ? 0 : it->second.answered;
}

size_t CameraSystem::Impl::ConsumeWaiting(ObjectID stream) {
  Object o;
  ConnRef c;
  if (!Lookup(stream, &o, &c)) return 0;
  std::lock_guard<std::mutex> lock(c->mu);
  auto it = c->waitingOn.find(stream);
  return it == c->waitingOn.end() ? 0 : it->second;
}

std::vector<CaptureDevice> CameraSystem::Impl::Discover(const std::vector<CaptureDeviceType>& types) {
  std::vector<CaptureDevice> found;
  // Camera extensions publish external devices; other kinds do not exist here.
  if (std::find(types.begin(), types.end(), CaptureDeviceType::kExternal) == types.end()) return found;
  // The system starts installed camera extensions whose process has ended when a client
  // looks for cameras.
  systemextensions::LaunchExtensionsOnDemand(systemextensions::kCategoryCamera);
  for (ObjectID id : DeviceList()) {
    std::lock_guard<std::mutex> lock(mu_);
    auto o = objects_.find(id);
    if (o != objects_.end()) found.push_back(CaptureDevice{o->second.name, o->second.uid, CaptureDeviceType::kExternal});
  }
  return found;
}

// ---- public face -------------------------------------------------------------------------------------

CameraSystem& CameraSystem::Shared() {
  static CameraSystem* shared = new CameraSystem();  // lives for the process
  return *shared;
}

CameraSystem::CameraSystem() : impl_(std::make_shared<Impl>()) {}
CameraSystem::CameraSystem(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CameraSystem::~CameraSystem() = default;
std::shared_ptr<CameraSystem> CameraSystem::Share() const { return std::shared_ptr<CameraSystem>(new CameraSystem(impl_)); }

bool CameraSystem::HasProperty(ObjectID object, const PropertyAddress& address) {
  return impl_->HasProperty(object, address);
}
Status CameraSystem::IsPropertySettable(ObjectID object, const PropertyAddress& address, bool* settable) {
  bool ignored;
  return impl_->Settable(object, address, settable ? settable : &ignored);
}
Status CameraSystem::GetPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t* size) {
  uint32_t ignored;
  return impl_->Size(object, address, size ? size : &ignored);
}
Status CameraSystem::GetPropertyData(ObjectID object, const PropertyAddress& address, PropertyValue* value) {
  PropertyValue ignored;
  return impl_->Get(object, address, value ? value : &ignored);
}
Status CameraSystem::SetPropertyData(ObjectID object, const PropertyAddress& address, const PropertyValue& value) {
  return impl_->Set(object, address, value);
}
Status CameraSystem::AddPropertyListener(ObjectID object, const PropertyAddress& address, PropertyListener listener,
                                         ListenerID* id) {
  return impl_->AddListener(object, address, std::move(listener), id);
}
Status CameraSystem::RemovePropertyListener(ListenerID id) { return impl_->RemoveListener(id); }
Status CameraSystem::CopyStreamBufferQueue(ObjectID stream, QueueAlteredProc altered,
                                           std::shared_ptr<media::SimpleQueue>* queue) {
  if (!queue) return kErrIllegalOperation;
  return impl_->CopyQueue(stream, std::move(altered), queue);
}
Status CameraSystem::StartStream(ObjectID device, ObjectID stream) { return impl_->Start(device, stream, true); }
Status CameraSystem::StopStream(ObjectID device, ObjectID stream) { return impl_->Start(device, stream, false); }
Status CameraSystem::SetScheduledOutputProc(ObjectID stream, ScheduledOutputProc proc) {
  return impl_->SetScheduledOutputProc(stream, std::move(proc));
}
std::vector<CaptureDevice> CameraSystem::DiscoverCaptureDevices(const std::vector<CaptureDeviceType>& types) {
  return impl_->Discover(types);
}
uint64_t CameraSystem::ConsumeRequestsAnswered(ObjectID stream) { return impl_->ConsumeAnswered(stream); }
size_t CameraSystem::ConsumeRequestsWaiting(ObjectID stream) { return impl_->ConsumeWaiting(stream); }
ListenerID CameraSystem::AddCaptureDeviceConnectedObserver(CaptureDeviceObserver observer) {
  return impl_->AddConnectedObserver(std::move(observer));
}
void CameraSystem::RemoveCaptureDeviceConnectedObserver(ListenerID id) { impl_->RemoveConnectedObserver(id); }

}  // namespace platform::camera
