// The platform's half of a camera extension: the provider, device and stream objects
// and the service that makes them reachable from other processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "camera_extension.h"
#include "platform_paths.h"
#include "stand_in_settings.h"
#include "wire.h"

namespace platform::camera {
namespace {

std::atomic<uint32_t> gNextRemoteID{100};

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Standard property names and the selectors clients know them by.
struct NamedSelector {
  const PropertyName* name;
  Selector selector;
};
const NamedSelector kStandardSelectors[] = {
    {&kProviderPropertyManufacturer, kPropertyManufacturer},
    {&kDevicePropertyTransportType, kPropertyTransportType},
    {&kDevicePropertyModel, kPropertyModel},
    {&kStreamPropertyActiveFormatIndex, kPropertyFormatDescription},
    {&kStreamPropertyFrameDuration, kPropertyFrameRate},
    {&kStreamPropertySinkBufferQueueSize, kPropertyBufferQueueSize},
};

bool AddressForName(const PropertyName& name, PropertyAddress* address) {
  if (ParseCustomPropertyName(name, address)) return true;
  for (const auto& s : kStandardSelectors)
    if (*s.name == name) {
      *address = PropertyAddress{s.selector};
      return true;
    }
  return false;
}

constexpr int kSourceQueueCapacity = 8;

using SteadyClock = std::chrono::steady_clock;

// What one client may cost the service. A client that holds this many of the buffers it
// was sent gets no further frames until it releases one: a slow or stuck client loses its
// own frames and leaves the pools of the extension to the others.
constexpr size_t kMaxBuffersHeldPerClient = 3;
// Connections that have not said hello yet: at most this many, each for at most this long
// (a client says hello as soon as it is connected). The oldest makes way for a new one.
constexpr size_t kMaxPendingConnections = 16;
constexpr auto kHelloDeadline = std::chrono::seconds(5);
// How long a failing accept (no descriptors left, for one) rests before it is tried again.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(250);
// A client answers a consume request at once, or after a short wait for its writer's next
// buffer (0.1 s by default); one that has not answered in this time is taken for dead: its
// connection is closed and the request completes without a buffer.
constexpr auto kConsumeDeadline = std::chrono::seconds(5);
// The longest the I/O loop sleeps, so that the deadlines above are looked at.
constexpr int kLongestPollMs = 1000;
// The deadlines above count only time in which this process ran: a client is not blamed
// for a stop of the camera's own process (SIGSTOP, a suspended machine). The I/O loop
// looks at least every kLongestPollMs; the time between two looks counts for at most the
// sleep it asked for and this much more. A longer gap is time the process did not run.
constexpr auto kLookSlack = std::chrono::milliseconds(500);
// Nothing the service sends waits for room in a client's socket: a message that finds none
// waits on the connection, in order, and goes out as the client reads (a frame is dropped
// instead). A client that does not read therefore holds up nobody but itself; what it may
// cost is bounded below, and where the bound is reached the service reads nothing more
// from that client until it drains (its own socket then fills, and its writes wait).
//
// Requests whose payload came in shared memory of its own are read by the provider's
// queue, not by the I/O thread (which answers liveness reads meanwhile); while this many of
// a connection wait for that, nothing more is read from it.
constexpr int kMaxDeferredRequests = 4;
// Requests of one connection read and not yet answered into its socket (waiting for the
// provider's queue, or for room): at most this many. One client never has more of its
// work queued ahead of the others', nor more of its answers held.
constexpr int kMaxOwedReplies = 64;
// Liveness answers waiting for room in a client's socket, at most this many a connection.
constexpr size_t kMaxWaitingLivenessAnswers = 4096;
// Messages of any kind waiting for room in one client's socket: beyond the answers above,
// these are what the service sends without being asked (property changes, requests for
// buffers, buffers given back). A client that leaves this many unread is let go.
constexpr size_t kMaxWaitingMessages = 16384;

// The camera stand-in's settings file, in its folder of the runtime folder, may name a gate:
//   {"largeRequestGate": "<path of a FIFO>"}
// A request too large for a packet then waits there on the provider's queue, once its
// payload is read and before it is handled, until a byte (or the end) can be read from the
// FIFO: the camera has the request and has not answered it. A FIFO opens for writing
// without waiting only while a reader has it open, which tells whoever holds the gate that
// a request waits there. Without the setting, or with a path that is no FIFO, nothing waits.
void WaitAtLargeRequestGate(const std::string& cameraDir) {
  const nlohmann::json settings = ReadSettingsFile(cameraDir + "/settings.json", "Camera service");
  const auto gate = settings.find("largeRequestGate");
  if (gate == settings.end() || !gate->is_string()) return;
  const std::string path = gate->get<std::string>();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    foundation::LogError("Camera service: the large request gate %s is no FIFO; not waiting", path.c_str());
    return;
  }
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char byte;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

}  // namespace

std::string CameraServiceDirectory(bool create) {
  std::string refused;  // the service's start reports it
  if (create) PrivateRuntimeDir("camera", &refused);
  return RuntimeDir() + "/camera";
}

// ---- the service ------------------------------------------------------------------------------------

class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
 public:
  ServiceCore(std::shared_ptr<ExtensionProvider> provider, std::shared_ptr<dispatch::Queue> queue)
      : provider_(provider),
        queue_(queue ? queue : dispatch::Queue::CreateSerial("camera-provider", dispatch::QualityOfService::kUserInteractive)),
        completions_(dispatch::Queue::CreateSerial("camera-sink", dispatch::QualityOfService::kUserInteractive)) {}

  bool Start(std::string* error);
  void Stop();

  void SendFrame(ExtensionStream& stream, const media::SampleBufferRef& buffer, uint64_t hostTime);
  void Consume(ExtensionStream& stream, const ClientRef& client, ExtensionStream::ConsumeCompletion completion);
  void SendScheduledOutput(ExtensionStream& stream, const ScheduledOutput& output);
  void SendPropertiesChanged(uint32_t object, const PropertyStates& properties);
  const std::shared_ptr<dispatch::Queue>& CompletionQueue() const { return completions_; }

