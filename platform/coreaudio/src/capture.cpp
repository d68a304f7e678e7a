// A device's capture: a ring of rendered frames in a shared file mapping, one
// writer (the render thread of the device, in the process that holds the
// capture's lock file) and any number of readers in any process.
//
// Layout: a 4 KiB header, then the frames. The header's format sequence is odd
// while the format is being changed and even (from 2) once it is set; frames
// are counted from the last format change, and frame t lies at
// (t % capacityFrames) * bytesPerFrame of the data area.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "platform_paths.h"

namespace coreaudio_standin {
namespace detail {
namespace {

// A file whose header does not start with these bytes has not been laid out yet, and
// MapCaptureFile gives it a fresh header.
constexpr char kMagic[8] = {'P', 'X', 'C', 'A', 'P', 'T', '0', '1'};
constexpr size_t kHeaderBytes = 4096;
// The data area begins kHeaderBytes into the mapping and holds kDataBytes, so capacity in frames
// is kDataBytes / bytesPerFrame; for example, s16 stereo has 4 bytes per frame and holds 1,048,576
// frames.
constexpr size_t kDataBytes = 4u << 20;

// Lives at the start of the shared mapping and must fit within kHeaderBytes; other processes read
// these fields while the owning writer changes them.
struct CaptureHeader {
  char magic[8];
  uint32_t headerBytes;
  uint32_t dataBytes;
  uint32_t formatSeq;
  uint32_t format;
  uint32_t rate;
  uint32_t channels;
  uint32_t bytesPerFrame;
  uint32_t capacityFrames;
  uint64_t writtenFrames;
  int64_t lastWriteNs;
};

CaptureHeader* Header(void* map) { return static_cast<CaptureHeader*>(map); }
uint8_t* Data(void* map) { return static_cast<uint8_t*>(map) + kHeaderBytes; }

// The header fields are plain integers in shared memory; every access that may race with another
// process goes through an atomic_ref of the field.
template <typename T>
std::atomic_ref<T> Atomic(T& field) {
  return std::atomic_ref<T>(field);
}

// Monotonic time in nanoseconds; for example, 2 s and 5 ns gives 2,000,000,005.
int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// DeviceKey makes the device name usable as a file name; ".pcm" names the ring and ".lock" names
// the lock that decides which process writes it.
std::string CaptureFilePath(const std::string& device, const char* suffix) {
  return platform::RuntimeDir() + "/coreaudio/capture/" + DeviceKey(device) + suffix;
}

}  // namespace

// Returns the shared mapping of header plus data, or nullptr with error set; identity receives the
// file's stat so the writer can later tell whether the path still names this file.
void* MapCaptureFile(const std::string& device, size_t& size, std::string& error, struct stat* identity) {
  if (platform::PrivateRuntimeDir("coreaudio/capture", &error).empty()) return nullptr;
  std::string path = CaptureFilePath(device, ".pcm");
  int fd = platform::OpenPrivateFile(path, platform::PrivateFile::kOpenOrCreate, &error);
  if (fd < 0) return nullptr;
  // While the lock is held, a second process waits here and then finds the magic already written,
  // so it keeps the header and the frames in it.
  flock(fd, LOCK_EX);  // one process lays a new file out
  size = kHeaderBytes + kDataBytes;
  struct stat st {};
  void* map = MAP_FAILED;
  // A file of the right size is kept as it is; any other size is truncated or extended to it. If
  // fstat fails, map stays MAP_FAILED and the failure is reported.
  if (fstat(fd, &st) == 0 && (size_t(st.st_size) == size || ftruncate(fd, off_t(size)) == 0))
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    error = "cannot map " + path + ": " + strerror(errno);
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  if (identity) *identity = st;
  CaptureHeader* h = Header(map);
  // A zeroed header has formatSeq 0, which readers take as nothing rendered yet.
  if (memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->dataBytes != kDataBytes) {
    memset(h, 0, sizeof *h);
    h->headerBytes = kHeaderBytes;
    h->dataBytes = kDataBytes;
    memcpy(h->magic, kMagic, sizeof kMagic);
  }
  // Unlocked explicitly: the mapping keeps the open file, and with it a lock, alive.
  flock(fd, LOCK_UN);
  close(fd);
  return map;
}

CaptureWriter::~CaptureWriter() { Close(); }

// Both the mapping and the lock file must open. The lock itself is not taken here; TryOwn takes it
// on the first format or write.
bool CaptureWriter::Open(const std::string& device, std::string* why) {
  Close();
  std::string error;
  struct stat identity {};
  map_ = MapCaptureFile(device, mapSize_, error, &identity);
  if (map_)
    lockFd_ = platform::OpenPrivateFile(CaptureFilePath(device, ".lock"), platform::PrivateFile::kOpenOrCreate, &error);
  if (!map_ || lockFd_ < 0) {
    if (why) *why = error;
    else fprintf(stderr, "coreaudio stand-in: %s does not run: %s\n", device.c_str(), error.c_str());
    Close();
    return false;
  }
  device_ = device;
  // Remembered so that Usable can compare them with what the path names now.
  fileDevice_ = identity.st_dev;
  fileInode_ = identity.st_ino;
  return true;
}

// lstat is used so that a link or new file put in place of the capture shows a different device or
// inode and counts as replaced.
bool CaptureWriter::Usable(std::string& why) const {
  if (!map_) {
    why = "no capture is open";
    return false;
  }
  if (platform::PrivateRuntimeDir("coreaudio/capture", &why).empty()) return false;
  const std::string path = CaptureFilePath(device_, ".pcm");
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != fileDevice_ || st.st_ino != fileInode_) {
    why = path + " was removed or replaced";
    return false;
  }
  return true;
}

// Closing lockFd_ releases ownership, so another process's TryOwn can then start writing.
void CaptureWriter::Close() {
  if (map_) munmap(map_, mapSize_);
  map_ = nullptr;
  if (lockFd_ >= 0) close(lockFd_);  // drops the lock
  lockFd_ = -1;
  owned_ = warned_ = false;
  bytesPerFrame_ = capacityFrames_ = 0;
}

// Takes the lock without blocking and warns only once per open. On success it writes the format
// that SetFormat stored while this process could not own the capture.
bool CaptureWriter::TryOwn() {
  if (owned_) return true;
  if (lockFd_ < 0 || flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (!warned_)
      fprintf(stderr, "coreaudio stand-in: another process renders to %s; audio from this one is not heard\n",
              device_.c_str());
    warned_ = true;
    return false;
  }
  owned_ = true;
  ApplyFormat();
  return true;
}

// The format is stored even when another process owns the capture; only the owner changes the
// header.
void CaptureWriter::SetFormat(uint32_t code, uint32_t rate, uint32_t channels) {
  code_ = code;
  rate_ = rate;
  channels_ = channels;
  if (TryOwn()) ApplyFormat();
}

// Local frame size and capacity are always updated. The header is rewritten as a sequence lock:
// odd while fields change, then the next even value; for example, 4 becomes 5 then 6, and 0
// becomes 1 then 2. An odd value left behind becomes odd | 1 == itself, then the next even one.
void CaptureWriter::ApplyFormat() {
  const SampleKind* kind = FindCaptureKind(code_);
  if (!map_ || !kind) return;
  CaptureHeader* h = Header(map_);
  uint32_t bpf = kind->bytes * channels_;
  uint32_t seq = Atomic(h->formatSeq).load();
  bytesPerFrame_ = bpf;
  capacityFrames_ = uint32_t(kDataBytes / bpf);
  // The same format is already set and complete, so writtenFrames is kept and readers continue
  // without a FormatChanged.
  if (seq != 0 && seq % 2 == 0 && h->format == code_ && h->rate == rate_ && h->channels == channels_) return;
  Atomic(h->formatSeq).store(seq | 1);
  h->format = code_;
  h->rate = rate_;
  h->channels = channels_;
  h->bytesPerFrame = bpf;
  h->capacityFrames = capacityFrames_;
  // Frames count from the format change, so readers of the new format start at 0.
  Atomic(h->writtenFrames).store(0);
  Atomic(h->formatSeq).store((seq | 1) + 1);
}

// Frames are dropped unless this process owns the capture and a format is applied. A write larger
// than the ring keeps only its last capacityFrames; for example, with capacity 1000, written 0 and
// 1500 frames, input frames 500 to 1499 land at slots 500 to 999 and then 0 to 499.
void CaptureWriter::Write(const uint8_t* data, uint32_t frames) {
  if (!map_ || frames == 0 || !TryOwn() || !bytesPerFrame_) return;
  CaptureHeader* h = Header(map_);
  uint64_t written = Atomic(h->writtenFrames).load(std::memory_order_relaxed);
  uint64_t total = written + frames;
  if (frames > capacityFrames_) {
    data += size_t(frames - capacityFrames_) * bytesPerFrame_;
    written = total - capacityFrames_;
    frames = capacityFrames_;
  }
  // Wrap example: with capacity 1000, written 900 and 300 frames, 100 frames go to slots 900 to
  // 999 and 200 frames to slots 0 to 199.
  uint32_t at = uint32_t(written % capacityFrames_);
  uint32_t first = std::min(frames, capacityFrames_ - at);
  memcpy(Data(map_) + size_t(at) * bytesPerFrame_, data, size_t(first) * bytesPerFrame_);
  if (first < frames) memcpy(Data(map_), data + size_t(first) * bytesPerFrame_, size_t(frames - first) * bytesPerFrame_);
  // The release store comes after the copies, so a reader whose acquire load sees the new count
  // also sees the frames.
  Atomic(h->writtenFrames).store(total, std::memory_order_release);
  Atomic(h->lastWriteNs).store(NowNs(), std::memory_order_release);
}

}  // namespace detail

