/*
 * Implements rational media times, video format descriptions, sample buffers bound to a matching
 * format, and a bounded first-in first-out queue of sample buffers. The factories clear `*out`
 * before any check and return a Status, so a failed call leaves the caller's pointer empty. Sample
 * buffer creation checks the format description against the image buffer through
 * MatchesImageBuffer. SimpleQueue keeps its items in a deque under one mutex and runs its optional
 * enqueued handler after releasing that mutex.
 */
#include "media.h"

#include <cmath>
#include <limits>

#include "dispatch.h"

namespace platform::media {

Time Time::Make(int64_t value, int32_t timescale) {
  Time t;
  t.value = value;
  t.timescale = timescale;
  // Validity follows the timescale alone: Make(5, 0) is invalid, while any value with timescale
  // 600 is valid.
  t.valid = timescale > 0;
  return t;
}

Time Time::MakeWithSeconds(double seconds, int32_t timescale) {
  if (!std::isfinite(seconds) || timescale <= 0) return Invalid();
  // Rounds to the nearest tick: 1.5 s at timescale 600 gives 900. Products at or beyond ±9.2e18,
  // just inside int64's range, give an invalid time instead of an overflowing cast; a finite but
  // huge product that became infinite is refused the same way.
  double value = std::round(seconds * timescale);
  if (value >= 9.2e18 || value <= -9.2e18) return Invalid();
  return Make(static_cast<int64_t>(value), timescale);
}

double Time::Seconds() const {
  // Requires both the flag and a positive timescale, so a hand-built Time with `valid` set and
  // timescale 0 gives NaN rather than dividing by zero.
  if (!IsValid()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / static_cast<double>(timescale);
}

Time HostClockNow() {
  // At timescale 1e9 the value is nanoseconds: 1.5 s of host time is value 1500000000.
  return Time::Make(static_cast<int64_t>(dispatch::HostTimeNanos()), kNanosecondTimescale);
}

Status VideoFormatDescription::Create(FourCharCode codecType, int32_t width, int32_t height,
                                      std::shared_ptr<const VideoFormatDescription>* out) {
  if (!out) return kErrInvalidParameter;
  out->reset();
  if (width < 1 || height < 1) return kErrInvalidParameter;
  *out = std::make_shared<const VideoFormatDescription>(codecType, width, height);
  return kNoErr;
}

Status VideoFormatDescription::CreateForImageBuffer(const PixelBuffer& image,
                                                    std::shared_ptr<const VideoFormatDescription>* out) {
  // The pixel format type becomes the codec type, so a description this call creates matches the
  // same image in MatchesImageBuffer.
  return Create(image.PixelFormatType(), image.Width(), image.Height(), out);
}

bool VideoFormatDescription::MatchesImageBuffer(const PixelBuffer& image) const {
  return codecType_ == image.PixelFormatType() && width_ == image.Width() && height_ == image.Height();
}

bool VideoFormatDescription::Equals(const VideoFormatDescription& other) const {
  return codecType_ == other.codecType_ && width_ == other.width_ && height_ == other.height_;
}

Status SampleBuffer::CreateForImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady,
                                          FormatDescriptionRef formatDescription,
                                          const SampleTimingInfo& timing,
                                          std::shared_ptr<SampleBuffer>* out) {
  if (!out) return kErrInvalidParameter;
  out->reset();
  if (!imageBuffer || !formatDescription) return kErrInvalidParameter;
  // A 1920 by 1080 description over a 1280 by 720 buffer, or a different pixel format, gives
  // kErrFormatMismatch.
  if (!formatDescription->MatchesImageBuffer(*imageBuffer)) return kErrFormatMismatch;
  *out = std::make_shared<SampleBuffer>(std::move(imageBuffer), dataReady, std::move(formatDescription),
                                        timing);
  return kNoErr;
}

Status SimpleQueue::Create(int32_t capacity, std::shared_ptr<SimpleQueue>* out) {
  if (!out) return kErrInvalidParameter;
  out->reset();
  if (capacity < 1) return kErrInvalidParameter;
  *out = std::make_shared<SimpleQueue>(capacity);
  return kNoErr;
}

Status SimpleQueue::Enqueue(SampleBufferRef buffer) {
  if (!buffer) return kErrInvalidParameter;
  std::shared_ptr<const std::function<void()>> enqueued;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The count check and the push share one lock, so concurrent enqueuers cannot go past the
    // capacity; a refused buffer is not stored.
    if (static_cast<int32_t>(items_.size()) >= capacity_) return kErrQueueFull;
    items_.push_back(std::move(buffer));
    // The handler is copied under the lock and called after it is released, so it may call back
    // into the queue without deadlock, and a concurrent SetEnqueuedHandler cannot destroy the
    // function while it runs.
    enqueued = enqueued_;
  }
  if (enqueued) (*enqueued)();
  return kNoErr;
}

void SimpleQueue::SetEnqueuedHandler(std::function<void()> handler) {
  // An empty function is stored as null, so Enqueue skips the call; the shared copy is made before
  // the lock is taken.
  auto shared = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  enqueued_ = std::move(shared);
}

SampleBufferRef SimpleQueue::Dequeue() {
  SampleBufferRef head;
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return nullptr;
  head = std::move(items_.front());
  items_.pop_front();
  return head;
}

SampleBufferRef SimpleQueue::PeekHead() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.empty() ? nullptr : items_.front();
}

int32_t SimpleQueue::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int32_t>(items_.size());
}

void SimpleQueue::Reset() {
  // `drop` is declared before the guard, so it is destroyed after the lock is released and the
  // buffers are freed outside the lock.
  std::deque<SampleBufferRef> drop;
  std::lock_guard<std::mutex> lock(mu_);
  drop.swap(items_);
}

}  // namespace platform::media
