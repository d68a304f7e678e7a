/*
 * Frames messages over a socket as a fixed header followed by an inline payload, or, above an
 * inline limit, by a memory-file descriptor that holds the payload and travels with any caller
 * descriptors as SCM_RIGHTS. OutgoingMessage::Prepare chooses inline or memory payload and Send
 * writes header and inline bytes in one sendmsg; Receive rebuilds a Message that owns, and
 * eventually closes, every descriptor it received. Writer/Reader helpers encode property values,
 * times and sample-buffer descriptions. MappingCache reuses shared-memory mappings by token, and
 * MakeSampleBuffer wraps a mapping and layout into a sample buffer.
 */
#include "wire.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_io.h"

namespace platform::camera::wire {
namespace {

// Copied raw with memcpy on both ends, so sender and receiver must share this layout: 4+4+8+8 = 24
// bytes with no padding; length is the payload size whether it travels inline or in memory.
struct Header {
  uint32_t type;
  uint32_t flags;
  uint64_t id;
  uint64_t length;
};
// Flag bit meaning the payload sits in a memory descriptor that is the last descriptor of the
// message.
constexpr uint32_t kPayloadInMemory = 1;
// Payloads up to this many bytes travel inline, e.g. 60000 bytes inline but 60001 go through a
// memory descriptor; Receive sizes its buffer from this limit.
constexpr size_t kInlineLimit = 60000;
// One of these slots is kept for the payload descriptor, so callers may pass at most three
// descriptors.
constexpr size_t kMaxFds = 4;

}  // namespace

// Reads a 64-bit length prefix, then that many bytes; comparing size with n_ - pos_ instead of
// pos_ + size with n_ cannot overflow, and on failure ok_ is cleared, pos_ is left alone and an
// empty string is returned.
std::string Reader::Str() {
  uint64_t size = U64();
  if (!ok_ || size > n_ - pos_) {
    ok_ = false;
    return std::string();
  }
  std::string s(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(size));
  pos_ += static_cast<size_t>(size);
  return s;
}

// Moving transfers descriptor ownership; the source is cleared and set to -1 so its destructor
// closes nothing the new object now owns.
Message::Message(Message&& other) noexcept
    : type(other.type),
      id(other.id),
      payload(std::move(other.payload)),
      fds(std::move(other.fds)),
      payloadFd_(other.payloadFd_),
      payloadSize_(other.payloadSize_) {
  other.fds.clear();
  other.payloadFd_ = -1;
  other.payloadSize_ = 0;
}

// Closes this object's own descriptors before taking over other's; the self-check keeps it from
// closing descriptors it would then keep.
Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    for (int fd : fds)
      if (fd >= 0) close(fd);
    if (payloadFd_ >= 0) close(payloadFd_);
    type = other.type;
    id = other.id;
    payload = std::move(other.payload);
    fds = std::move(other.fds);
    payloadFd_ = other.payloadFd_;
    payloadSize_ = other.payloadSize_;
    other.fds.clear();
    other.payloadFd_ = -1;
    other.payloadSize_ = 0;
  }
  return *this;
}

// Entries set to -1 by TakeFd are skipped, so taken descriptors are left to their new owner.
Message::~Message() {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (payloadFd_ >= 0) close(payloadFd_);
}

namespace {
// Reads size bytes from the start of a memory descriptor; false when fewer were read.
bool ReadMemory(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // pread at offset done neither uses nor moves the file position, so PayloadPrefix can reread
    // from the start later.
    ssize_t r = pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    // End of file (0) or any error other than EINTR stops the loop, making a short read report
    // false.
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done == size;
}
}  // namespace

// Turns a deferred payload into bytes; the descriptor is closed whether or not the read succeeds,
// and on a short read payload is left empty.
bool Message::LoadPayload() {
  if (payloadFd_ < 0) return true;
  payload.resize(static_cast<size_t>(payloadSize_));
  const bool read = ReadMemory(payloadFd_, payload.data(), payload.size());
  close(payloadFd_);
  payloadFd_ = -1;
  payloadSize_ = 0;
  if (!read) payload.clear();
  return read;
}

// Returns up to n leading payload bytes without consuming anything: from payload when inline,
// otherwise read from offset 0 of the still-open descriptor, e.g. n = 16 on a deferred 100000-byte
// payload reads 16 bytes; empty when that read fails.
std::vector<uint8_t> Message::PayloadPrefix(size_t n) const {
  if (payloadFd_ < 0) return std::vector<uint8_t>(payload.begin(), payload.begin() + std::min(n, payload.size()));
  std::vector<uint8_t> prefix(static_cast<size_t>(std::min<uint64_t>(n, payloadSize_)));
  if (!ReadMemory(payloadFd_, prefix.data(), prefix.size())) prefix.clear();
  return prefix;
}

