// Audio between one writer thread and one reader thread, addressed by sample
// time. The writer stores frames at a sample time, the reader fetches frames
// from a sample time; a small queue of published time bounds tells the reader
// which range is valid without a lock. Memory is allocated once per format and
// never while audio flows.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <atomic>
#include <cstdint>

enum {
  kCARingBufferError_OK = 0,
  // More frames offered to Store than the ring holds.
  kCARingBufferError_TooMuch = 3,
  // The time bounds could not be read consistently.
  kCARingBufferError_CPUOverload = 4,
  // The buffer list does not have one buffer per channel buffer of the ring.
  kCARingBufferError_BufferCountMismatch = 5,
};

typedef int32_t CARingBufferError;

class CARingBuffer {
 public:
  CARingBuffer() = default;
  ~CARingBuffer();
  CARingBuffer(const CARingBuffer&) = delete;
  CARingBuffer& operator=(const CARingBuffer&) = delete;

  // channels channel buffers of bytesPerFrame bytes per frame, room for at
  // least frames frames (rounded up to a power of two). Only while nobody reads.
  void Allocate(int channels, uint32_t bytesPerFrame, uint32_t frames);
  void Deallocate();

  // Buffer i of list feeds channel buffer i; a buffer shorter than
  // frames * bytesPerFrame leaves the rest of its frames silent.
  CARingBufferError Store(const AudioBufferList* list, uint32_t frames, int64_t startWrite);
  // Frames outside the valid range come out silent.
  CARingBufferError Fetch(AudioBufferList* list, uint32_t frames, int64_t startRead);
  CARingBufferError GetTimeBounds(int64_t& startTime, int64_t& endTime);
  void SetTimeBounds(int64_t startTime, int64_t endTime);

  int ChannelCount() const { return channelCount_; }
  uint32_t BytesPerFrame() const { return bytesPerFrame_; }
  uint32_t CapacityFrames() const { return capacityFrames_; }

 private:
  static constexpr uint32_t kBoundsQueueSize = 32;
  static constexpr uint32_t kBoundsQueueMask = kBoundsQueueSize - 1;

  struct TimeBounds {
    std::atomic<int64_t> startTime{0};
    std::atomic<int64_t> endTime{0};
    std::atomic<uint32_t> updateCounter{0};
  };

  // Writer side: the newest entry, read directly (only the writer changes entries).
  int64_t StartTime() const;
  int64_t EndTime() const;
  // Bytes [offset, offset + bytes) of channel buffer i, wrapping at its end.
  void ZeroRange(int64_t startFrame, int64_t endFrame);

  uint8_t** buffers_ = nullptr;
  int channelCount_ = 0;
  uint32_t bytesPerFrame_ = 0;
  uint32_t capacityFrames_ = 0;
  uint32_t capacityMask_ = 0;
  uint32_t capacityBytes_ = 0;
  TimeBounds timeBounds_[kBoundsQueueSize];
  std::atomic<uint32_t> boundsIndex_{0};
};
