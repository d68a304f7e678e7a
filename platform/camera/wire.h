// The messages between camera extensions and their clients (internal to the platform).
//
// Every message travels as one packet on a Unix-domain sequenced-packet socket: a fixed
// header, a payload and up to a few descriptors (shared memory of pixel buffers). A
// payload too large for a packet travels in shared memory of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera_types.h"
#include "media.h"

namespace platform::camera::wire {

enum MessageType : uint32_t {
  kHello = 1,          // client -> extension: pid, name
  kWelcome,            // extension -> client: the device tree
  kRequest,            // client -> extension: a property or stream operation
  kReply,              // extension -> client: status and value
  kPropertiesChanged,  // extension -> client: object, addresses
  kFrame,              // extension -> client: a source stream's sample buffer (+ memory)
  kConsumeRequest,     // extension -> client: a sink stream asks for a buffer
  kConsumeReply,       // client -> extension: a buffer (+ memory) or none
  kReleaseBuffer,      // either way: the receiver is done with a buffer it was given
  kScheduledOutput,    // extension -> client: sink stream's scheduled output
};

enum RequestOp : uint32_t { kOpHas = 1, kOpSettable, kOpSize, kOpGet, kOpSet, kOpStart, kOpStop };

class Writer {
 public:
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void U64(uint64_t v) { Raw(&v, sizeof v); }
  void I64(int64_t v) { Raw(&v, sizeof v); }
  void F64(double v) { Raw(&v, sizeof v); }
  void Str(const std::string& s) {
    U64(s.size());
    Raw(s.data(), s.size());
  }
  void Raw(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  std::vector<uint8_t> bytes;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  explicit Reader(const std::vector<uint8_t>& bytes) : Reader(bytes.data(), bytes.size()) {}
  uint32_t U32() { return Get<uint32_t>(); }
  uint64_t U64() { return Get<uint64_t>(); }
  int64_t I64() { return Get<int64_t>(); }
  double F64() { return Get<double>(); }
  std::string Str();
  bool Ok() const { return ok_; }
  // Counts that size lists: refused when more items than bytes are left.
  bool Count(uint64_t n, size_t minItemSize) {
    if (n > (n_ - pos_) / (minItemSize ? minItemSize : 1)) ok_ = false;
    return ok_;
  }

 private:
  template <typename T>
  T Get() {
    T v{};
    if (!ok_ || n_ - pos_ < sizeof v) {
      ok_ = false;
      return v;
    }
    __builtin_memcpy(&v, p_ + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A received message. Owns its descriptors until taken.
struct Message {
  uint32_t type = 0;
  uint64_t id = 0;
  std::vector<uint8_t> payload;
  std::vector<int> fds;

  Message() = default;
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  ~Message();
  // Takes the i-th descriptor (-1 when there is none).
  int TakeFd(size_t i);

  // A payload that travelled in shared memory of its own and was left unread (Receive
  // with deferLargePayload): the memory is held until LoadPayload reads it into payload.
  bool PayloadDeferred() const { return payloadFd_ >= 0; }
  // Reads a deferred payload (at once true when there is none); false when it cannot be
  // read, and the payload is then empty.
  bool LoadPayload();
  // The first bytes of the payload (up to n), deferred or not.
  std::vector<uint8_t> PayloadPrefix(size_t n) const;

 private:
  friend int Receive(int socket, Message* out, bool deferLargePayload);
  int payloadFd_ = -1;
  uint64_t payloadSize_ = 0;
};

constexpr size_t kMaxPayload = 256u << 20;

// A message made ready to send: a payload too large for a packet is already written into
// shared memory of its own, so that sending it takes no longer than sending a small one
// (a sender can prepare it before it takes its turn on a socket). Holds that memory.
class OutgoingMessage {
 public:
  OutgoingMessage() = default;
  OutgoingMessage(const OutgoingMessage&) = delete;
  OutgoingMessage& operator=(const OutgoingMessage&) = delete;
  ~OutgoingMessage();
  // False when the payload or descriptors are too many, or the memory cannot be made. A
  // payload that fits a packet is not copied: it must outlive the sending.
  bool Prepare(uint32_t type, uint64_t id, const std::vector<uint8_t>& payload, const std::vector<int>& fds = {});
  // Sends it; false when the peer is gone, or (dontWait) its queue is full.
  bool Send(int socket, bool dontWait = false) const;

 private:
  uint32_t type_ = 0;
  uint32_t flags_ = 0;
  uint64_t id_ = 0;
  uint64_t length_ = 0;
  const std::vector<uint8_t>* inline_ = nullptr;  // the caller's payload, when it fits a packet
  std::vector<int> fds_;                          // not owned, but for the payload's memory
  int payloadFd_ = -1;
};

// Sends one message; false when the peer is gone, or (dontWait) its queue is full.
bool Send(int socket, uint32_t type, uint64_t id, const std::vector<uint8_t>& payload,
          const std::vector<int>& fds = {}, bool dontWait = false);
// Receives one message: 1 received, 0 the peer closed, -1 a broken message or error. With
// deferLargePayload, a payload that travels in shared memory of its own is left unread
// (see Message::LoadPayload), so that the receiving thread does not spend the time.
int Receive(int socket, Message* out, bool deferLargePayload = false);

void PutValue(Writer& w, const PropertyValue& value);
bool GetValue(Reader& r, PropertyValue* value);

void PutTime(Writer& w, const media::Time& t);
media::Time GetTime(Reader& r);

// A sample buffer's description; its memory travels as the message's descriptor.
struct SampleBufferWire {
  media::SampleTimingInfo timing;
  bool dataReady = true;
  video::PixelBufferLayout layout;
  uint64_t memorySize = 0;
  uint64_t token = 0;
};
void PutSampleBuffer(Writer& w, const media::SampleBuffer& buffer);
bool GetSampleBuffer(Reader& r, SampleBufferWire* out);

// Adds a buffer's shared memory to a cache of mappings kept by token, or finds it there.
// The cache keeps the most recent mappings, at most kMaxEntries of them and kMaxBytes in
// all (a larger one is mapped but not kept); the buffers made over a mapping keep it
// while they live.
class MappingCache {
 public:
  static constexpr size_t kMaxEntries = 24;
  static constexpr uint64_t kMaxBytes = 512ull << 20;

  // Takes ownership of fd. Null when it cannot be mapped.
  std::shared_ptr<video::SharedMemory> Map(uint64_t token, int fd, uint64_t size);
  void Clear() { entries_.clear(); }
  size_t Count() const { return entries_.size(); }
  uint64_t Bytes() const;

 private:
  struct Entry {
    uint64_t token;
    std::shared_ptr<video::SharedMemory> memory;
  };
  std::vector<Entry> entries_;  // most recent last
};

// Makes a sample buffer from its description and memory; onRelease runs when the last
// reference to its pixel buffer goes away, or at once when no buffer can be made.
media::SampleBufferRef MakeSampleBuffer(const SampleBufferWire& wire, std::shared_ptr<video::SharedMemory> memory,
                                        std::function<void()> onRelease);

}  // namespace platform::camera::wire
