// Clients that do not play by the rules, written against the socket itself: they say hello
// twice, say nothing, never read, never release, never answer. The camera must go on
// serving everyone else.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "extension_harness.h"
#include "wire.h"

namespace camera_test {
namespace {

namespace wire = platform::camera::wire;

// A client process as a bare socket: it speaks the messages, and only as far as a test says.
class RawClient {
 public:
  RawClient() {
    std::string dir = cam::CameraServiceDirectory(false);
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) path_ = dir + "/" + name;
      }
      closedir(d);
    }
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  }
  ~RawClient() { Close(); }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    return !path_.empty() && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool Hello() {
    wire::Writer w;
    w.U32(static_cast<uint32_t>(getpid()));
    w.Str("hostile");
    return wire::Send(fd_, wire::kHello, 0, w.bytes);
  }
  // Reads up to the welcome and takes the ids of the camera's source and sink streams.
  bool Welcome() {
    wire::Message m;
    if (!Next(&m, wire::kWelcome)) return false;
    wire::Reader r(m.payload);
    if (r.U64() != 1) return false;
    r.U32();  // the device
    r.Str();
    r.Str();
    if (r.U64() != 2) return false;
    source_ = r.U32();
    r.Str();
    r.U32();
    sink_ = r.U32();
    return r.Ok();
  }
  bool Join() { return Connect() && Hello() && Welcome(); }

  // A stream request; every other message on the way (frames, requests for buffers) is
  // read and left unanswered: frames are never released.
  cam::Status Call(uint32_t op, uint32_t object) {
    const uint64_t id = nextId_++;
    wire::Writer w;
    w.U32(op);
    w.U32(object);
    for (int i = 0; i < 3; ++i) w.U32(0);
    if (!wire::Send(fd_, wire::kRequest, id, w.bytes)) return cam::kErrDeviceUnavailable;
    wire::Message m;
    while (Next(&m, wire::kReply))
      if (m.id == id) return static_cast<cam::Status>(wire::Reader(m.payload).U32());
    return cam::kErrDeviceUnavailable;
  }
  uint32_t source() const { return source_; }
  uint32_t sink() const { return sink_; }

  // True once the service has closed the connection (what it sent before is skipped).
  bool ClosedByService(double seconds) {
    return WaitUntil([&] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return false;
      wire::Message m;
      return wire::Receive(fd_, &m) == 0;
    }, seconds);
  }

 private:
  bool Next(wire::Message* out, uint32_t type) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1 || wire::Receive(fd_, out) != 1) return false;
      if (out->type == type) return true;
    }
  }

  std::string path_;
  int fd_ = -1;
  uint32_t source_ = 0, sink_ = 0;
  uint64_t nextId_ = 1;
};

using HostileClients = ExtensionTest;

TEST_F(HostileClients, AClientThatHoldsItsFramesLosesOnlyItsOwn) {
  struct Case {
    const char* what;
    bool raw;  // a bare socket that stops reading, or a client that never takes frames from its queue
  } cases[] = {{"never reads", true}, {"never dequeues", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    RawClient raw;
    std::unique_ptr<Client> idle;
    if (c.raw) {
      ASSERT_TRUE(raw.Join());
      ASSERT_EQ(raw.Call(wire::kOpStart, raw.source()), cam::kNoError);
    } else {
      idle = std::make_unique<Client>();
      idle->Connect();
      idle->StartSource();
    }
    Client viewer;
    viewer.Connect();
    viewer.StartSource();
    clock_->Advance(0);
    viewer.Barrier();
    viewer.Drain();
    int frames = 0;
    for (int i = 0; i < 60; ++i) {
      Step(viewer);
      frames += viewer.Drain();
    }
    EXPECT_EQ(frames, 60) << "every tick reached the viewer";
    EXPECT_EQ(log_.Count("Out of pixel buffers"), 0);
    EXPECT_EQ(log_.Count("holds 3 buffers; dropping its frames until it releases one"), 1);
    if (idle) {
      idle->Barrier();
      EXPECT_EQ(idle->sourceQueue->Count(), 3) << "it holds three and was sent no more";
      idle->sourceQueue->Dequeue();  // once it lets one go, it is sent frames again
      idle->Barrier();
      Step(viewer);
      idle->Barrier();
      EXPECT_EQ(idle->sourceQueue->Count(), 3);
      idle->StopSource();
    }
    viewer.StopSource();
  }
}

TEST_F(HostileClients, ASecondHelloIsIgnoredAndTheClientCountedOnce) {
  Client& watcher = NewClient();
  struct Case {
    const char* what;
    bool stopFirst;
  } cases[] = {{"hello, start, hello, stop", true}, {"hello, start, hello, disconnect", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    {
      RawClient raw;
      ASSERT_TRUE(raw.Join());
      ASSERT_EQ(raw.Call(wire::kOpStart, raw.source()), cam::kNoError);
      ASSERT_TRUE(raw.Hello());
      EXPECT_EQ(watcher.Read("clnt"), "1");
      if (c.stopFirst) {
        ASSERT_EQ(raw.Call(wire::kOpStop, raw.source()), cam::kNoError);
        EXPECT_EQ(watcher.Read("clnt"), "0");
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return watcher.Read("clnt") == "0"; }));
    EXPECT_EQ(log_.Count("said hello again; ignored"), 1);
    EXPECT_TRUE(WaitUntil([&] { return provider_->deviceSource()->streamingCounter() == 0; }));
    // Writes that only non-streaming clients may make are taken again.
    ASSERT_EQ(watcher.Write("frmt", c.stopFirst ? "NV12" : "BGRA"), cam::kNoError);
    EXPECT_EQ(watcher.Read("frmt"), c.stopFirst ? "NV12" : "BGRA");
  }
}

TEST_F(HostileClients, ConnectionsThatSayNoHelloAreCappedAndLetGo) {
  Client& client = NewClient();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(idle.back()->Connect());
    client.Barrier();  // the service has taken the connection in
  }
  // Sixteen may wait: the four oldest made way for the newest.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(idle[i]->ClosedByService(10.0)) << i;
  EXPECT_EQ(log_.Count("connections wait for their hello; closing the oldest"), 4);
  // Clients that do say hello are served all the while.
  Client other;
  other.Connect();
  EXPECT_EQ(other.Read("clnt"), "0");
  // The others are closed once their time for a hello has passed.
  for (int i = 4; i < 20; ++i) EXPECT_TRUE(idle[i]->ClosedByService(30.0)) << i;
  EXPECT_GE(log_.Count("said no hello in 5 s"), 15);
  EXPECT_EQ(client.Read("clnt"), "0");
}