 private:
  struct Held {
    std::shared_ptr<video::PixelBuffer> buffer;
    int count = 0;
  };
  // What a message sent to a client is to the service.
  enum class Kind {
    kDroppable,  // a frame or scheduled output: dropped when it cannot go out at once
    kMessage,    // anything else sent without the client's asking
    kReply,      // the answer to one of its requests, read by the I/O thread and owed since
    kLiveness,   // a liveness answer, given on the I/O thread
  };
  // A message made ready to send; one that waits for room keeps its payload here.
  struct Outgoing {
    Kind kind = Kind::kMessage;
    std::vector<uint8_t> bytes;
    wire::OutgoingMessage message;
  };
  struct Connection {
    Connection(int socket, pid_t peer, std::weak_ptr<ServiceCore> service)
        : fd(socket), pid(peer), accepted(SteadyClock::now()), core(std::move(service)) {}
    ~Connection() { close(fd); }
    const int fd;
    const pid_t pid;  // the kernel's word, at accept
    const SteadyClock::time_point accepted;
    const std::weak_ptr<ServiceCore> core;
    ClientRef client;
    bool helloSeen = false;                  // I/O thread only
    SteadyClock::duration withoutHello{};    // I/O thread only: running time so far without a hello
    bool stallLogged = false;                // I/O thread only: said it is not read for answers left unread
    std::atomic<bool> welcomed{false};
    std::atomic<bool> closed{false};
    std::mutex heldMu;
    std::map<uint64_t, Held> held;            // buffers the client holds
    bool droppingFrames = false;              // under heldMu: it holds its most
    wire::MappingCache cache;                 // I/O thread only
    std::map<uint32_t, bool> startedStreams;  // provider queue only
    std::atomic<int> deferredRequests{0};     // requests whose payload the provider's queue reads
    std::atomic<int> owedReplies{0};          // requests read whose answers are not in the socket yet
    std::atomic<size_t> waitingLiveness{0};   // liveness answers among those waiting for room
    std::atomic<size_t> waitingCount{0};
    // Set by the I/O thread while it reads nothing from the client; whoever lowers one of
    // the counts above then wakes it.
    std::atomic<bool> paused{false};
    // The socket's writes, and the messages waiting for room in it, oldest first: whoever
    // sends next sends them first, so each goes out ahead of anything sent after it. None
    // is ever dropped. Held only for writes that do not wait.
    std::mutex sendMu;
    std::deque<std::unique_ptr<Outgoing>> waiting;

    // Whether the I/O thread may read the next message of the client.
    bool Readable() const {
      return deferredRequests < kMaxDeferredRequests && owedReplies < kMaxOwedReplies &&
             waitingLiveness < kMaxWaitingLivenessAnswers;
    }
    bool HasWaiting() const { return waitingCount > 0; }

    // Sends a message without waiting for room (see Kind). False when it was dropped, or
    // the connection is closed. A message that may wait carries no descriptor of the
    // caller's: only its payload's own memory.
    bool Send(uint32_t type, uint64_t id, std::vector<uint8_t> payload, Kind kind = Kind::kMessage,
              const std::vector<int>& fds = {}) {
      std::unique_ptr<Outgoing> out = Prepare(type, id, std::move(payload), kind, fds);
      if (!out) return false;
      std::lock_guard<std::mutex> lock(sendMu);
      return SendLocked(std::move(out));
    }
    // A large payload is written into its memory before the socket is taken: nobody waits
    // for that.
    std::unique_ptr<Outgoing> Prepare(uint32_t type, uint64_t id, std::vector<uint8_t> payload, Kind kind,
                                      const std::vector<int>& fds = {}) {
      if (closed) return nullptr;
      auto out = std::make_unique<Outgoing>();
      out->kind = kind;
      out->bytes = std::move(payload);
      if (!out->message.Prepare(type, id, out->bytes, fds)) {
        Shut();
        return nullptr;
      }
      return out;
    }
    // Under sendMu.
    bool SendLocked(std::unique_ptr<Outgoing> out) {
      if (!FlushLocked()) {
        if (closed || out->kind == Kind::kDroppable) return false;
        return WaitLocked(std::move(out));
      }
      if (out->message.Send(fd, /*dontWait=*/true)) {
        Sent(*out);
        return true;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Shut();
        return false;
      }
      if (out->kind == Kind::kDroppable) return false;
      return WaitLocked(std::move(out));
    }
    // Sends what waits for room, as far as the socket takes it: true once none waits.
    bool Flush() {
      std::lock_guard<std::mutex> lock(sendMu);
      return FlushLocked();
    }
    bool FlushLocked() {
      while (!waiting.empty()) {
        if (closed) return false;
        Outgoing& next = *waiting.front();
        if (!next.message.Send(fd, /*dontWait=*/true)) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) Shut();
          return false;
        }
        Sent(next);
        if (next.kind == Kind::kLiveness) {
          --waitingLiveness;
          Resume();
        }
        waiting.pop_front();
        --waitingCount;
      }
      return !closed;
    }
    bool WaitLocked(std::unique_ptr<Outgoing> out) {
      if (waiting.size() >= kMaxWaitingMessages) {
        foundation::LogError("Camera service: client %d leaves %zu messages unread; disconnecting it", pid,
                             waiting.size());
        Shut();
        return false;
      }
      if (out->kind == Kind::kLiveness) ++waitingLiveness;
      waiting.push_back(std::move(out));
      ++waitingCount;
      return true;
    }
    // A message has gone into the socket.
    void Sent(const Outgoing& out) {
      if (out.kind == Kind::kReply) {
        --owedReplies;
        Resume();
      }
    }
    // One of the counts that may stop the I/O thread from reading the client went down.
    void Resume() {
      if (paused.exchange(false))
        if (auto service = core.lock()) service->Wake();
    }
    void Shut() {
      closed = true;
      shutdown(fd, SHUT_RDWR);
    }
  };
  using ConnectionRef = std::shared_ptr<Connection>;
  struct PendingConsume {
    std::weak_ptr<Connection> connection;
    ExtensionStream::ConsumeCompletion completion;
    SteadyClock::time_point asked;
    SteadyClock::duration waited{};  // running time of this process since it was asked
  };

  void IoLoop();
  void Wake();
  void Accept();
  void Drop(const ConnectionRef& c);
  // lookStart..now: the time since the I/O loop looked last; counted: how much of it this
  // process ran, at most.
  void EnforceDeadlines(SteadyClock::time_point lookStart, SteadyClock::time_point now, SteadyClock::duration counted);
  void OnMessage(const ConnectionRef& c, wire::Message&& m);
  void OnClosed(const ConnectionRef& c);
  void Welcome(const ConnectionRef& c, const std::string& name);
  // A read of a device's 'livn', answered on the I/O thread; false for any other message.
  bool AnswerIsAlive(const ConnectionRef& c, const wire::Message& m);
  void HandleRequest(const ConnectionRef& c, uint64_t id, const std::vector<uint8_t>& payload);
  Status Property(const ConnectionRef& c, uint32_t op, uint32_t object, const PropertyAddress& address,
                  PropertyValue in, PropertyValue* out);
  Status StartStream(const ConnectionRef& c, uint32_t object);
  Status StopStream(const ConnectionRef& c, uint32_t object);
  void OnConsumeReply(const ConnectionRef& c, wire::Message& m);
  void FailConsume(ExtensionStream::ConsumeCompletion completion);
  std::vector<ConnectionRef> Connections();
  ConnectionRef ConnectionFor(const ClientRef& client);
  std::shared_ptr<ExtensionDevice> FindDevice(uint32_t id);
  std::shared_ptr<ExtensionStream> FindStream(uint32_t id);

  std::weak_ptr<ExtensionProvider> provider_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<dispatch::Queue> completions_;
  std::string path_;
  std::pair<dev_t, ino_t> published_{};  // the socket file made at path_
  int listenFd_ = -1;
  std::mutex wakeMu_;  // wake_, closed as the service stops
  int wake_[2] = {-1, -1};
  std::thread io_;
  std::atomic<bool> stopping_{false};
  SteadyClock::time_point acceptRetry_{};  // I/O thread only: accept rests until then
  bool acceptFailing_ = false;             // I/O thread only
  std::mutex mu_;
  std::map<int, ConnectionRef> connections_;
  std::map<uint64_t, PendingConsume> consumes_;
  uint64_t nextConsume_ = 1;
};