// Hands ownership to the caller and leaves -1 in the slot, so the vector keeps its size and the
// destructor skips it; an out-of-range index gives -1.
int Message::TakeFd(size_t i) {
  if (i >= fds.size()) return -1;
  int fd = fds[i];
  fds[i] = -1;
  return fd;
}

// Only the payload descriptor made by Prepare is owned here; the caller's descriptors in fds_ are
// never closed.
OutgoingMessage::~OutgoingMessage() {
  if (payloadFd_ >= 0) close(payloadFd_);
}

// inline_ keeps a pointer to the caller's payload, so that vector must outlive Send; if WriteAll
// fails, payloadFd_ stays set and the destructor closes it.
bool OutgoingMessage::Prepare(uint32_t type, uint64_t id, const std::vector<uint8_t>& payload,
                              const std::vector<int>& fds) {
  if (payload.size() > kMaxPayload || fds.size() + 1 > kMaxFds) return false;
  type_ = type;
  id_ = id;
  length_ = payload.size();
  fds_ = fds;
  if (payload.size() <= kInlineLimit) {
    inline_ = &payload;
    return true;
  }
  payloadFd_ = memfd_create("camera-message", MFD_CLOEXEC);
  if (payloadFd_ < 0) return false;
  if (!pellix::WriteAll(payloadFd_, payload.data(), payload.size())) return false;
  flags_ |= kPayloadInMemory;
  fds_.push_back(payloadFd_);
  return true;
}

// Succeeds only when sendmsg reports exactly header plus inline bytes; a partial send counts as
// failure. The control buffer is sized for kMaxFds, but msg_controllen covers only the descriptors
// actually sent.
bool OutgoingMessage::Send(int socket, bool dontWait) const {
  Header header{type_, flags_, id_, length_};
  const size_t inlineSize = inline_ ? inline_->size() : 0;
  iovec iov[2];
  iov[0] = {&header, sizeof header};
  // On the memory path this is a null base with length 0, so only the header is sent.
  iov[1] = {inline_ ? const_cast<uint8_t*>(inline_->data()) : nullptr, inlineSize};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds_.empty()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds_.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds_.size());
    std::memcpy(CMSG_DATA(cmsg), fds_.data(), sizeof(int) * fds_.size());
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return rather than a SIGPIPE.
    n = sendmsg(socket, &msg, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof header + inlineSize);
}

// The message's destructor closes its payload descriptor after sending; the kernel has already
// passed it to the receiver with the message.
bool Send(int socket, uint32_t type, uint64_t id, const std::vector<uint8_t>& payload, const std::vector<int>& fds,
          bool dontWait) {
  OutgoingMessage message;
  return message.Prepare(type, id, payload, fds) && message.Send(socket, dontWait);
}

// Returns 1 with *out filled, 0 when the peer closed or reset, and -1 on error or malformed input.
// Received descriptors go into message before any check, so every -1 return closes them through
// its destructor.
int Receive(int socket, Message* out, bool deferLargePayload) {
  // Reused per thread; 64 bytes beyond header plus inline limit means any valid inline message
  // fits, and anything longer sets MSG_TRUNC.
  static thread_local std::vector<uint8_t> buffer(sizeof(Header) + kInlineLimit + 64);
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec.
    n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return 0;
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  Message message;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
      // Payload bytes of the control message divided by int size, e.g. two descriptors give 8 / 4
      // = 2.
      size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
        message.fds.push_back(fd);
      }
    }
  }
  // Lost data or descriptors, or fewer bytes than a header, reject the message.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<size_t>(n) < sizeof(Header)) return -1;
  Header header;
  std::memcpy(&header, buffer.data(), sizeof header);
  message.type = header.type;
  message.id = header.id;
  if (header.flags & kPayloadInMemory) {
    if (message.fds.empty() || header.length > kMaxPayload) return -1;
    // Prepare appends the payload descriptor last, so it is taken from the end and its emptied
    // slot popped.
    int fd = message.TakeFd(message.fds.size() - 1);
    message.fds.pop_back();
    // Deferred: the message owns the descriptor until LoadPayload or PayloadPrefix reads it.
    if (deferLargePayload) {
      message.payloadFd_ = fd;
      message.payloadSize_ = header.length;
    } else {
      message.payload.resize(static_cast<size_t>(header.length));
      const bool read = ReadMemory(fd, message.payload.data(), message.payload.size());
      close(fd);
      if (!read) return -1;
    }
  } else {
    // An inline length must equal what arrived after the header, e.g. n = 124 requires length 100.
    if (header.length != static_cast<size_t>(n) - sizeof header) return -1;
    message.payload.assign(buffer.data() + sizeof header, buffer.data() + n);
  }
  *out = std::move(message);
  return 1;
}

