// Pixel buffers and pixel buffer pools.
//
// Every pixel buffer lives in shared memory that can be handed to another process
// (see SharedMemory), so a buffer can travel between processes without its pixels
// being copied. Buffers are reference counted; a buffer taken from a pool goes back to
// it when the last reference is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::video {

using FourCharCode = uint32_t;

// 'ABCD' -> 0x41424344 (first character in the most significant byte).
constexpr FourCharCode FourCC(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
std::string FourCCToString(FourCharCode code);

// 32-bit BGRA, premultiplied alpha, one plane.
constexpr FourCharCode kPixelFormat32BGRA = FourCC("BGRA");
// 8-bit 4:2:0 video range: a luma plane and an interleaved CbCr plane.
constexpr FourCharCode kPixelFormat420YpCbCr8BiPlanarVideoRange = FourCC("420v");

using Status = int32_t;
enum : Status {
  kSuccess = 0,
  kErrorInvalidArgument = -6700,
  kErrorAllocationFailed = -6701,
  kErrorInvalidPixelFormat = -6702,
  kErrorInvalidSize = -6703,
  kErrorWouldExceedAllocationThreshold = -6704,
  kErrorNotLocked = -6705,
};

constexpr int32_t kMaxPixelBufferDimension = 16384;

// Shared memory, mapped read-write into this process.
class SharedMemory {
 public:
  // New zero-filled memory of the given size.
  static std::shared_ptr<SharedMemory> Create(size_t size);
  // Maps memory another process handed over. Takes ownership of fd. Fails (null) when
  // the memory is smaller than size or not sealed against shrinking.
  static std::shared_ptr<SharedMemory> Adopt(int fd, size_t size);
  ~SharedMemory();

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  // The handle to pass to another process (owned by this object).
  int Handle() const { return fd_; }
  // Unique within this process, for receivers that keep mappings by it.
  uint64_t Token() const { return token_; }

  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

 private:
  SharedMemory(int fd, uint8_t* data, size_t size);
  int fd_;
  uint8_t* data_;
  size_t size_;
  uint64_t token_;
};

// Where the planes of a buffer lie in its memory.
struct PlaneLayout {
  size_t offset = 0;
  size_t bytesPerRow = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct PixelBufferLayout {
  int32_t width = 0;
  int32_t height = 0;
  FourCharCode pixelFormat = 0;
  int planeCount = 0;  // 0 for a single-plane (chunky) buffer
  PlaneLayout planes[2];
  size_t dataSize = 0;  // bytes from the start of the memory to the end of the last plane

  // The layout this platform gives a new buffer of that size and format; false when the
  // format is not one of the two supported or the size is outside 1..16384. Rows are
  // padded beyond their pixels and a gap lies before the chroma plane.
  static bool ForFormat(int32_t width, int32_t height, FourCharCode format, PixelBufferLayout* out);
  // True when a layout received from elsewhere is coherent and fits in memorySize bytes.
  bool FitsIn(size_t memorySize) const;
};

enum LockFlags : uint32_t { kLockReadWrite = 0, kLockReadOnly = 1 };

struct PixelBufferPoolState;

class PixelBuffer {
 public:
  // A new buffer outside any pool.
  static Status Create(int32_t width, int32_t height, FourCharCode format,
                       std::shared_ptr<PixelBuffer>* out);
  // A buffer over existing memory (for example from another process). onRelease runs
  // when the last reference to the buffer goes away.
  static Status CreateWithSharedMemory(std::shared_ptr<SharedMemory> memory,
                                       const PixelBufferLayout& layout,
                                       std::function<void()> onRelease,
                                       std::shared_ptr<PixelBuffer>* out);
  ~PixelBuffer();

  int32_t Width() const { return layout_.width; }
  int32_t Height() const { return layout_.height; }
  FourCharCode PixelFormatType() const { return layout_.pixelFormat; }
  bool IsPlanar() const { return layout_.planeCount > 0; }
  size_t PlaneCount() const { return static_cast<size_t>(layout_.planeCount); }
  size_t DataSize() const { return layout_.dataSize; }
  const PixelBufferLayout& Layout() const { return layout_; }
  const std::shared_ptr<SharedMemory>& Memory() const { return memory_; }

  // The base address is only given out while the buffer is locked.
  Status LockBaseAddress(uint32_t flags);
  Status UnlockBaseAddress(uint32_t flags);
  bool IsLocked() const { return locks_.load() > 0; }

  uint8_t* BaseAddress() const;  // chunky buffers: the pixels; planar: plane 0
  size_t BytesPerRow() const;
  uint8_t* BaseAddressOfPlane(size_t plane) const;
  size_t BytesPerRowOfPlane(size_t plane) const;
  int32_t WidthOfPlane(size_t plane) const;
  int32_t HeightOfPlane(size_t plane) const;

  PixelBuffer(std::shared_ptr<SharedMemory> memory, const PixelBufferLayout& layout,
              std::function<void()> onRelease);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

 private:
  friend class PixelBufferPool;
  std::shared_ptr<SharedMemory> memory_;
  PixelBufferLayout layout_;
  std::function<void()> onRelease_;
  // The pool a pooled buffer's memory goes back to (kept apart from onRelease_, whose
  // captures would cost an allocation for every buffer handed out).
  std::weak_ptr<PixelBufferPoolState> pool_;
  std::atomic<int> locks_{0};
};

struct PixelBufferAttributes {
  int32_t width = 0;
  int32_t height = 0;
  FourCharCode pixelFormat = 0;
};

struct PoolAuxAttributes {
  // A request is refused while this many of the pool's buffers are out (0: no limit).
  int allocationThreshold = 0;
};

class PixelBufferPool {
 public:
  static Status Create(const PixelBufferAttributes& attributes,
                       std::shared_ptr<PixelBufferPool>* out);
  ~PixelBufferPool();

  Status CreatePixelBuffer(std::shared_ptr<PixelBuffer>* out);
  Status CreatePixelBufferWithAuxAttributes(const PoolAuxAttributes& aux,
                                            std::shared_ptr<PixelBuffer>* out);
  const PixelBufferAttributes& Attributes() const { return attributes_; }
  // Buffers of this pool not yet released.
  int OutstandingCount() const;

  using State = PixelBufferPoolState;

 private:
  explicit PixelBufferPool(const PixelBufferAttributes& attributes, const PixelBufferLayout& layout);
  PixelBufferAttributes attributes_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::video