using detail::Atomic;
using detail::CaptureHeader;

CaptureReader::~CaptureReader() {
  if (map_) munmap(map_, mapSize_);
}

// The capture is mapped without taking ownership. The reader starts at the end of what is already
// there, except when nothing was ever rendered. An odd sequence leaves the format for Read to
// adopt later.
bool CaptureReader::Open(const std::string& device, std::string& error) {
  if (map_) munmap(map_, mapSize_);
  map_ = detail::MapCaptureFile(device, mapSize_, error);
  if (!map_) return false;
  haveFormat_ = false;
  startAtEnd_ = true;
  uint32_t seq = Atomic(detail::Header(map_)->formatSeq).load();
  if (seq == 0) startAtEnd_ = false;  // nothing rendered yet: read the first format from its start
  if (seq != 0 && seq % 2 == 0) AdoptFormat(false);
  return true;
}

// Sequence-lock read: the sequence is loaded, the fields are read, and the sequence is checked
// again; if it is unchanged and even, the fields form one consistent format. It returns false with
// nothing changed otherwise.
bool CaptureReader::AdoptFormat(bool fromStart) {
  CaptureHeader* h = detail::Header(map_);
  uint32_t seq = Atomic(h->formatSeq).load(std::memory_order_acquire);
  if (seq == 0 || seq % 2) return false;
  // Any process of this user may have written the header: each field is read once, and
  // a format whose frames would not fit the data area is taken as no format at all.
  const detail::SampleKind* kind = detail::FindCaptureKind(Atomic(h->format).load(std::memory_order_relaxed));
  CaptureFormat f;
  f.sampleFormat = kind ? kind->name : "";
  f.rate = Atomic(h->rate).load(std::memory_order_relaxed);
  f.channels = Atomic(h->channels).load(std::memory_order_relaxed);
  f.bytesPerFrame = Atomic(h->bytesPerFrame).load(std::memory_order_relaxed);
  uint64_t capacity = Atomic(h->capacityFrames).load(std::memory_order_relaxed);
  uint64_t written = Atomic(h->writtenFrames).load(std::memory_order_acquire);
  if (Atomic(h->formatSeq).load(std::memory_order_acquire) != seq || !kind) return false;
  // The frame size must equal sample bytes times channels, and the ring must fit this mapping's
  // data area; for example, 1,048,576 frames × 4 bytes is exactly 4 MiB and is accepted.
  if (f.rate == 0 || f.channels == 0 || f.bytesPerFrame != uint64_t(kind->bytes) * f.channels || capacity == 0 ||
      capacity * f.bytesPerFrame > mapSize_ - detail::kHeaderBytes)
    return false;
  format_ = f;
  capacity_ = capacity;
  seq_ = seq;
  haveFormat_ = true;
  position_ = fromStart ? 0 : written;
  return true;
}