bool ServiceCore::Start(std::string* error) {
  std::string serviceName;
  const foundation::PlistValue ext = foundation::Bundle::Main().ObjectForInfoDictionaryKey("CMIOExtension");
  if (const foundation::PlistDictionary* dict = ext.AsDictionary()) {
    auto it = dict->find("CMIOExtensionMachServiceName");
    if (it != dict->end() && it->second.AsString()) serviceName = *it->second.AsString();
  }
  if (serviceName.empty() || serviceName.find('/') != std::string::npos)
    serviceName = BaseName(foundation::ExecutablePath()) + "-" + std::to_string(getpid());

  std::string refused;
  std::string dir = PrivateRuntimeDir("camera", &refused);
  if (dir.empty()) {
    *error = "The camera service folder cannot be used: " + refused;
    return false;
  }
  path_ = dir + "/" + serviceName + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    *error = "The camera service path is too long: " + path_;
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE) {
    // Another instance, or a socket left behind by one that ended without cleaning up.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      *error = "The camera service " + serviceName + " is already running";
      close(listenFd_);
      listenFd_ = -1;
      return false;
    }
    unlink(path_.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      *error = std::string("bind: ") + std::strerror(errno);
      close(listenFd_);
      listenFd_ = -1;
      return false;
    }
  }
  chmod(path_.c_str(), 0600);
  struct stat published {};
  if (lstat(path_.c_str(), &published) == 0) published_ = {published.st_dev, published.st_ino};
  if (listen(listenFd_, 16) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    unlink(path_.c_str());
    return false;
  }
  auto self = shared_from_this();
  io_ = std::thread([self] { self->IoLoop(); });
  return true;
}

void ServiceCore::Stop() {
  if (stopping_.exchange(true)) return;
  Wake();
  if (io_.joinable()) io_.join();
  if (listenFd_ >= 0) {
    close(listenFd_);
    // Only its own socket: the name may have been given to another instance meanwhile (a
    // new version of the extension, which the system starts beside this one).
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == published_) unlink(path_.c_str());
    listenFd_ = -1;
  }
  std::map<int, ConnectionRef> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(connections_);
  }
  for (auto& [fd, c] : all) {
    c->Shut();
    OnClosed(c);
  }
  queue_->Sync([] {});  // the disconnects have run
  std::lock_guard<std::mutex> lock(wakeMu_);
  for (int& fd : wake_)
    if (fd >= 0) close(fd), fd = -1;
}

void ServiceCore::Wake() {
  std::lock_guard<std::mutex> lock(wakeMu_);
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

void ServiceCore::IoLoop() {
  pthread_setname_np(pthread_self(), "camera-service");
  std::vector<pollfd> fds;
  std::vector<ConnectionRef> order;
  auto lastLook = SteadyClock::now();
  while (!stopping_) {
    fds.clear();
    order.clear();
    const auto now = SteadyClock::now();
    const bool accepting = now >= acceptRetry_;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});  // a negative descriptor is left out
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [fd, c] : connections_) order.push_back(c);
    }
    for (const ConnectionRef& c : order) {
      short events = 0;
      // A client with too much of its own still on the way is not read from until some
      // of it has gone (see the limits above). The mark comes first: whoever lowers a
      // count after this look sees it, and wakes this thread.
      bool readable = c->Readable();
      if (!readable) {
        c->paused = true;
        readable = c->Readable();
        if (readable) c->paused = false;
      }
      if (readable) {
        events |= POLLIN;
        if (!c->HasWaiting()) c->stallLogged = false;  // said again only once it has caught up
      } else if (c->HasWaiting() && !c->stallLogged) {
        c->stallLogged = true;
        foundation::LogError("Camera service: client %d leaves its answers unread; reading nothing more from it until "
                             "it reads them",
                             c->pid);
      }
      // Messages waiting for room: sent as soon as the socket takes them.
      if (c->HasWaiting()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    int64_t timeout = kLongestPollMs;
    if (!accepting)
      timeout = std::min<int64_t>(timeout,
                                  std::chrono::ceil<std::chrono::milliseconds>(acceptRetry_ - now).count());
    int n = poll(fds.data(), fds.size(), static_cast<int>(timeout));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The time since the last look counts as running time up to the sleep asked for (and
    // the work around it); what lies beyond, this process did not run.
    const auto looked = SteadyClock::now();
    const auto counted = std::min<SteadyClock::duration>(looked - lastLook,
                                                         std::chrono::milliseconds(timeout) + kLookSlack);
    const auto lookStart = lastLook;
    lastLook = looked;
    if (fds[0].revents) {
      char buf[16];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
      if (stopping_) break;
    }
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < order.size(); ++i) {
      const short revents = fds[i + 2].revents;
      if (!revents) continue;
      const ConnectionRef& c = order[i];
      if (revents & POLLOUT) c->Flush();
      if (revents & POLLIN) {
        wire::Message m;
        const int r = wire::Receive(c->fd, &m, /*deferLargePayload=*/true);
        if (r == 1 && !c->closed) {
          OnMessage(c, std::move(m));
        } else {
          Drop(c);
        }
      } else if ((revents & (POLLHUP | POLLERR | POLLNVAL)) || c->closed) {
        Drop(c);
      }
    }
    EnforceDeadlines(lookStart, looked, counted);
  }
}

void ServiceCore::Drop(const ConnectionRef& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = connections_.find(c->fd);
    if (it == connections_.end() || it->second != c) return;
    connections_.erase(it);
  }
  c->Shut();
  OnClosed(c);
}

