/*
 * Builds pixel buffers on sealed memfd shared memory and recycles their memory through pools.
 * ForFormat computes where each plane sits for a size and format, and Create allocates that many
 * bytes. CreateWithSharedMemory instead accepts memory and a layout from elsewhere, once FitsIn
 * has checked them against the memory's size. A pool and every buffer it hands out share one
 * PixelBufferPoolState: the pool holds it strongly and counts buffers out under its mutex, while
 * each buffer holds it weakly and gives its memory back to the free list when destroyed. Pixel
 * addresses are handed out only between LockBaseAddress and a matching UnlockBaseAddress.
 */
#include "pixel_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::video {
namespace {

// Source of SharedMemory tokens; the atomic increment gives each mapping made in this process a
// distinct value, the first being 1.
std::atomic<uint64_t> gNextToken{1};

// Rounds up to a multiple of alignment, e.g. AlignUp(100, 64) = 128 and AlignUp(128, 64) = 128;
// alignment must not be zero.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

constexpr size_t kRowAlignment = 64;
// Like the platform's buffers, rows carry padding beyond their pixels and the chroma plane
// does not start right after the luma plane: writers must go by each plane's address and
// bytes per row, never by the picture's width.
constexpr size_t kRowPadding = 64;
constexpr size_t kPlaneGap = 4096;

// Stride for a row of `pixels` bytes of data: the padding is added first and the sum is then
// rounded to 64, so 7680 bytes (1920 BGRA pixels) give 7744 and 1920 bytes give 1984.
size_t RowBytes(size_t pixels) { return AlignUp(pixels + kRowPadding, kRowAlignment); }

}  // namespace