// ---- values ---------------------------------------------------------------------------------------

namespace {
// A u32 tag precedes each encoded value; these numbers are the wire format, so their order
// matters.
enum ValueKind : uint32_t { kNone = 0, kText, kInteger, kReal, kObjects, kFormat, kFormats };

// A null format is written as three zeros; every format takes 12 bytes.
void PutFormat(Writer& w, const media::FormatDescriptionRef& f) {
  w.U32(f ? f->MediaSubType() : 0);
  w.U32(static_cast<uint32_t>(f ? f->GetDimensions().width : 0));
  w.U32(static_cast<uint32_t>(f ? f->GetDimensions().height : 0));
}

// Reader failure is caught before Create; the result is whether Create succeeded, which also
// decides the fate of an all-zero triplet.
bool GetFormat(Reader& r, media::FormatDescriptionRef* out) {
  uint32_t codec = r.U32();
  int32_t width = static_cast<int32_t>(r.U32());
  int32_t height = static_cast<int32_t>(r.U32());
  if (!r.Ok()) return false;
  return media::VideoFormatDescription::Create(codec, width, height, out) == media::kNoErr;
}
}  // namespace

// Accessors are tried in order and the first match is written; a value none of them recognises is
// sent as kNone.
void PutValue(Writer& w, const PropertyValue& value) {
  if (auto s = value.AsString()) {
    w.U32(kText);
    w.Str(*s);
  } else if (auto i = value.AsInteger()) {
    w.U32(kInteger);
    w.I64(*i);
  } else if (auto d = value.AsReal()) {
    w.U32(kReal);
    w.F64(*d);
  } else if (auto ids = value.AsObjectList()) {
    w.U32(kObjects);
    w.U64(ids->size());
    for (ObjectID id : *ids) w.U32(id);
  } else if (auto f = value.AsFormat()) {
    w.U32(kFormat);
    PutFormat(w, *f);
  } else if (auto fs = value.AsFormatList()) {
    w.U32(kFormats);
    w.U64(fs->size());
    for (const auto& f : *fs) PutFormat(w, f);
  } else {
    w.U32(kNone);
  }
}

// The value is reset first; Count is given each element's encoded size, 4 bytes per id and 12 per
// format as PutFormat writes them, before a vector is allocated.
bool GetValue(Reader& r, PropertyValue* value) {
  *value = PropertyValue();
  switch (r.U32()) {
    case kNone: break;
    case kText: value->value = r.Str(); break;
    case kInteger: value->value = r.I64(); break;
    case kReal: value->value = r.F64(); break;
    case kObjects: {
      uint64_t n = r.U64();
      if (!r.Count(n, 4)) return false;
      std::vector<ObjectID> ids(static_cast<size_t>(n));
      for (auto& id : ids) id = r.U32();
      value->value = std::move(ids);
      break;
    }
    case kFormat: {
      media::FormatDescriptionRef f;
      if (!GetFormat(r, &f)) return false;
      value->value = f;
      break;
    }
    case kFormats: {
      uint64_t n = r.U64();
      if (!r.Count(n, 12)) return false;
      std::vector<media::FormatDescriptionRef> list(static_cast<size_t>(n));
      for (auto& f : list)
        if (!GetFormat(r, &f)) return false;
      value->value = std::move(list);
      break;
    }
    default: return false;
  }
  // Failures inside the scalar reads surface only here.
  return r.Ok();
}

// Each time takes 16 bytes: value, timescale and a validity flag.
void PutTime(Writer& w, const media::Time& t) {
  w.I64(t.value);
  w.U32(static_cast<uint32_t>(t.timescale));
  w.U32(t.valid ? 1 : 0);
}

// Valid needs both the flag and a positive timescale, e.g. flag 1 with timescale 0 yields an
// invalid time.
media::Time GetTime(Reader& r) {
  media::Time t;
  t.value = r.I64();
  t.timescale = static_cast<int32_t>(r.U32());
  t.valid = r.U32() != 0 && t.timescale > 0;
  return t;
}

