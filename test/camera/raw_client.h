// A client process as a bare socket: it speaks the camera service's messages, and only as
// far as a test says (a client that says hello twice, says nothing, never reads, never
// releases, never answers, or answers only when the test lets it).
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_client.h"
#include "camera_extension.h"
#include "test_support.h"
#include "wire.h"

namespace camera_test {

namespace wire = platform::camera::wire;

class RawClient {
 public:
  RawClient() {
    std::string dir = platform::camera::CameraServiceDirectory(false);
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
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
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
  // Reads up to the welcome and takes the ids of the camera's device and of its source and
  // sink streams (a camera of one stream has only the first).
  bool Welcome() {
    wire::Message m;
    if (!Next(&m, wire::kWelcome)) return false;
    wire::Reader r(m.payload);
    if (r.U64() != 1) return false;
    device_ = r.U32();
    r.Str();
    r.Str();
    const uint64_t streams = r.U64();
    if (streams < 1 || streams > 2) return false;
    source_ = r.U32();
    r.Str();
    r.U32();
    if (streams == 2) sink_ = r.U32();
    return r.Ok();
  }
  bool Join() { return Connect() && Hello() && Welcome(); }

  // Sends a request for an operation on an object (a property's selector for property
  // operations, and the value a write writes); answers its id.
  uint64_t Ask(uint32_t op, uint32_t object, uint32_t selector = 0,
               const platform::camera::PropertyValue* value = nullptr) {
    const uint64_t id = nextId_++;
    wire::Writer w;
    w.U32(op);
    w.U32(object);
    w.U32(selector);
    w.U32(platform::camera::kScopeGlobal);
    w.U32(platform::camera::kElementMain);
    if (value) wire::PutValue(w, *value);
    return wire::Send(fd_, wire::kRequest, id, w.bytes) ? id : 0;
  }
  // A stream request; every other message on the way (frames, requests for buffers) is
  // read and left unanswered: frames are never released.
  platform::camera::Status Call(uint32_t op, uint32_t object) {
    const uint64_t id = Ask(op, object);
    if (id == 0) return platform::camera::kErrDeviceUnavailable;
    wire::Message m;
    while (Next(&m, wire::kReply))
      if (m.id == id) return static_cast<platform::camera::Status>(wire::Reader(m.payload).U32());
    return platform::camera::kErrDeviceUnavailable;
  }
  // Answers a request for a buffer with none.
  bool AnswerWithoutBuffer(uint64_t requestId) {
    wire::Writer w;
    w.U32(0);  // no buffer
    w.U64(0);  // sequence number
    w.U32(0);  // discontinuity
    w.U32(0);  // no more waiting
    return wire::Send(fd_, wire::kConsumeReply, requestId, w.bytes);
  }
  uint32_t device() const { return device_; }
  uint32_t source() const { return source_; }
  uint32_t sink() const { return sink_; }

  // The next message of the given type; those before it are skipped (requests for a
  // buffer are kept for NextConsumeRequest). False when none came within 20 s, or the
  // service closed the connection.
  bool Next(wire::Message* out, uint32_t type) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1 || wire::Receive(fd_, out) != 1) return false;
      if (out->type == wire::kConsumeRequest && type != wire::kConsumeRequest) consumeRequests_.push_back(out->id);
      if (out->type == type) return true;
    }
  }
  // The id of the oldest request for a buffer not taken yet, also one skipped on the way
  // to another message; false when none came within 20 s.
  bool NextConsumeRequest(uint64_t* id) {
    if (consumeRequests_.empty()) {
      wire::Message m;
      if (!Next(&m, wire::kConsumeRequest)) return false;
      consumeRequests_.push_back(m.id);
    }
    *id = consumeRequests_.front();
    consumeRequests_.erase(consumeRequests_.begin());
    return true;
  }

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
  std::string path_;
  int fd_ = -1;
  uint32_t device_ = 0, source_ = 0, sink_ = 0;
  uint64_t nextId_ = 1;
  std::vector<uint64_t> consumeRequests_;
};

}  // namespace camera_test
