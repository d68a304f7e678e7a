// Clients that do not play by the rules, written against the socket itself: they say hello
// twice, say nothing, never read, never release, never answer. The camera must go on
// serving everyone else.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "extension_harness.h"
#include "raw_client.h"

namespace camera_test {
namespace {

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
    EXPECT_TRUE(WaitUntil([&] { return watcher.Read("clnt") == "0"; }, 60.0));
    EXPECT_EQ(log_.Count("said hello again; ignored"), 1);
    EXPECT_TRUE(WaitUntil([&] { return provider_->deviceSource()->streamingCounter() == 0; }, 60.0));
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
  const bool refused = WaitUntil([&] { return log_.Count("can't accept a client") == 1; }, 60.0);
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

// A client that asks for 'livn' again and again without reading for a while: the answers
// fill its socket, and those that find no room wait for it; once the client reads, every
// request has its answer, in order, and the camera went on serving others meanwhile.
TEST_F(HostileClients, LivenessAnswersAreNeverDroppedWhenAClientsSocketIsFull) {
  // The answers must overflow what the service's socket can hold for the client: each
  // takes far more than 256 bytes of the socket's send buffer.
  long sendBuffer = 212992;
  std::ifstream("/proc/sys/net/core/wmem_default") >> sendBuffer;
  constexpr int kRequests = 3000;
  ASSERT_GT(kRequests * 256L, sendBuffer) << "too few requests to fill the socket";

  RawClient raw;
  ASSERT_TRUE(raw.Join());
  uint64_t first = 0;
  for (int i = 0; i < kRequests; ++i) {
    const uint64_t id = raw.Ask(wire::kOpGet, raw.device(), cam::kPropertyDeviceIsAlive);
    ASSERT_NE(id, 0u) << "request " << i;
    if (i == 0) first = id;
  }
  Client& other = NewClient();
  EXPECT_EQ(other.Read("clnt"), "0") << "served while the answers wait";

  for (int i = 0; i < kRequests; ++i) {
    wire::Message m;
    ASSERT_TRUE(raw.Next(&m, wire::kReply)) << "answer " << i << " of " << kRequests << " never came";
    ASSERT_EQ(m.id, first + static_cast<uint64_t>(i)) << "answers in the order of the requests";
    wire::Reader r(m.payload);
    EXPECT_EQ(r.U32(), static_cast<uint32_t>(cam::kNoError));
    cam::PropertyValue value;
    ASSERT_TRUE(wire::GetValue(r, &value));
    ASSERT_TRUE(value.AsInteger());
    EXPECT_EQ(*value.AsInteger(), 1);
  }
  // Still connected and served.
  EXPECT_EQ(raw.Call(wire::kOpStart, raw.source()), cam::kNoError);
  EXPECT_EQ(other.Read("clnt"), "1");
}

// A client that sends a great many requests, liveness reads among them, and reads none of
// the answers. They wait for it, and once it owes enough of them the camera reads nothing
// more from it: it holds up nobody else, also when what the others do makes the camera
// send it something (a property change). Once it reads, every request has its answer, each
// kind in the order asked, and it is still connected.
TEST_F(HostileClients, AClientThatReadsNoneOfItsAnswersHoldsUpNobodyElse) {
  constexpr int kRequests = 20000;
  constexpr uint64_t kLivenessEvery = 100;  // each hundredth request reads 'livn'
  RawClient raw;
  ASSERT_TRUE(raw.Join());
  std::atomic<int> sent{0};
  // It writes as fast as its socket takes the requests; once the camera reads no more, the
  // writes wait until the test reads.
  std::thread writer([&] {
    for (uint64_t id = 1; id <= kRequests; ++id) {
      const bool liveness = id % kLivenessEvery == 0;
      if (raw.Ask(wire::kOpGet, liveness ? raw.device() : raw.source(),
                  liveness ? cam::kPropertyDeviceIsAlive : cam::FourCC("clnt")) != id)
        return;
      ++sent;
    }
  });
  // However the test ends, a write still waiting is ended with the socket.
  struct Joined {
    RawClient& raw;
    std::thread& writer;
    ~Joined() {
      if (!writer.joinable()) return;
      shutdown(raw.fd(), SHUT_RDWR);
      writer.join();
    }
  } joined{raw, writer};

  ASSERT_TRUE(WaitUntil([&] { return log_.Count("leaves its answers unread; reading nothing more from it") > 0; }, 60.0))
      << "the camera never stopped reading the client; " << sent.load() << " requests sent";
  Client& other = NewClient();
  for (const char* format : {"NV12", "BGRA", "NV12", "BGRA"}) {
    EXPECT_EQ(other.Read("clnt"), "0") << "served while the client's answers wait";
    EXPECT_EQ(other.Write("frmt", format), cam::kNoError) << "a change announced to the client as well";
  }

  uint64_t nextOrdinary = 1, nextLiveness = kLivenessEvery;
  for (int answered = 0; answered < kRequests; ++answered) {
    wire::Message m;
    ASSERT_TRUE(raw.Next(&m, wire::kReply)) << "answer " << answered << " of " << kRequests << " never came";
    wire::Reader r(m.payload);
    ASSERT_EQ(r.U32(), static_cast<uint32_t>(cam::kNoError)) << m.id;
    cam::PropertyValue value;
    ASSERT_TRUE(wire::GetValue(r, &value));
    if (m.id % kLivenessEvery == 0) {
      ASSERT_EQ(m.id, nextLiveness) << "liveness answers in the order asked";
      nextLiveness += kLivenessEvery;
      ASSERT_TRUE(value.AsInteger() && *value.AsInteger() == 1);
    } else {
      ASSERT_EQ(m.id, nextOrdinary) << "answers in the order asked";
      nextOrdinary += (nextOrdinary + 1) % kLivenessEvery == 0 ? 2 : 1;
      ASSERT_TRUE(value.AsString() && *value.AsString() == "0");
    }
  }
  writer.join();
  EXPECT_EQ(sent.load(), kRequests);
  EXPECT_EQ(log_.Count("disconnecting it"), 0);
  EXPECT_EQ(raw.Call(wire::kOpStart, raw.source()), cam::kNoError) << "still connected";
  EXPECT_EQ(other.Read("clnt"), "1");
}

}  // namespace
}  // namespace camera_test