// Connections that said no hello in time, and clients that never answered a request for
// a buffer, are let go. Their time is what this process ran meanwhile: of the time since
// the last look (from lookStart to now) no more than counted.
void ServiceCore::EnforceDeadlines(SteadyClock::time_point lookStart, SteadyClock::time_point now,
                                   SteadyClock::duration counted) {
  auto ran = [&](SteadyClock::time_point since) {
    const SteadyClock::duration span = now - std::max(since, lookStart);
    return std::clamp<SteadyClock::duration>(span, SteadyClock::duration::zero(), counted);
  };
  std::vector<ConnectionRef> silent;
  std::vector<std::pair<ConnectionRef, ExtensionStream::ConsumeCompletion>> unanswered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [fd, c] : connections_) {
      if (c->helloSeen) continue;
      c->withoutHello += ran(c->accepted);
      if (c->withoutHello >= kHelloDeadline) silent.push_back(c);
    }
    for (auto it = consumes_.begin(); it != consumes_.end();) {
      it->second.waited += ran(it->second.asked);
      if (it->second.waited < kConsumeDeadline) {
        ++it;
        continue;
      }
      unanswered.emplace_back(it->second.connection.lock(), std::move(it->second.completion));
      it = consumes_.erase(it);
    }
  }
  for (const auto& c : silent) {
    foundation::LogError("Camera service: closing a connection of process %d that said no hello in %d s",
                         c->client->Pid(), static_cast<int>(kHelloDeadline.count()));
    Drop(c);
  }
  for (auto& [c, completion] : unanswered) {
    if (c) {
      foundation::LogError("Camera service: client %d did not answer a request for a buffer in %d s; disconnecting it",
                           c->client->Pid(), static_cast<int>(kConsumeDeadline.count()));
      Drop(c);
    }
    // As for a client that is gone: the request completes without a buffer.
    if (completion)
      completions_->Async([completion = std::move(completion)] {
        completion(nullptr, 0, kDiscontinuityNone, false, kErrTimeout);
      });
  }
}

void ServiceCore::Accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
    // Out of descriptors or memory: the client waits in the backlog while accept rests,
    // rather than the loop spinning on a listening socket that stays readable.
    if (!acceptFailing_)
      foundation::LogError("Camera service: can't accept a client (%s); trying again every %d ms",
                           std::strerror(errno), static_cast<int>(kAcceptRetryDelay.count()));
    acceptFailing_ = true;
    acceptRetry_ = SteadyClock::now() + kAcceptRetryDelay;
    return;
  }
  acceptFailing_ = false;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    foundation::LogError("Camera service: refused a client of another user");
    close(fd);
    return;
  }
  auto c = std::make_shared<Connection>(fd, cred.pid, weak_from_this());
  c->client = std::make_shared<ExtensionClient>(foundation::Uuid::Random(), cred.pid, std::string());
  ConnectionRef oldest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t pending = 0;
    for (auto& [other, o] : connections_) {
      if (o->helloSeen) continue;
      ++pending;
      if (!oldest || o->accepted < oldest->accepted) oldest = o;
    }
    if (pending < kMaxPendingConnections) oldest.reset();
    connections_[fd] = c;
  }
  if (oldest) {
    foundation::LogError("Camera service: %zu connections wait for their hello; closing the oldest",
                         kMaxPendingConnections);
    Drop(oldest);
  }
}

void ServiceCore::OnMessage(const ConnectionRef& c, wire::Message&& m) {
  // Only a request's payload may be too large for a packet: it is left for the provider's
  // queue to read, a few at a time (the connection is not read while as many wait). No
  // other message of a client needs as much, and this thread reads no such payload.
  if (m.PayloadDeferred() && m.type != wire::kRequest) {
    foundation::LogError("Camera service: client %d sent a message of type %u too large for a packet; disconnecting it",
                         c->pid, m.type);
    Drop(c);
    return;
  }
  switch (m.type) {
    case wire::kHello: {
      if (c->helloSeen) {
        // One connection is one client: a second hello would make a second client of it.
        foundation::LogError("Camera service: client %d said hello again; ignored", c->client->Pid());
        return;
      }
      c->helloSeen = true;
      wire::Reader r(m.payload);
      r.U32();  // the pid the client claims; the kernel's word is taken instead
      std::string name = r.Str();
      if (!r.Ok()) {
        c->Shut();
        return;
      }
      auto self = shared_from_this();
      queue_->Async([self, c, name] { self->Welcome(c, name); });
      break;
    }
    case wire::kRequest: {
      if (!c->welcomed) return;
      if (AnswerIsAlive(c, m)) break;
      auto self = shared_from_this();
      auto request = std::make_shared<wire::Message>(std::move(m));
      if (request->PayloadDeferred()) ++c->deferredRequests;
      ++c->owedReplies;
      queue_->Async([self, c, request] {
        if (request->PayloadDeferred()) {
          request->LoadPayload();  // one that cannot be read is answered as a broken request
          --c->deferredRequests;
          c->Resume();
          WaitAtLargeRequestGate(CameraServiceDirectory(false));
        }
        self->HandleRequest(c, request->id, request->payload);
      });
      break;
    }
    case wire::kConsumeReply:
      OnConsumeReply(c, m);
      break;
    case wire::kReleaseBuffer: {
      wire::Reader r(m.payload);
      uint64_t token = r.U64();
      std::shared_ptr<video::PixelBuffer> drop;  // released outside the lock
      std::lock_guard<std::mutex> lock(c->heldMu);
      auto it = c->held.find(token);
      if (it != c->held.end() && --it->second.count <= 0) {
        drop = std::move(it->second.buffer);
        c->held.erase(it);
      }
      break;
    }
    default:
      break;  // unknown messages are ignored
  }
}

bool ServiceCore::AnswerIsAlive(const ConnectionRef& c, const wire::Message& m) {
  const std::vector<uint8_t> prefix = m.PayloadPrefix(3 * sizeof(uint32_t));
  wire::Reader r(prefix);
  const uint32_t op = r.U32();
  const uint32_t object = r.U32();
  const uint32_t selector = r.U32();
  if (!r.Ok() || op != wire::kOpGet || selector != kPropertyDeviceIsAlive) return false;
  // Answered here, on the connection's own thread, never behind the camera's work on the
  // provider's queue: a client tells from it a camera process that runs (however busy)
  // from one that is stopped or gone. An answer the client's socket has no room for waits
  // for room and goes out ahead of whatever is sent after it; it is never dropped.
  const bool device = FindDevice(object) != nullptr;
  wire::Writer w;
  w.U32(static_cast<uint32_t>(device ? kNoError : kErrBadObject));
  wire::PutValue(w, device ? PropertyValue(int64_t{1}) : PropertyValue());
  c->Send(wire::kReply, m.id, std::move(w.bytes), Kind::kLiveness);
  return true;
}

