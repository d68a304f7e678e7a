/*
 * Keeps audio in a lock-free ring addressed by sample time, shared by one writer and one reader.
 * Allocate sizes each channel buffer to a power of two, so a sample time maps to a byte offset by
 * masking. Store copies frames in and moves the valid range first. Fetch copies frames out and
 * fills anything outside that range with silence. The range travels through a 32-entry queue:
 * SetTimeBounds publishes a new entry and GetTimeBounds accepts an entry only when its counter
 * shows it was not rewritten mid-read.
 */
#include "CARingBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Entries of the bounds queue are written and read with sequentially
// consistent atomics: a reader that sees any field of a newer entry also sees
// that entry's newer update counter, so checking the counter before and after
// the two times rejects an entry that was being rewritten.

CARingBuffer::~CARingBuffer() { Deallocate(); }

// Example: frames 1000 and bytesPerFrame 4 give capacity 1024, mask 1023 and 4096 bytes per
// channel. A frames of 0 still gives a capacity of 1. On bad arguments or a failed calloc the ring
// is left empty with zero channels.
void CARingBuffer::Allocate(int channels, uint32_t bytesPerFrame, uint32_t frames) {
  Deallocate();
  uint64_t capacity = 1;
  while (capacity < frames) capacity <<= 1;
  uint64_t capacityBytes = capacity * bytesPerFrame;
  if (channels <= 0 || bytesPerFrame == 0 || capacityBytes > UINT32_MAX) return;
  // One block holds the table of channel pointers followed by the channel data. For 2 channels of
  // 4096 bytes on a 64-bit build that is 2 * (4096 + 8) = 8208 bytes, all zeroed, so every channel
  // starts silent.
  size_t total = size_t(channels) * (capacityBytes + sizeof(uint8_t*));
  void* memory = calloc(1, total);
  if (!memory) return;
  buffers_ = static_cast<uint8_t**>(memory);
  uint8_t* data = static_cast<uint8_t*>(memory) + size_t(channels) * sizeof(uint8_t*);
  for (int i = 0; i < channels; ++i) buffers_[i] = data + size_t(i) * capacityBytes;
  channelCount_ = channels;
  bytesPerFrame_ = bytesPerFrame;
  capacityFrames_ = uint32_t(capacity);
  capacityMask_ = uint32_t(capacity - 1);
  capacityBytes_ = uint32_t(capacityBytes);
  for (auto& entry : timeBounds_) {
    entry.startTime = 0;
    entry.endTime = 0;
    entry.updateCounter = 0;
  }
  boundsIndex_ = 0;
}

void CARingBuffer::Deallocate() {
  free(buffers_);
  buffers_ = nullptr;
  channelCount_ = 0;
  capacityFrames_ = 0;
  capacityBytes_ = 0;
}

// The new entry goes into the slot after the published one, so a reader still on the current slot
// is undisturbed. Publishing bumps boundsIndex_ only after all three fields are written. With the
// writer as the only caller the index has not moved, so the exchange succeeds.
void CARingBuffer::SetTimeBounds(int64_t startTime, int64_t endTime) {
  uint32_t index = boundsIndex_.load();
  uint32_t next = index + 1;
  TimeBounds& entry = timeBounds_[next & kBoundsQueueMask];
  entry.updateCounter.store(next);  // first: marks the slot as taken before its times change
  entry.startTime.store(startTime);
  entry.endTime.store(endTime);
  boundsIndex_.compare_exchange_strong(index, next);
}

CARingBufferError CARingBuffer::GetTimeBounds(int64_t& startTime, int64_t& endTime) {
  // A reader fails only if it keeps meeting slots being rewritten. Example: a reader holds index 5
  // (slot 5) while the writer makes 32 more updates and reuses slot 5 with counter 37; before or
  // after is then not 5, and the read is retried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t index = boundsIndex_.load();
    const TimeBounds& entry = timeBounds_[index & kBoundsQueueMask];
    uint32_t before = entry.updateCounter.load();
    int64_t start = entry.startTime.load();
    int64_t end = entry.endTime.load();
    uint32_t after = entry.updateCounter.load();
    if (before == index && after == index) {
      startTime = start;
      endTime = end;
      return kCARingBufferError_OK;
    }
  }
  return kCARingBufferError_CPUOverload;
}

// Relaxed loads are enough here because only the writer calls these, and it is the one thread that
// changes the entries.
int64_t CARingBuffer::StartTime() const {
  return timeBounds_[boundsIndex_.load(std::memory_order_relaxed) & kBoundsQueueMask].startTime.load(
      std::memory_order_relaxed);
}

int64_t CARingBuffer::EndTime() const {
  return timeBounds_[boundsIndex_.load(std::memory_order_relaxed) & kBoundsQueueMask].endTime.load(
      std::memory_order_relaxed);
}

namespace {

// Copies n bytes into a channel buffer of size capacity from byte offset at,
// continuing at its start when the range runs past its end. A null src writes zeros.
void WriteWrapped(uint8_t* channel, uint32_t capacity, uint32_t at, const uint8_t* src, size_t n) {
  // capacity - at is the room left before the end of the buffer; the remainder, if any, wraps to
  // offset 0.
  size_t first = std::min<size_t>(n, capacity - at);
  if (src) memcpy(channel + at, src, first);
  else memset(channel + at, 0, first);
  if (first < n) {
    if (src) memcpy(channel, src + first, n - first);
    else memset(channel, 0, n - first);
  }
}

void ReadWrapped(uint8_t* dst, const uint8_t* channel, uint32_t capacity, uint32_t at, size_t n) {
  size_t first = std::min<size_t>(n, capacity - at);
  memcpy(dst, channel + at, first);
  if (first < n) memcpy(dst + first, channel, n - first);
}

}  // namespace