// Every entry of l.planes is written regardless of planeCount, so the decoder reads the same fixed
// number; the token lets the receiver's MappingCache recognise memory it has mapped before.
void PutSampleBuffer(Writer& w, const media::SampleBuffer& buffer) {
  PutTime(w, buffer.Timing().duration);
  PutTime(w, buffer.Timing().presentationTimeStamp);
  PutTime(w, buffer.Timing().decodeTimeStamp);
  w.U32(buffer.DataIsReady() ? 1 : 0);
  const video::PixelBufferLayout& l = buffer.ImageBuffer()->Layout();
  w.U32(static_cast<uint32_t>(l.width));
  w.U32(static_cast<uint32_t>(l.height));
  w.U32(l.pixelFormat);
  w.U32(static_cast<uint32_t>(l.planeCount));
  for (const auto& p : l.planes) {
    w.U64(p.offset);
    w.U64(p.bytesPerRow);
    w.U32(static_cast<uint32_t>(p.width));
    w.U32(static_cast<uint32_t>(p.height));
  }
  w.U64(l.dataSize);
  w.U64(buffer.ImageBuffer()->Memory()->Size());
  w.U64(buffer.ImageBuffer()->Memory()->Token());
}

bool GetSampleBuffer(Reader& r, SampleBufferWire* out) {
  out->timing.duration = GetTime(r);
  out->timing.presentationTimeStamp = GetTime(r);
  out->timing.decodeTimeStamp = GetTime(r);
  out->dataReady = r.U32() != 0;
  video::PixelBufferLayout& l = out->layout;
  l.width = static_cast<int32_t>(r.U32());
  l.height = static_cast<int32_t>(r.U32());
  l.pixelFormat = r.U32();
  l.planeCount = static_cast<int>(r.U32());
  for (auto& p : l.planes) {
    p.offset = static_cast<size_t>(r.U64());
    p.bytesPerRow = static_cast<size_t>(r.U64());
    p.width = static_cast<int32_t>(r.U32());
    p.height = static_cast<int32_t>(r.U32());
  }
  l.dataSize = static_cast<size_t>(r.U64());
  out->memorySize = r.U64();
  out->token = r.U64();
  // Memory size must lie between 1 byte and under 2^34 bytes, and the layout must fit inside it.
  return r.Ok() && out->memorySize > 0 && out->memorySize < (1ull << 34) && l.FitsIn(out->memorySize);
}

// A hit needs the same token and size; the incoming descriptor is closed because the existing
// mapping serves, and the entry moves to the back, which is the most recently used end. On a miss
// any entry with that token but another size is dropped, then the oldest entries are evicted until
// count and bytes are within limits; the returned shared_ptr stays valid even if its own entry was
// evicted.
std::shared_ptr<video::SharedMemory> MappingCache::Map(uint64_t token, int fd, uint64_t size) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].token == token && entries_[i].memory->Size() == size) {
      if (fd >= 0) close(fd);
      Entry entry = entries_[i];
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      entries_.push_back(entry);
      return entry.memory;
    }
  }
  auto memory = video::SharedMemory::Adopt(fd, static_cast<size_t>(size));
  if (!memory) return nullptr;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].token == token) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  entries_.push_back({token, memory});
  uint64_t bytes = Bytes();
  while (!entries_.empty() && (entries_.size() > kMaxEntries || bytes > kMaxBytes)) {
    bytes -= entries_.front().memory->Size();
    entries_.erase(entries_.begin());
  }
  return memory;
}

uint64_t MappingCache::Bytes() const {
  uint64_t bytes = 0;
  for (const auto& e : entries_) bytes += e.memory->Size();
  return bytes;
}

media::SampleBufferRef MakeSampleBuffer(const SampleBufferWire& wire, std::shared_ptr<video::SharedMemory> memory,
                                        std::function<void()> onRelease) {
  // Whatever fails, onRelease runs exactly once: through the pixel buffer once it exists.
  std::function<void()> releaseNow = onRelease;
  std::shared_ptr<video::PixelBuffer> pixels;
  if (video::PixelBuffer::CreateWithSharedMemory(std::move(memory), wire.layout, std::move(onRelease), &pixels) !=
      video::kSuccess) {
    if (releaseNow) releaseNow();
    return nullptr;
  }
  media::FormatDescriptionRef format;
  // Returning here drops pixels, so onRelease runs through the pixel buffer.
  if (media::VideoFormatDescription::CreateForImageBuffer(*pixels, &format) != media::kNoErr) return nullptr;
  media::SampleBufferRef sample;
  media::SampleBuffer::CreateForImageBuffer(pixels, wire.dataReady, format, wire.timing, &sample);
  return sample;
}

}  // namespace platform::camera::wire