void ServiceCore::Welcome(const ConnectionRef& c, const std::string& name) {
  auto provider = provider_.lock();
  if (!provider || c->closed) return;
  c->client = std::make_shared<ExtensionClient>(c->client->ClientID(), c->client->Pid(), name);
  std::string error;
  if (!provider->Source()->ConnectClient(c->client, &error)) {
    foundation::LogError("Camera service: client %d refused: %s", c->client->Pid(), error.c_str());
    c->Shut();
    return;
  }
  wire::Writer w;
  auto devices = provider->Devices();
  w.U64(devices.size());
  for (const auto& d : devices) {
    w.U32(d->RemoteID());
    w.Str(d->LocalizedName());
    w.Str(d->LegacyDeviceID().empty() ? d->DeviceID().ToString() : d->LegacyDeviceID());
    auto streams = d->Streams();
    w.U64(streams.size());
    for (const auto& s : streams) {
      w.U32(s->RemoteID());
      w.Str(s->LocalizedName());
      w.U32(static_cast<uint32_t>(s->Direction()));
    }
  }
  // Welcomed before the welcome leaves, under the send lock: the client's first requests
  // may arrive at once, and nothing else may reach it before the welcome.
  std::unique_ptr<Outgoing> welcome = c->Prepare(wire::kWelcome, 0, std::move(w.bytes), Kind::kMessage);
  if (!welcome) return;
  std::lock_guard<std::mutex> lock(c->sendMu);
  c->welcomed = true;
  c->SendLocked(std::move(welcome));
}

void ServiceCore::OnClosed(const ConnectionRef& c) {
  // Buffers the client held go back; consume requests waiting on it complete empty.
  std::map<uint64_t, Held> held;
  {
    std::lock_guard<std::mutex> lock(c->heldMu);
    held.swap(c->held);
  }
  held.clear();
  std::vector<ExtensionStream::ConsumeCompletion> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = consumes_.begin(); it != consumes_.end();) {
      auto owner = it->second.connection.lock();
      if (!owner || owner == c) {
        failed.push_back(std::move(it->second.completion));
        it = consumes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto self = shared_from_this();
  queue_->Async([self, c] {
    auto provider = self->provider_.lock();
    for (auto& [id, started] : c->startedStreams) {
      if (auto stream = self->FindStream(id)) {
        std::string error;
        stream->Source()->StopStream(&error);
        stream->RemoveStreamingClient(c->client);
      }
    }
    c->startedStreams.clear();
    if (provider && c->welcomed) provider->Source()->DisconnectClient(c->client);
  });
  for (auto& completion : failed) FailConsume(std::move(completion));
}

std::vector<ServiceCore::ConnectionRef> ServiceCore::Connections() {
  std::vector<ConnectionRef> all;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [fd, c] : connections_)
    if (c->welcomed && !c->closed) all.push_back(c);
  return all;
}

ServiceCore::ConnectionRef ServiceCore::ConnectionFor(const ClientRef& client) {
  if (!client) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [fd, c] : connections_)
    if (!c->closed && c->client->ClientID() == client->ClientID()) return c;
  return nullptr;
}

std::shared_ptr<ExtensionDevice> ServiceCore::FindDevice(uint32_t id) {
  auto provider = provider_.lock();
  if (!provider) return nullptr;
  for (auto& d : provider->Devices())
    if (d->RemoteID() == id) return d;
  return nullptr;
}

std::shared_ptr<ExtensionStream> ServiceCore::FindStream(uint32_t id) {
  auto provider = provider_.lock();
  if (!provider) return nullptr;
  for (auto& d : provider->Devices())
    for (auto& s : d->Streams())
      if (s->RemoteID() == id) return s;
  return nullptr;
}

void ServiceCore::HandleRequest(const ConnectionRef& c, uint64_t id, const std::vector<uint8_t>& payload) {
  wire::Reader r(payload);
  uint32_t op = r.U32();
  uint32_t object = r.U32();
  PropertyAddress address;
  address.selector = r.U32();
  address.scope = r.U32();
  address.element = r.U32();
  PropertyValue in, out;
  if (op == wire::kOpSet) wire::GetValue(r, &in);
  Status status = kErrIllegalOperation;
  if (!r.Ok()) {
    status = kErrIllegalOperation;
  } else if (op == wire::kOpStart) {
    status = StartStream(c, object);
  } else if (op == wire::kOpStop) {
    status = StopStream(c, object);
  } else {
    status = Property(c, op, object, address, std::move(in), &out);
  }
  wire::Writer w;
  w.U32(static_cast<uint32_t>(status));
  wire::PutValue(w, out);
  c->Send(wire::kReply, id, std::move(w.bytes), Kind::kReply);
}