void CARingBuffer::ZeroRange(int64_t startFrame, int64_t endFrame) {
  if (endFrame <= startFrame) return;
  // Callers keep the range within one capacity, so the wrapped write never laps itself.
  size_t bytes = size_t(endFrame - startFrame) * bytesPerFrame_;
  uint32_t at = uint32_t(startFrame & capacityMask_) * bytesPerFrame_;
  for (int i = 0; i < channelCount_; ++i) WriteWrapped(buffers_[i], capacityBytes_, at, nullptr, bytes);
}

CARingBufferError CARingBuffer::Store(const AudioBufferList* list, uint32_t frames, int64_t startWrite) {
  if (frames == 0) return kCARingBufferError_OK;
  // Checking this keeps one Store from wrapping onto its own bytes.
  if (frames > capacityFrames_) return kCARingBufferError_TooMuch;
  if (!list || list->mNumberBuffers != uint32_t(channelCount_)) return kCARingBufferError_BufferCountMismatch;

  int64_t endWrite = startWrite + frames;
  int64_t startTime = StartTime();
  int64_t endTime = EndTime();
  if (startWrite < endTime) {
    // Writing over what was stored: everything from startWrite on is dropped.
    SetTimeBounds(startWrite, startWrite);
    startTime = endTime = startWrite;
  } else if (endWrite - startTime > int64_t(capacityFrames_)) {
    // Give the oldest frames up before they are overwritten.
    int64_t newStart = endWrite - capacityFrames_;
    SetTimeBounds(newStart, std::max(newStart, endTime));
    startTime = newStart;
  }
  // Frames skipped between the old end and startWrite become silence. The zeroing starts no
  // earlier than one capacity before endWrite, because anything older is outside the ring.
  if (startWrite > endTime) ZeroRange(std::max(endTime, endWrite - int64_t(capacityFrames_)), startWrite);

  size_t bytes = size_t(frames) * bytesPerFrame_;
  // Example: startWrite 1000 in a 1024-frame, 4-byte ring writes 400 bytes from byte 4000: 96
  // bytes reach the end and 304 wrap to the start.
  uint32_t at = uint32_t(startWrite & capacityMask_) * bytesPerFrame_;
  for (int i = 0; i < channelCount_; ++i) {
    const AudioBuffer& source = list->mBuffers[i];
    size_t available = source.mData ? std::min<size_t>(source.mDataByteSize, bytes) : 0;
    WriteWrapped(buffers_[i], capacityBytes_, at, static_cast<const uint8_t*>(source.mData), available);
    // A short source leaves silence, never what the ring held before.
    if (available < bytes)
      WriteWrapped(buffers_[i], capacityBytes_, uint32_t((at + available) % capacityBytes_), nullptr,
                   bytes - available);
  }
  // The end is published only after every channel holds the new frames.
  SetTimeBounds(startTime, endWrite);
  return kCARingBufferError_OK;
}

CARingBufferError CARingBuffer::Fetch(AudioBufferList* list, uint32_t frames, int64_t startRead) {
  if (frames == 0) return kCARingBufferError_OK;
  if (!list) return kCARingBufferError_BufferCountMismatch;
  if (list->mNumberBuffers != uint32_t(channelCount_)) {
    // On a channel-count mismatch every supplied buffer is zeroed, so the caller plays silence
    // rather than stale data.
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
      if (list->mBuffers[i].mData) memset(list->mBuffers[i].mData, 0, list->mBuffers[i].mDataByteSize);
    return kCARingBufferError_BufferCountMismatch;
  }
  int64_t startTime, endTime;
  CARingBufferError error = GetTimeBounds(startTime, endTime);
  if (error) return error;

  startRead = std::max<int64_t>(startRead, 0);
  int64_t endRead = startRead + frames;
  // Example: bounds [100, 200) and a read of 64 frames at 80 give from 100 and to 144. That yields
  // 20 frames of leading silence, then 44 frames copied. Each span is cut to the destination's
  // byte size, which is then set to the bytes written.
  int64_t from = std::max(startRead, startTime);
  int64_t to = std::min(endRead, endTime);
  size_t bytes = size_t(frames) * bytesPerFrame_;
  for (int i = 0; i < channelCount_; ++i) {
    AudioBuffer& dest = list->mBuffers[i];
    uint8_t* out = static_cast<uint8_t*>(dest.mData);
    if (!out) {
      dest.mDataByteSize = 0;
      continue;
    }
    size_t limit = std::min<size_t>(dest.mDataByteSize, bytes);
    if (from < to) {
      size_t before = std::min(limit, size_t(from - startRead) * bytesPerFrame_);
      size_t copy = std::min(limit - before, size_t(to - from) * bytesPerFrame_);
      memset(out, 0, before);
      if (copy) ReadWrapped(out + before, buffers_[i], capacityBytes_, uint32_t(from & capacityMask_) * bytesPerFrame_, copy);
      memset(out + before + copy, 0, limit - before - copy);
    } else {
      memset(out, 0, limit);
    }
    dest.mDataByteSize = uint32_t(limit);
  }
  return kCARingBufferError_OK;
}