std::string FourCCToString(FourCharCode code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    text[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

// ---- shared memory ------------------------------------------------------------------

SharedMemory::SharedMemory(int fd, uint8_t* data, size_t size)
    : fd_(fd), data_(data), size_(size), token_(gNextToken.fetch_add(1)) {}

// Adopt constructs an object only after a successful mmap, so both the mapping and the descriptor
// are released here.
SharedMemory::~SharedMemory() {
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

std::shared_ptr<SharedMemory> SharedMemory::Create(size_t size) {
  // Zero size is refused here because Adopt refuses it as well.
  if (size == 0) return nullptr;
  // MFD_ALLOW_SEALING is what lets the F_ADD_SEALS below succeed; MFD_CLOEXEC keeps the descriptor
  // out of programs this process execs.
  int fd = memfd_create("pixel-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Sealed at its size: a process it is handed to can rely on every byte being there.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    // No object owns the descriptor yet, so it is closed here on failure.
    close(fd);
    return nullptr;
  }
  return Adopt(fd, size);  // mapped as memory handed over by another process is
}

std::shared_ptr<SharedMemory> SharedMemory::Adopt(int fd, size_t size) {
  // Ownership of fd is taken even on failure: each refusal below closes it.
  if (fd < 0) return nullptr;
  // Only memory that cannot shrink under us: touching a page beyond the end would kill the process.
  struct stat st {};
  int seals = fcntl(fd, F_GET_SEALS);
  // The file must be regular, carry the shrink seal and be at least size bytes now; with that seal
  // it cannot get smaller later, so every mapped page stays backed.
  if (size == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || seals < 0 || !(seals & F_SEAL_SHRINK) ||
      static_cast<uint64_t>(st.st_size) < size) {
    close(fd);
    return nullptr;
  }
  // MAP_SHARED makes writes visible to every process that maps the same memory.
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<SharedMemory>(new SharedMemory(fd, static_cast<uint8_t*>(data), size));
}

// ---- layout ---------------------------------------------------------------------------

bool PixelBufferLayout::ForFormat(int32_t width, int32_t height, FourCharCode format,
                                  PixelBufferLayout* out) {
  // Dimensions are checked before any multiplication, so the products below stay small: at most
  // 16384 * 4 bytes of pixels per row.
  if (width < 1 || height < 1 || width > kMaxPixelBufferDimension || height > kMaxPixelBufferDimension)
    return false;
  PixelBufferLayout layout;
  layout.width = width;
  layout.height = height;
  layout.pixelFormat = format;
  if (format == kPixelFormat32BGRA) {
    // Chunky buffers report zero planes but still describe their pixels in planes[0].
    layout.planeCount = 0;
    layout.planes[0] = {0, RowBytes(static_cast<size_t>(width) * 4), width, height};
    layout.dataSize = layout.planes[0].bytesPerRow * static_cast<size_t>(height);
  } else if (format == kPixelFormat420YpCbCr8BiPlanarVideoRange) {
    layout.planeCount = 2;
    // Chroma is half size rounded up, so a width of 5 gives 3 chroma samples per row, each an
    // interleaved Cb and Cr byte pair.
    int32_t chromaWidth = (width + 1) / 2;
    int32_t chromaHeight = (height + 1) / 2;
    layout.planes[0] = {0, RowBytes(static_cast<size_t>(width)), width, height};
    size_t lumaSize = layout.planes[0].bytesPerRow * static_cast<size_t>(height);
    // The chroma plane starts at the luma size rounded up to 64, plus a 4096-byte gap. For
    // 1920x1080, luma rows are 1984 bytes and luma is 2142720 bytes, so chroma starts at 2146816;
    // with 540 rows of 1984 bytes, dataSize is 3218176.
    layout.planes[1] = {AlignUp(lumaSize, kRowAlignment) + kPlaneGap, RowBytes(static_cast<size_t>(chromaWidth) * 2),
                        chromaWidth, chromaHeight};
    layout.dataSize = layout.planes[1].offset + layout.planes[1].bytesPerRow * static_cast<size_t>(chromaHeight);
  } else {
    return false;
  }
  *out = layout;
  return true;
}

bool PixelBufferLayout::FitsIn(size_t memorySize) const {
  // Rebuilds the layout this platform would make from the same width, height and format, and
  // requires the same plane count and plane sizes. Offsets and strides may differ, but each plane
  // must hold its pixels and end within memorySize.
  PixelBufferLayout expected;
  if (!ForFormat(width, height, pixelFormat, &expected)) return false;
  if (planeCount != expected.planeCount) return false;
  int count = planeCount == 0 ? 1 : planeCount;
  size_t end = 0;
  for (int i = 0; i < count; ++i) {
    const PlaneLayout& p = planes[i];
    const PlaneLayout& e = expected.planes[i];
    if (p.width != e.width || p.height != e.height) return false;
    // Minimum stride per element: 4 bytes for a BGRA pixel, 1 for a luma sample, 2 for a chroma
    // pair in plane 1.
    size_t bytesPerPixel = pixelFormat == kPixelFormat32BGRA ? 4 : (i == 1 ? 2 : 1);
    size_t rowBytes = static_cast<size_t>(e.width) * bytesPerPixel;
    // Capping the stride at 1 MiB keeps bytesPerRow * height below 2^34 for heights up to 16384,
    // so only adding the offset can wrap, and the next check catches that.
    if (p.bytesPerRow < rowBytes || p.bytesPerRow > (1u << 20)) return false;
    size_t planeEnd = p.offset + p.bytesPerRow * static_cast<size_t>(p.height);
    if (planeEnd < p.offset || planeEnd > memorySize) return false;
    end = std::max(end, planeEnd);
  }
  // dataSize is checked as well, since buffers report it through DataSize().
  return dataSize <= memorySize && end <= memorySize;
}

// ---- pixel buffer ---------------------------------------------------------------------

struct PixelBufferPoolState {
  std::mutex mu;
  PixelBufferLayout layout;
  // Memory of released buffers, reused last in first out and held to at most kMaxFreeBuffers
  // entries.
  std::vector<std::shared_ptr<SharedMemory>> free;
  // Buffers handed out and not yet destroyed; a request is counted as soon as it passes the
  // threshold check.
  int outstanding = 0;
  // Cleared by the pool's destructor, so memory returned afterwards is dropped instead of kept.
  bool alive = true;
};

namespace {

// Past this many idle entries, a released buffer's memory is dropped instead of kept.
constexpr size_t kMaxFreeBuffers = 8;

// A released pooled buffer's memory goes back to its pool, while the pool lives.
void ReturnToPool(PixelBufferPoolState& state, std::shared_ptr<SharedMemory> memory) {
  std::lock_guard<std::mutex> lock(state.mu);
  // Decremented even when the memory is not kept, so OutstandingCount matches the live buffers.
  --state.outstanding;
  if (state.alive && state.free.size() < kMaxFreeBuffers) state.free.push_back(std::move(memory));
}

}  // namespace

PixelBuffer::PixelBuffer(std::shared_ptr<SharedMemory> memory, const PixelBufferLayout& layout,
                         std::function<void()> onRelease)
    : memory_(std::move(memory)), layout_(layout), onRelease_(std::move(onRelease)) {}

// onRelease_ runs before the memory goes back. The weak reference only locks while the pool's
// state exists; otherwise memory_ is simply dropped along with the buffer.
PixelBuffer::~PixelBuffer() {
  if (onRelease_) onRelease_();
  if (auto pool = pool_.lock()) ReturnToPool(*pool, std::move(memory_));
}

Status PixelBuffer::Create(int32_t width, int32_t height, FourCharCode format,
                           std::shared_ptr<PixelBuffer>* out) {
  if (!out) return kErrorInvalidArgument;
  // *out is cleared first, so every failure leaves it empty.
  out->reset();
  // Checked separately so an unknown format gets kErrorInvalidPixelFormat instead of the
  // kErrorInvalidSize that ForFormat's false would give.
  if (format != kPixelFormat32BGRA && format != kPixelFormat420YpCbCr8BiPlanarVideoRange)
    return kErrorInvalidPixelFormat;
  PixelBufferLayout layout;
  if (!PixelBufferLayout::ForFormat(width, height, format, &layout)) return kErrorInvalidSize;
  auto memory = SharedMemory::Create(layout.dataSize);
  if (!memory) return kErrorAllocationFailed;
  *out = std::make_shared<PixelBuffer>(std::move(memory), layout, nullptr);
  return kSuccess;
}

Status PixelBuffer::CreateWithSharedMemory(std::shared_ptr<SharedMemory> memory,
                                           const PixelBufferLayout& layout,
                                           std::function<void()> onRelease,
                                           std::shared_ptr<PixelBuffer>* out) {
  if (!out) return kErrorInvalidArgument;
  out->reset();
  // The layout is used only after FitsIn has checked it against the size of the memory actually
  // mapped.
  if (!memory || !layout.FitsIn(memory->Size())) return kErrorInvalidSize;
  *out = std::make_shared<PixelBuffer>(std::move(memory), layout, std::move(onRelease));
  return kSuccess;
}

// Locks nest: each call adds one and needs its own UnlockBaseAddress.
Status PixelBuffer::LockBaseAddress(uint32_t) {
  locks_.fetch_add(1);
  return kSuccess;
}

Status PixelBuffer::UnlockBaseAddress(uint32_t) {
  int current = locks_.load();
  // Decrements only while the count is positive. compare_exchange_weak reloads current on failure,
  // so the loop retries against the latest value; an unmatched unlock returns kErrorNotLocked
  // without taking the count below zero.
  while (current > 0 && !locks_.compare_exchange_weak(current, current - 1)) {
  }
  return current > 0 ? kSuccess : kErrorNotLocked;
}

uint8_t* PixelBuffer::BaseAddress() const { return BaseAddressOfPlane(0); }
size_t PixelBuffer::BytesPerRow() const { return BytesPerRowOfPlane(0); }

uint8_t* PixelBuffer::BaseAddressOfPlane(size_t plane) const {
  size_t count = layout_.planeCount == 0 ? 1 : static_cast<size_t>(layout_.planeCount);
  // An out-of-range plane and an unlocked buffer both yield null; a chunky buffer answers only for
  // plane 0.
  if (plane >= count || !IsLocked()) return nullptr;
  return memory_->Data() + layout_.planes[plane].offset;
}

size_t PixelBuffer::BytesPerRowOfPlane(size_t plane) const {
  size_t count = layout_.planeCount == 0 ? 1 : static_cast<size_t>(layout_.planeCount);
  // Strides and plane sizes need no lock; an out-of-range plane gives 0.
  return plane < count ? layout_.planes[plane].bytesPerRow : 0;
}

int32_t PixelBuffer::WidthOfPlane(size_t plane) const {
  size_t count = layout_.planeCount == 0 ? 1 : static_cast<size_t>(layout_.planeCount);
  return plane < count ? layout_.planes[plane].width : 0;
}

int32_t PixelBuffer::HeightOfPlane(size_t plane) const {
  size_t count = layout_.planeCount == 0 ? 1 : static_cast<size_t>(layout_.planeCount);
  return plane < count ? layout_.planes[plane].height : 0;
}

// ---- pool -----------------------------------------------------------------------------

PixelBufferPool::PixelBufferPool(const PixelBufferAttributes& attributes, const PixelBufferLayout& layout)
    : attributes_(attributes), state_(std::make_shared<State>()) {
  // Set before the state is shared and never changed afterwards, which is why
  // CreatePixelBufferWithAuxAttributes reads the layout without the mutex.
  state_->layout = layout;
}

PixelBufferPool::~PixelBufferPool() {
  // Marks the state dead and empties the free list under the lock. Buffers still out hold only
  // weak references, so their memory is not kept afterwards.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->alive = false;
  state_->free.clear();
}

Status PixelBufferPool::Create(const PixelBufferAttributes& attributes,
                               std::shared_ptr<PixelBufferPool>* out) {
  if (!out) return kErrorInvalidArgument;
  out->reset();
  // Checked separately so an unknown format gets kErrorInvalidPixelFormat instead of
  // kErrorInvalidSize.
  if (attributes.pixelFormat != kPixelFormat32BGRA &&
      attributes.pixelFormat != kPixelFormat420YpCbCr8BiPlanarVideoRange)
    return kErrorInvalidPixelFormat;
  PixelBufferLayout layout;
  if (!PixelBufferLayout::ForFormat(attributes.width, attributes.height, attributes.pixelFormat, &layout))
    return kErrorInvalidSize;
  // Uses new instead of make_shared because the constructor is private.
  out->reset(new PixelBufferPool(attributes, layout));
  return kSuccess;
}

Status PixelBufferPool::CreatePixelBuffer(std::shared_ptr<PixelBuffer>* out) {
  // Default aux attributes carry a threshold of 0, meaning no limit.
  return CreatePixelBufferWithAuxAttributes(PoolAuxAttributes{}, out);
}

Status PixelBufferPool::CreatePixelBufferWithAuxAttributes(const PoolAuxAttributes& aux,
                                                           std::shared_ptr<PixelBuffer>* out) {
  if (!out) return kErrorInvalidArgument;
  out->reset();
  std::shared_ptr<SharedMemory> memory;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The check and the increment share one critical section, so concurrent requests cannot both
    // slip under the threshold; with a threshold of 3 and 3 buffers out, the request is refused.
    if (aux.allocationThreshold > 0 && state_->outstanding >= aux.allocationThreshold)
      return kErrorWouldExceedAllocationThreshold;
    // Reuses the most recently returned memory; nothing here clears what its last user wrote.
    if (!state_->free.empty()) {
      memory = std::move(state_->free.back());
      state_->free.pop_back();
    }
    ++state_->outstanding;
  }
  // Allocation happens outside the lock, and outstanding already counts this request.
  if (!memory) memory = SharedMemory::Create(state_->layout.dataSize);
  if (!memory) {
    // Undoes the reservation so a failed allocation does not count against the threshold.
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->outstanding;
    return kErrorAllocationFailed;
  }
  // The buffer hands its memory back to the pool when released.
  auto buffer = std::make_shared<PixelBuffer>(std::move(memory), state_->layout, nullptr);
  // Set after construction through friendship; the weak reference lets the pool go away while its
  // buffers are still held.
  buffer->pool_ = state_;
  *out = std::move(buffer);
  return kSuccess;
}

int PixelBufferPool::OutstandingCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A snapshot that can change as soon as the lock is released.
  return state_->outstanding;
}

}  // namespace platform::video