Status ServiceCore::Property(const ConnectionRef& c, uint32_t op, uint32_t object, const PropertyAddress& address,
                             PropertyValue in, PropertyValue* out) {
  auto provider = provider_.lock();
  if (!provider) return kErrDeviceUnavailable;
  // Where the property comes from: the platform itself, or a source under a name.
  enum class Owner { kNone, kPlatform, kProvider, kDevice, kStream } owner = Owner::kNone;
  PropertyName name;
  PropertyValue platformValue;
  auto device = FindDevice(object);
  auto stream = device ? nullptr : FindStream(object);
  if (!device && !stream) return kErrBadObject;

  auto named = [&](Owner o, const PropertyName& n, const PropertySet& available) {
    if (available.count(n)) {
      owner = o;
      name = n;
    }
  };
  if (device) {
    switch (address.selector) {
      case kPropertyName: owner = Owner::kPlatform; platformValue = PropertyValue(device->LocalizedName()); break;
      case kPropertyDeviceUID:
        owner = Owner::kPlatform;
        platformValue = PropertyValue(device->LegacyDeviceID().empty() ? device->DeviceID().ToString()
                                                                       : device->LegacyDeviceID());
        break;
      case kPropertyManufacturer:
        named(Owner::kProvider, kProviderPropertyManufacturer, provider->Source()->AvailableProperties());
        break;
      case kPropertyTransportType:
        named(Owner::kDevice, kDevicePropertyTransportType, device->Source()->AvailableProperties());
        break;
      case kPropertyModel: named(Owner::kDevice, kDevicePropertyModel, device->Source()->AvailableProperties()); break;
      default:
        named(Owner::kDevice, CustomPropertyName(address.selector, address.scope, address.element),
              device->Source()->AvailableProperties());
    }
  } else {
    StreamSource* source = stream->Source();
    switch (address.selector) {
      case kPropertyName: owner = Owner::kPlatform; platformValue = PropertyValue(stream->LocalizedName()); break;
      case kPropertyDirection:
        owner = Owner::kPlatform;
        platformValue = PropertyValue(static_cast<int64_t>(stream->Direction()));
        break;
      case kPropertyFormatDescriptions: {
        std::vector<media::FormatDescriptionRef> list;
        for (const auto& f : source->Formats()) list.push_back(f.formatDescription);
        owner = Owner::kPlatform;
        platformValue.value = std::move(list);
        break;
      }
      case kPropertyFormatDescription: {
        auto formats = source->Formats();
        if (formats.empty()) break;
        int64_t index = 0;
        PropertyStates states;
        std::string error;
        if (source->AvailableProperties().count(kStreamPropertyActiveFormatIndex) &&
            source->StreamProperties({kStreamPropertyActiveFormatIndex}, &states, &error)) {
          auto it = states.find(kStreamPropertyActiveFormatIndex);
          if (it != states.end() && it->second.AsInteger()) index = *it->second.AsInteger();
        }
        if (index < 0 || index >= static_cast<int64_t>(formats.size())) index = 0;
        owner = Owner::kPlatform;
        platformValue.value = formats[static_cast<size_t>(index)].formatDescription;
        break;
      }
      case kPropertyFrameRate: {
        PropertyStates states;
        std::string error;
        if (source->AvailableProperties().count(kStreamPropertyFrameDuration) &&
            source->StreamProperties({kStreamPropertyFrameDuration}, &states, &error)) {
          auto it = states.find(kStreamPropertyFrameDuration);
          if (it != states.end())
            if (auto t = std::get_if<media::Time>(&it->second.value); t && t->Seconds() > 0) {
              owner = Owner::kPlatform;
              platformValue = PropertyValue(1.0 / t->Seconds());
            }
        }
        break;
      }
      case kPropertyBufferQueueSize: {
        int64_t size = kSourceQueueCapacity;
        if (stream->Direction() == StreamDirection::kSink) {
          size = 1;
          PropertyStates states;
          std::string error;
          if (source->AvailableProperties().count(kStreamPropertySinkBufferQueueSize) &&
              source->StreamProperties({kStreamPropertySinkBufferQueueSize}, &states, &error)) {
            auto it = states.find(kStreamPropertySinkBufferQueueSize);
            if (it != states.end() && it->second.AsInteger()) size = std::clamp<int64_t>(*it->second.AsInteger(), 1, 64);
          }
        }
        owner = Owner::kPlatform;
        platformValue = PropertyValue(size);
        break;
      }
      default:
        named(Owner::kStream, CustomPropertyName(address.selector, address.scope, address.element),
              source->AvailableProperties());
    }
  }
  if (owner == Owner::kNone) return kErrUnknownProperty;
  if (op == wire::kOpHas) return kNoError;

  if (owner == Owner::kPlatform) {
    if (op == wire::kOpSet) return kErrIllegalOperation;
    if (op == wire::kOpSettable) {
      *out = PropertyValue(int64_t{0});
      return kNoError;
    }
    *out = op == wire::kOpSize ? PropertyValue(static_cast<int64_t>(platformValue.DataSize())) : platformValue;
    return kNoError;
  }

  std::string error;
  if (op == wire::kOpSet) {
    PropertyState state;
    // A text is handed on shared, not copied: the source may keep it as it is (a large
    // offline image), and the set below holds the same text.
    if (auto s = std::get_if<std::string>(&in.value))
      state = PropertyState(std::make_shared<const std::string>(std::move(*s)));
    else if (auto i = in.AsInteger()) state = PropertyState(*i);
    else if (auto d = in.AsReal()) state = PropertyState(*d);
    else return kErrUnsupportedFormat;
    PropertyStates states{{name, state}};
    bool ok = owner == Owner::kProvider ? provider->Source()->SetProviderProperties(states, &error)
              : owner == Owner::kDevice ? device->Source()->SetDeviceProperties(states, &error)
                                        : stream->Source()->SetStreamProperties(states, &error);
    // A value the source refuses is an illegal one to the writer, as the system answers it.
    return ok ? kNoError : kErrIllegalOperation;
  }
  PropertyStates states;
  bool ok = owner == Owner::kProvider ? provider->Source()->ProviderProperties({name}, &states, &error)
            : owner == Owner::kDevice ? device->Source()->DeviceProperties({name}, &states, &error)
                                      : stream->Source()->StreamProperties({name}, &states, &error);
  if (!ok) return kErrUnspecified;
  auto it = states.find(name);
  if (op == wire::kOpSettable) {
    *out = PropertyValue(int64_t{it != states.end() && it->second.readOnly ? 0 : 1});
    return kNoError;
  }
  if (it == states.end() || !it->second.HasValue()) return kErrUnknownProperty;
  PropertyValue value;
  // A size needs no copy of a text, however long.
  if (auto s = it->second.AsString()) value = op == wire::kOpSize ? PropertyValue(std::string()) : PropertyValue(*s);
  else if (auto i = std::get_if<int64_t>(&it->second.value)) value = PropertyValue(*i);
  else if (auto d = std::get_if<double>(&it->second.value)) value = PropertyValue(*d);
  else if (auto t = std::get_if<media::Time>(&it->second.value)) value = PropertyValue(t->Seconds());
  *out = op == wire::kOpSize ? PropertyValue(static_cast<int64_t>(value.DataSize())) : value;
  return kNoError;
}

Status ServiceCore::StartStream(const ConnectionRef& c, uint32_t object) {
  auto stream = FindStream(object);
  if (!stream) return kErrBadObject;
  if (c->startedStreams.count(object)) return kNoError;
  StreamSource* source = stream->Source();
  if (!source->AuthorizedToStartStream(c->client)) return kErrNotAuthorized;
  stream->AddStreamingClient(c->client);
  std::string error;
  if (!source->StartStream(&error)) {
    stream->RemoveStreamingClient(c->client);
    return kErrUnspecified;
  }
  c->startedStreams[object] = true;
  return kNoError;
}

Status ServiceCore::StopStream(const ConnectionRef& c, uint32_t object) {
  auto stream = FindStream(object);
  if (!stream) return kErrBadObject;
  if (!c->startedStreams.count(object)) return kNoError;
  c->startedStreams.erase(object);
  std::string error;
  bool ok = stream->Source()->StopStream(&error);
  stream->RemoveStreamingClient(c->client);
  return ok ? kNoError : kErrUnspecified;
}