// The stat file of the thread of the given name, open (reading it later needs no descriptor).
int OpenThreadStat(const std::string& name) {
  int fd = -1;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::string task = std::string("/proc/self/task/") + e->d_name;
      std::string comm;
      std::getline(std::ifstream(task + "/comm"), comm);
      if (comm == name && fd < 0) fd = open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    }
    closedir(d);
  }
  return fd;
}

// The CPU time (user and system) of a thread so far, in clock ticks. Plain C parsing: it
// runs while no descriptor is free, when even a sanitizer's checks of stream objects fail.
long ThreadTicks(int statFd) {
  char buf[1024];
  ssize_t n = pread(statFd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  p += 2;  // the third field, the state
  long ticks = 0;
  for (int field = 3; field <= 15 && *p; ++field) {
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (field == 14 || field == 15) ticks += value;
    p = std::strchr(p, ' ');
    if (!p) break;
    ++p;
  }
  return ticks;
}

TEST_F(HostileClients, AnAcceptThatFailsForWantOfDescriptorsRestsInsteadOfSpinning) {
  Client& client = NewClient();
  RawClient waiting;
  const int stat = OpenThreadStat("camera-service");
  ASSERT_GE(stat, 0);
  const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // Every descriptor below a lowered limit taken, so that the service cannot accept.
  int highest = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    closedir(d);
  }
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(spare)) >= 0;) fillers.push_back(fd);
  const int error = errno;
  const bool connected = waiting.Connect();  // the connection waits in the backlog
  const bool refused = WaitUntil([&] { return log_.Count("can't accept a client") == 1; });
  const long before = ThreadTicks(stat);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = ThreadTicks(stat) - before;
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  close(stat);
  close(spare);

  EXPECT_EQ(error, EMFILE);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(refused);
  EXPECT_GE(before, 0);
  EXPECT_LT(used, 25) << "ticks of CPU in one second while accept fails";
  // Accept tries again and the waiting client is taken in.
  ASSERT_TRUE(waiting.Hello());
  EXPECT_TRUE(waiting.Welcome());
  EXPECT_EQ(client.Read("clnt"), "0");
}

TEST_F(HostileClients, ASinkWriterThatNeverAnswersIsLetGoAndOfflineFramesComeBack) {
  Client& viewer = NewClient();
  viewer.StartSource();
  clock_->Advance(0);
  viewer.Barrier();
  viewer.Drain();
  RawClient writer;
  ASSERT_TRUE(writer.Join());
  ASSERT_EQ(writer.Call(wire::kOpStart, writer.sink()), cam::kNoError);
  ASSERT_TRUE(provider_->deviceSource()->sinkStarted());
  Step(viewer, 3);
  EXPECT_EQ(viewer.Drain(), 0) << "no offline frames while a writer has the sink";

  // The request for its first buffer goes unanswered: the writer is taken for dead.
  ASSERT_TRUE(WaitUntil([&] { return !provider_->deviceSource()->sinkStarted(); }, 30.0));
  EXPECT_EQ(log_.Count("did not answer a request for a buffer in 5 s; disconnecting it"), 1);
  EXPECT_TRUE(writer.ClosedByService(10.0));
  int frames = 0;
  for (int i = 0; i < 3; ++i) {
    Step(viewer);
    frames += viewer.Drain();
  }
  EXPECT_EQ(frames, 3);
}

}  // namespace
}  // namespace camera_test
