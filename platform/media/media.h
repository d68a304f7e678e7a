// Media: times, the host clock, video format descriptions, sample buffers and a simple
// bounded queue of sample buffers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "pixel_buffer.h"

namespace platform::media {

using video::FourCharCode;
using video::PixelBuffer;
using Status = int32_t;
enum : Status {
  kNoErr = 0,
  kErrInvalidParameter = -12700,
  kErrFormatMismatch = -12701,
  kErrQueueFull = -12702,
  kErrAllocationFailed = -12703,
};

// A rational time: value / timescale seconds. Invalid unless made valid.
struct Time {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;

  static Time Make(int64_t value, int32_t timescale);
  static Time MakeWithSeconds(double seconds, int32_t timescale);
  static Time Invalid() { return Time{}; }
  bool IsValid() const { return valid && timescale > 0; }
  // Seconds; NaN for an invalid time.
  double Seconds() const;
};

constexpr int32_t kNanosecondTimescale = 1000000000;

// The host clock's current time (nanoseconds, timescale 1e9). The same clock in every
// process; a manual clock in tests that install one.
Time HostClockNow();

struct SampleTimingInfo {
  Time duration;
  Time presentationTimeStamp;
  Time decodeTimeStamp;
};

struct Dimensions {
  int32_t width = 0;
  int32_t height = 0;
};

class VideoFormatDescription {
 public:
  // Fails with kErrInvalidParameter for a size below 1 by 1.
  static Status Create(FourCharCode codecType, int32_t width, int32_t height,
                       std::shared_ptr<const VideoFormatDescription>* out);
  static Status CreateForImageBuffer(const PixelBuffer& image,
                                     std::shared_ptr<const VideoFormatDescription>* out);

  FourCharCode MediaSubType() const { return codecType_; }
  Dimensions GetDimensions() const { return {width_, height_}; }
  bool MatchesImageBuffer(const PixelBuffer& image) const;
  bool Equals(const VideoFormatDescription& other) const;

  VideoFormatDescription(FourCharCode codecType, int32_t width, int32_t height)
      : codecType_(codecType), width_(width), height_(height) {}

 private:
  FourCharCode codecType_;
  int32_t width_;
  int32_t height_;
};
using FormatDescriptionRef = std::shared_ptr<const VideoFormatDescription>;

class SampleBuffer {
 public:
  // A sample buffer over an image buffer; the format description must match it.
  static Status CreateForImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady,
                                     FormatDescriptionRef formatDescription,
                                     const SampleTimingInfo& timing,
                                     std::shared_ptr<SampleBuffer>* out);

  const FormatDescriptionRef& FormatDescription() const { return format_; }
  const std::shared_ptr<PixelBuffer>& ImageBuffer() const { return image_; }
  Time PresentationTimeStamp() const { return timing_.presentationTimeStamp; }
  Time DecodeTimeStamp() const { return timing_.decodeTimeStamp; }
  Time Duration() const { return timing_.duration; }
  const SampleTimingInfo& Timing() const { return timing_; }
  bool DataIsReady() const { return dataReady_; }

  SampleBuffer(std::shared_ptr<PixelBuffer> image, bool dataReady, FormatDescriptionRef format,
               const SampleTimingInfo& timing)
      : image_(std::move(image)), dataReady_(dataReady), format_(std::move(format)), timing_(timing) {}

 private:
  std::shared_ptr<PixelBuffer> image_;
  bool dataReady_;
  FormatDescriptionRef format_;
  SampleTimingInfo timing_;
};
using SampleBufferRef = std::shared_ptr<SampleBuffer>;

// A bounded first-in first-out queue of sample buffers, safe to use from any thread.
class SimpleQueue {
 public:
  static Status Create(int32_t capacity, std::shared_ptr<SimpleQueue>* out);

  // kErrQueueFull when Count() == Capacity().
  Status Enqueue(SampleBufferRef buffer);
  // The oldest element, or null when empty.
  SampleBufferRef Dequeue();
  SampleBufferRef PeekHead() const;
  int32_t Count() const;
  int32_t Capacity() const { return capacity_; }
  void Reset();
  // For the platform that hands the queue out: called on the enqueuing thread after each
  // buffer that went in, outside the queue's lock. It must return at once.
  void SetEnqueuedHandler(std::function<void()> handler);

  explicit SimpleQueue(int32_t capacity) : capacity_(capacity) {}

 private:
  const int32_t capacity_;
  mutable std::mutex mu_;
  std::deque<SampleBufferRef> items_;
  std::shared_ptr<const std::function<void()>> enqueued_;
};

}  // namespace platform::media