void ServiceCore::SendFrame(ExtensionStream& stream, const media::SampleBufferRef& buffer, uint64_t hostTime) {
  if (!buffer || !buffer->ImageBuffer()) return;
  const auto& pixels = buffer->ImageBuffer();
  const uint64_t token = pixels->Memory()->Token();
  for (const ClientRef& client : stream.StreamingClients()) {
    ConnectionRef c = ConnectionFor(client);
    if (!c || !c->welcomed) continue;
    {
      std::lock_guard<std::mutex> lock(c->heldMu);
      if (!c->held.count(token) && c->held.size() >= kMaxBuffersHeldPerClient) {
        if (!c->droppingFrames)
          foundation::LogError("Camera service: client %d holds %zu buffers; dropping its frames until it releases one",
                               c->client->Pid(), c->held.size());
        c->droppingFrames = true;
        continue;
      }
      c->droppingFrames = false;
      Held& held = c->held[token];
      held.buffer = pixels;
      ++held.count;
    }
    wire::Writer w;
    w.U32(stream.RemoteID());
    w.U64(hostTime);
    wire::PutSampleBuffer(w, *buffer);
    if (!c->Send(wire::kFrame, 0, std::move(w.bytes), Kind::kDroppable, {pixels->Memory()->Handle()})) {
      std::shared_ptr<video::PixelBuffer> drop;
      std::lock_guard<std::mutex> lock(c->heldMu);
      auto it = c->held.find(token);
      if (it != c->held.end() && --it->second.count <= 0) {
        drop = std::move(it->second.buffer);
        c->held.erase(it);
      }
    }
  }
}

void ServiceCore::FailConsume(ExtensionStream::ConsumeCompletion completion) {
  if (!completion) return;
  completions_->Async([completion = std::move(completion)] {
    completion(nullptr, 0, kDiscontinuityNone, false, kErrDeviceUnavailable);
  });
}

void ServiceCore::Consume(ExtensionStream& stream, const ClientRef& client, ExtensionStream::ConsumeCompletion completion) {
  ConnectionRef c = ConnectionFor(client);
  if (!c || !c->welcomed || stopping_) {
    FailConsume(std::move(completion));
    return;
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextConsume_++;
    consumes_[id] = PendingConsume{c, std::move(completion), SteadyClock::now()};
  }
  wire::Writer w;
  w.U32(stream.RemoteID());
  if (!c->Send(wire::kConsumeRequest, id, std::move(w.bytes))) {
    ExtensionStream::ConsumeCompletion failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = consumes_.find(id);
      if (it != consumes_.end()) {
        failed = std::move(it->second.completion);
        consumes_.erase(it);
      }
    }
    FailConsume(std::move(failed));
  }
}

void ServiceCore::OnConsumeReply(const ConnectionRef& c, wire::Message& m) {
  ExtensionStream::ConsumeCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = consumes_.find(m.id);
    if (it == consumes_.end() || it->second.connection.lock() != c) return;
    completion = std::move(it->second.completion);
    consumes_.erase(it);
  }
  wire::Reader r(m.payload);
  bool hasBuffer = r.U32() != 0;
  uint64_t sequence = r.U64();
  uint32_t discontinuity = r.U32();
  bool more = r.U32() != 0;
  media::SampleBufferRef buffer;
  if (r.Ok() && hasBuffer) {
    wire::SampleBufferWire desc;
    if (wire::GetSampleBuffer(r, &desc)) {
      std::weak_ptr<Connection> weak = c;
      const uint64_t token = desc.token;
      auto release = [weak, token] {
        if (auto owner = weak.lock()) {
          wire::Writer w;
          w.U64(token);
          owner->Send(wire::kReleaseBuffer, 0, std::move(w.bytes));
        }
      };
      auto memory = c->cache.Map(desc.token, m.TakeFd(0), desc.memorySize);
      if (memory) {
        buffer = wire::MakeSampleBuffer(desc, std::move(memory), release);
      } else {
        release();
      }
    }
  }
  completions_->Async([completion = std::move(completion), buffer, sequence, discontinuity, more] {
    completion(buffer, sequence, discontinuity, more, kNoError);
  });
}

void ServiceCore::SendScheduledOutput(ExtensionStream& stream, const ScheduledOutput& output) {
  for (const ClientRef& client : stream.StreamingClients()) {
    ConnectionRef c = ConnectionFor(client);
    if (!c) continue;
    wire::Writer w;
    w.U32(stream.RemoteID());
    w.U64(output.sequenceNumber);
    w.U64(output.hostTimeInNanoseconds);
    c->Send(wire::kScheduledOutput, 0, std::move(w.bytes), Kind::kDroppable);
  }
}

void ServiceCore::SendPropertiesChanged(uint32_t object, const PropertyStates& properties) {
  wire::Writer w;
  w.U32(object);
  std::vector<PropertyAddress> addresses;
  for (const auto& [name, state] : properties) {
    PropertyAddress a;
    if (AddressForName(name, &a)) addresses.push_back(a);
  }
  w.U64(addresses.size());
  for (const auto& a : addresses) {
    w.U32(a.selector);
    w.U32(a.scope);
    w.U32(a.element);
  }
  for (const auto& c : Connections()) c->Send(wire::kPropertiesChanged, 0, w.bytes);
}

// ---- streams ------------------------------------------------------------------------------------------

struct ExtensionStream::Observer : Observation {
  explicit Observer(std::function<void(const std::vector<ClientRef>&)> f) : fn(std::move(f)) {}
  ~Observer() override { Invalidate(); }
  void Invalidate() override {
    std::lock_guard<std::mutex> lock(mu);
    fn = nullptr;
  }
  void Call(const std::vector<ClientRef>& clients) {
    std::lock_guard<std::mutex> lock(mu);
    if (fn) fn(clients);
  }
  std::mutex mu;
  std::function<void(const std::vector<ClientRef>&)> fn;
};

ExtensionStream::ExtensionStream(const std::string& name, const foundation::Uuid& id, StreamDirection direction,
                                 StreamClockType clockType, StreamSource* source)
    : name_(name), streamID_(id), direction_(direction), clockType_(clockType), source_(source),
      remoteID_(gNextRemoteID.fetch_add(1)) {}

std::shared_ptr<ExtensionStream> ExtensionStream::Create(const std::string& localizedName,
                                                         const foundation::Uuid& streamID, StreamDirection direction,
                                                         StreamClockType clockType, StreamSource* source) {
  if (!source) return nullptr;
  return std::make_shared<ExtensionStream>(localizedName, streamID, direction, clockType, source);
}

std::shared_ptr<ExtensionDevice> ExtensionStream::Device() const {
  std::lock_guard<std::mutex> lock(mu_);
  return device_.lock();
}

std::vector<ClientRef> ExtensionStream::StreamingClients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_;
}

std::shared_ptr<Observation> ExtensionStream::ObserveStreamingClients(
    std::function<void(const std::vector<ClientRef>&)> observer) {
  auto o = std::make_shared<Observer>(std::move(observer));
  std::lock_guard<std::mutex> lock(mu_);
  observers_.push_back(o);
  return o;
}

