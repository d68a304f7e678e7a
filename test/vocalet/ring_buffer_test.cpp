// CARingBuffer on one thread: capacity, wraparound, underrun and overrun,
// refusals, and what a short source or a mismatched list does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mac/CARingBuffer.h"

namespace {

// Interleaved stereo int32 frames whose samples are their own sample time (left)
// and its negative (right), so every frame says where it came from.
constexpr uint32_t kBytesPerFrame = 8;

std::vector<int32_t> Ramp(int64_t start, uint32_t frames) {
  std::vector<int32_t> v(size_t(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    v[2 * i] = int32_t(start + i);
    v[2 * i + 1] = -int32_t(start + i);
  }
  return v;
}

AudioBufferListN<1> ListOf(std::vector<int32_t>& data, size_t bytes = SIZE_MAX) {
  AudioBufferListN<1> list;
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, uint32_t(std::min(bytes, data.size() * sizeof(int32_t))), data.data()};
  return list;
}

CARingBufferError StoreRamp(CARingBuffer& ring, int64_t start, uint32_t frames) {
  std::vector<int32_t> data = Ramp(start, frames);
  auto list = ListOf(data);
  return ring.Store(list.list(), frames, start);
}

// Fetches frames from start; "silence" frames come back as {0, 0}.
std::vector<int32_t> FetchFrames(CARingBuffer& ring, int64_t start, uint32_t frames,
                                 CARingBufferError* error = nullptr) {
  std::vector<int32_t> out(size_t(frames) * 2, 0x5A5A5A5A);
  auto list = ListOf(out);
  CARingBufferError e = ring.Fetch(list.list(), frames, start);
  if (error) *error = e;
  return out;
}

std::pair<int64_t, int64_t> Bounds(CARingBuffer& ring) {
  int64_t s = -1, e = -1;
  EXPECT_EQ(ring.GetTimeBounds(s, e), kCARingBufferError_OK);
  return {s, e};
}

TEST(CARingBuffer, CapacityIsThePowerOfTwoAtOrAboveTheRequest) {
  struct Case {
    uint32_t frames, capacity;
  } cases[] = {{4096, 4096}, {3000, 4096}, {4097, 8192}, {1, 1}, {0, 1}, {3, 4}};
  for (const auto& c : cases) {
    CARingBuffer ring;
    ring.Allocate(2, 8, c.frames);
    EXPECT_EQ(ring.CapacityFrames(), c.capacity) << "frames " << c.frames;
    EXPECT_EQ(ring.ChannelCount(), 2);
    EXPECT_EQ(Bounds(ring), std::make_pair(int64_t(0), int64_t(0)));
  }
}

TEST(CARingBuffer, WrapsAroundTheEndOfItsBuffers) {
  CARingBuffer ring;
  ring.Allocate(1, kBytesPerFrame, 8);
  ASSERT_EQ(StoreRamp(ring, 0, 6), kCARingBufferError_OK);
  EXPECT_EQ(FetchFrames(ring, 0, 6), Ramp(0, 6));
  // Frames 6..11 lie at positions 6, 7, 0, 1, 2, 3.
  ASSERT_EQ(StoreRamp(ring, 6, 6), kCARingBufferError_OK);
  EXPECT_EQ(Bounds(ring), std::make_pair(int64_t(4), int64_t(12)));
  EXPECT_EQ(FetchFrames(ring, 4, 8), Ramp(4, 8));
  // A read that wraps as well, and one that ends inside the range.
  EXPECT_EQ(FetchFrames(ring, 7, 3), Ramp(7, 3));
}

TEST(CARingBuffer, FramesOutsideTheValidRangeComeOutSilent) {
  CARingBuffer ring;
  ring.Allocate(1, kBytesPerFrame, 4096);
  ASSERT_EQ(StoreRamp(ring, 1000, 1000), kCARingBufferError_OK);

  // Starting 100 frames early: 100 silent frames, then the stored ones.
  std::vector<int32_t> expected(200, 0);
  auto ramp = Ramp(1000, 412);
  expected.insert(expected.end(), ramp.begin(), ramp.end());
  EXPECT_EQ(FetchFrames(ring, 900, 512), expected);

  // Running past the end: the stored frames, then silence.
  expected = Ramp(1900, 100);
  expected.resize(2 * 512, 0);
  EXPECT_EQ(FetchFrames(ring, 1900, 512), expected);

  // Entirely outside, and before time 0.
  EXPECT_EQ(FetchFrames(ring, 5000, 64), std::vector<int32_t>(128, 0));
  EXPECT_EQ(FetchFrames(ring, -50, 64), std::vector<int32_t>(128, 0));
}

TEST(CARingBuffer, OverrunKeepsTheNewestFrames) {
  CARingBuffer ring;
  ring.Allocate(1, kBytesPerFrame, 4096);
  ASSERT_EQ(StoreRamp(ring, 0, 4096), kCARingBufferError_OK);
  ASSERT_EQ(StoreRamp(ring, 4096, 100), kCARingBufferError_OK);
  EXPECT_EQ(Bounds(ring), std::make_pair(int64_t(100), int64_t(4196)));
  EXPECT_EQ(FetchFrames(ring, 100, 4096), Ramp(100, 4096));
}

TEST(CARingBuffer, SkippedFramesAreSilentAndRewritingDropsWhatFollowed) {
  CARingBuffer ring;
  ring.Allocate(1, kBytesPerFrame, 16);
  ASSERT_EQ(StoreRamp(ring, 0, 16), kCARingBufferError_OK);
  ASSERT_EQ(StoreRamp(ring, 20, 4), kCARingBufferError_OK);  // 16..19 were never stored
  std::vector<int32_t> expected = Ramp(8, 8);
  expected.resize(expected.size() + 8, 0);
  auto tail = Ramp(20, 4);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(FetchFrames(ring, 8, 16), expected);

  ASSERT_EQ(StoreRamp(ring, 10, 2), kCARingBufferError_OK);  // back in time: the range restarts there
  EXPECT_EQ(Bounds(ring), std::make_pair(int64_t(10), int64_t(12)));
}

TEST(CARingBuffer, RefusedStoresChangeNothing) {
  CARingBuffer ring;
  ring.Allocate(1, kBytesPerFrame, 4096);
  ASSERT_EQ(StoreRamp(ring, 0, 100), kCARingBufferError_OK);
  EXPECT_EQ(StoreRamp(ring, 100, 5000), kCARingBufferError_TooMuch);
  EXPECT_EQ(Bounds(ring), std::make_pair(int64_t(0), int64_t(100)));
  EXPECT_EQ(FetchFrames(ring, 0, 100), Ramp(0, 100));

  ring.Deallocate();
  EXPECT_EQ(StoreRamp(ring, 0, 1), kCARingBufferError_TooMuch);
  CARingBufferError error;
  EXPECT_EQ(FetchFrames(ring, 0, 16, &error), std::vector<int32_t>(32, 0));
  EXPECT_EQ(error, kCARingBufferError_BufferCountMismatch);
}

TEST(CARingBuffer, ShortSourceLeavesSilenceNotOldAudio) {
  CARingBuffer ring;
  ring.Allocate(1, kBytesPerFrame, 8);
  ASSERT_EQ(StoreRamp(ring, 0, 8), kCARingBufferError_OK);  // every position holds audio now
  std::vector<int32_t> data = Ramp(8, 4);
  auto list = ListOf(data, 2 * kBytesPerFrame);  // only two of the four frames are there
  ASSERT_EQ(ring.Store(list.list(), 4, 8), kCARingBufferError_OK);
  std::vector<int32_t> expected = Ramp(8, 2);
  expected.resize(8, 0);
  EXPECT_EQ(FetchFrames(ring, 8, 4), expected);
}

TEST(CARingBuffer, OneBufferPerChannelBufferOrNothing) {
  CARingBuffer ring;  // planar stereo int16: two channel buffers of 2 bytes a frame
  ring.Allocate(2, 2, 64);
  std::vector<int16_t> left = {1, 2, 3, 4}, right = {-1, -2, -3, -4};
  AudioBufferListN<2> planes;
  planes.mNumberBuffers = 2;
  planes.mBuffers[0] = {1, 8, left.data()};
  planes.mBuffers[1] = {1, 8, right.data()};
  ASSERT_EQ(ring.Store(planes.list(), 4, 0), kCARingBufferError_OK);

  std::vector<int16_t> outLeft(4), outRight(4);
  AudioBufferListN<2> out;
  out.mNumberBuffers = 2;
  out.mBuffers[0] = {1, 8, outLeft.data()};
  out.mBuffers[1] = {1, 8, outRight.data()};
  ASSERT_EQ(ring.Fetch(out.list(), 4, 0), kCARingBufferError_OK);
  EXPECT_EQ(outLeft, left);
  EXPECT_EQ(outRight, right);

  // A list of one buffer neither feeds nor drains a two-buffer ring.
  AudioBufferListN<1> one;
  one.mNumberBuffers = 1;
  one.mBuffers[0] = {2, 16, left.data()};
  EXPECT_EQ(ring.Store(one.list(), 4, 4), kCARingBufferError_BufferCountMismatch);
  EXPECT_EQ(Bounds(ring), std::make_pair(int64_t(0), int64_t(4)));
  AudioBufferListN<3> three;
  std::vector<int16_t> a(4, 7), b(4, 7), c(4, 7);
  three.mNumberBuffers = 3;
  three.mBuffers[0] = {1, 8, a.data()};
  three.mBuffers[1] = {1, 8, b.data()};
  three.mBuffers[2] = {1, 8, c.data()};
  EXPECT_EQ(ring.Fetch(three.list(), 4, 0), kCARingBufferError_BufferCountMismatch);
  EXPECT_EQ(c, std::vector<int16_t>(4, 0));
}

}  // namespace