// The next Read adopts whatever format is set then and reads it from frame 0.
void CaptureReader::Restart() {
  haveFormat_ = false;
  startAtEnd_ = false;
}

uint64_t CaptureReader::WrittenFrames() const {
  return map_ ? Atomic(detail::Header(map_)->writtenFrames).load(std::memory_order_acquire) : 0;
}

int64_t CaptureReader::LastWriteNs() const {
  return map_ ? Atomic(detail::Header(map_)->lastWriteNs).load(std::memory_order_acquire) : 0;
}

// Adopts a format if none is held, then copies from position_ onward. Frames that the writer
// already lapped, or overwrote during the copy, are skipped and counted in lost instead of
// returned.
CaptureReader::Status CaptureReader::Read(std::vector<uint8_t>& out, size_t maxFrames, size_t& frames,
                                          uint64_t& lost) {
  frames = 0;
  if (!map_) return Status::NoFormatYet;
  CaptureHeader* h = detail::Header(map_);
  if (!haveFormat_ && !AdoptFormat(!startAtEnd_)) return Status::NoFormatYet;
  // The sequence changed after adoption, so position_ belongs to an old format; the caller is
  // expected to call Restart.
  if (Atomic(h->formatSeq).load(std::memory_order_acquire) != seq_) return Status::FormatChanged;
  uint32_t bpf = format_.bytesPerFrame;
  uint64_t capacity = capacity_;
  uint64_t written = Atomic(h->writtenFrames).load(std::memory_order_acquire);
  // The count went backwards, which only a format reset to 0 does.
  if (written < position_) return Status::FormatChanged;
  uint64_t available = written - position_;
  // Overrun example: with capacity 1000, position 0 and written 2500, lost grows by 1500, position
  // becomes 1500 and 1000 frames are available.
  if (available > capacity) {
    lost += available - capacity;
    position_ = written - capacity;
    available = capacity;
  }
  size_t n = size_t(std::min<uint64_t>(available, maxFrames));
  size_t base = out.size();
  out.resize(base + n * bpf);
  uint64_t at = position_ % capacity;
  size_t first = size_t(std::min<uint64_t>(n, capacity - at));
  const uint8_t* data = detail::Data(map_);
  memcpy(out.data() + base, data + at * bpf, first * bpf);
  if (first < n) memcpy(out.data() + base + first * bpf, data, (n - first) * bpf);
  // Frames the writer may have overwritten while they were copied are given up.
  uint64_t after = Atomic(h->writtenFrames).load(std::memory_order_acquire);
  if (Atomic(h->formatSeq).load(std::memory_order_acquire) != seq_) {
    out.resize(base);
    return Status::FormatChanged;
  }
  // Any frame below after - capacity may have been overwritten mid-copy. For example, with
  // capacity 1000, position 1500, n 1000 and after 2700, the first 200 copied frames are
  // discarded.
  size_t torn = after > position_ + capacity ? size_t(std::min<uint64_t>(n, after - capacity - position_)) : 0;
  if (torn) {
    out.erase(out.begin() + base, out.begin() + base + torn * bpf);
    lost += torn;
  }
  // position_ advances past the discarded frames too, because they are gone from the ring.
  position_ += n;
  frames = n - torn;
  return Status::Ok;
}

}  // namespace coreaudio_standin