void ExtensionStream::NotifyObservers(const std::vector<ClientRef>& clients) {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [](const std::shared_ptr<Observer>& o) { return o.use_count() == 1; }),
                     observers_.end());
    observers = observers_;
  }
  for (auto& o : observers) o->Call(clients);
}

bool ExtensionStream::AddStreamingClient(const ClientRef& client) {
  std::vector<ClientRef> now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : clients_)
      if (c == client) return false;
    clients_.push_back(client);
    now = clients_;
  }
  NotifyObservers(now);
  return true;
}

bool ExtensionStream::RemoveStreamingClient(const ClientRef& client) {
  std::vector<ClientRef> now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) return false;
    clients_.erase(it);
    now = clients_;
  }
  NotifyObservers(now);
  return true;
}

void ExtensionStream::Attach(std::weak_ptr<ServiceCore> core, std::weak_ptr<ExtensionDevice> device) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!core.expired()) core_ = std::move(core);
  if (!device.expired()) device_ = std::move(device);
}

std::shared_ptr<ServiceCore> ExtensionStream::Core() const {
  std::lock_guard<std::mutex> lock(mu_);
  return core_.lock();
}

void ExtensionStream::SendSampleBuffer(const media::SampleBufferRef& buffer, uint32_t, uint64_t hostTime) {
  if (auto core = Core()) core->SendFrame(*this, buffer, hostTime);
}

void ExtensionStream::ConsumeSampleBufferFromClient(const ClientRef& client, ConsumeCompletion completion) {
  if (auto core = Core()) {
    core->Consume(*this, client, std::move(completion));
    return;
  }
  static auto fallback = dispatch::Queue::CreateSerial("camera-sink-idle");
  fallback->Async([completion = std::move(completion)] {
    completion(nullptr, 0, kDiscontinuityNone, false, kErrDeviceUnavailable);
  });
}

void ExtensionStream::NotifyScheduledOutputChanged(const ScheduledOutput& output) {
  if (auto core = Core()) core->SendScheduledOutput(*this, output);
}

void ExtensionStream::NotifyPropertiesChanged(const PropertyStates& properties) {
  if (auto core = Core()) core->SendPropertiesChanged(remoteID_, properties);
}

// ---- devices ------------------------------------------------------------------------------------------

ExtensionDevice::ExtensionDevice(const std::string& name, const foundation::Uuid& id, const std::string& legacyID,
                                 DeviceSource* source)
    : name_(name), deviceID_(id), legacyID_(legacyID), source_(source), remoteID_(gNextRemoteID.fetch_add(1)) {}

std::shared_ptr<ExtensionDevice> ExtensionDevice::Create(const std::string& localizedName,
                                                         const foundation::Uuid& deviceID,
                                                         const std::string& legacyDeviceID, DeviceSource* source) {
  if (!source) return nullptr;
  return std::make_shared<ExtensionDevice>(localizedName, deviceID, legacyDeviceID, source);
}

std::vector<std::shared_ptr<ExtensionStream>> ExtensionDevice::Streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_;
}

bool ExtensionDevice::AddStream(const std::shared_ptr<ExtensionStream>& stream, std::string* error) {
  if (!stream) {
    if (error) *error = "The stream is missing.";
    return false;
  }
  std::weak_ptr<ServiceCore> core;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : streams_)
      if (s == stream || s->StreamID() == stream->StreamID()) {
        if (error) *error = "The stream has already been added.";
        return false;
      }
    if (stream->Device()) {
      if (error) *error = "The stream belongs to another device.";
      return false;
    }
    streams_.push_back(stream);
    core = core_;
  }
  stream->Attach(core, weak_from_this());
  return true;
}

void ExtensionDevice::Attach(std::weak_ptr<ServiceCore> core) {
  std::vector<std::shared_ptr<ExtensionStream>> streams;
  {
    std::lock_guard<std::mutex> lock(mu_);
    core_ = core;
    streams = streams_;
  }
  for (auto& s : streams) s->Attach(core, weak_from_this());
}

void ExtensionDevice::NotifyPropertiesChanged(const PropertyStates& properties) {
  std::shared_ptr<ServiceCore> core;
  {
    std::lock_guard<std::mutex> lock(mu_);
    core = core_.lock();
  }
  if (core) core->SendPropertiesChanged(remoteID_, properties);
}

// ---- provider -----------------------------------------------------------------------------------------

ExtensionProvider::ExtensionProvider(ProviderSource* source, std::shared_ptr<dispatch::Queue> queue)
    : source_(source), queue_(std::move(queue)) {}

std::shared_ptr<ExtensionProvider> ExtensionProvider::Create(ProviderSource* source,
                                                             std::shared_ptr<dispatch::Queue> clientQueue) {
  if (!source) return nullptr;
  return std::make_shared<ExtensionProvider>(source, std::move(clientQueue));
}

std::vector<std::shared_ptr<ExtensionDevice>> ExtensionProvider::Devices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return devices_;
}

bool ExtensionProvider::AddDevice(const std::shared_ptr<ExtensionDevice>& device, std::string* error) {
  if (!device) {
    if (error) *error = "The device is missing.";
    return false;
  }
  std::shared_ptr<ServiceCore> core;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& d : devices_)
      if (d == device || d->DeviceID() == device->DeviceID()) {
        if (error) *error = "The device has already been added.";
        return false;
      }
    devices_.push_back(device);
    core = core_;
  }
  device->Attach(core);
  return true;
}

void ExtensionProvider::NotifyPropertiesChanged(const PropertyStates&) {
  // Clients read provider properties through each device; nothing to send on its own.
}

std::shared_ptr<ServiceCore> ExtensionProvider::Core() const {
  std::lock_guard<std::mutex> lock(mu_);
  return core_;
}

bool ExtensionProvider::StartService(const std::shared_ptr<ExtensionProvider>& provider, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!provider) {
    *error = "No provider";
    return false;
  }
  std::shared_ptr<ServiceCore> core;
  {
    std::lock_guard<std::mutex> lock(provider->mu_);
    if (provider->core_) {
      *error = "The service has already been started";
      return false;
    }
    core = std::make_shared<ServiceCore>(provider, provider->queue_);
  }
  for (auto& d : provider->Devices()) d->Attach(core);
  if (!core->Start(error)) {
    for (auto& d : provider->Devices()) d->Attach(std::weak_ptr<ServiceCore>());
    return false;
  }
  std::lock_guard<std::mutex> lock(provider->mu_);
  provider->core_ = core;
  return true;
}

void ExtensionProvider::StopService(const std::shared_ptr<ExtensionProvider>& provider) {
  if (!provider) return;
  std::shared_ptr<ServiceCore> core;
  {
    std::lock_guard<std::mutex> lock(provider->mu_);
    core = std::move(provider->core_);
  }
  if (core) core->Stop();
}

}  // namespace platform::camera
