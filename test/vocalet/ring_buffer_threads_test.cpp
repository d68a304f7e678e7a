// CARingBuffer between a writer thread and a reader thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mac/CARingBuffer.h"

namespace {

// The writer stores a counting sequence in uneven pieces, never more than the
// reader has made room for; the reader fetches uneven pieces of what is valid.
// Every frame must arrive once, in order.
TEST(CARingBufferThreads, WriterAndReaderWithoutOverrunLoseNothing) {
  constexpr uint32_t kCapacity = 1024;
  constexpr int64_t kTotal = 300000;
  CARingBuffer ring;
  ring.Allocate(1, sizeof(int32_t), kCapacity);
  std::atomic<int64_t> readPosition{0};
  std::atomic<bool> failed{false};

  std::thread writer([&] {
    const uint32_t pieces[] = {1, 7, 64, 300, 511, 1024};
    std::vector<int32_t> data(kCapacity);
    int64_t at = 0;
    for (size_t k = 0; at < kTotal && !failed; ++k) {
      uint32_t n = uint32_t(std::min<int64_t>(pieces[k % 6], kTotal - at));
      while (at + n - readPosition.load(std::memory_order_acquire) > kCapacity && !failed) std::this_thread::yield();
      for (uint32_t i = 0; i < n; ++i) data[i] = int32_t(at + i);
      AudioBufferListN<1> list;
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {1, uint32_t(n * sizeof(int32_t)), data.data()};
      if (ring.Store(list.list(), n, at) != kCARingBufferError_OK) failed = true;
      at += n;
    }
  });

  const uint32_t pieces[] = {3, 128, 257, 50, 1000};
  std::vector<int32_t> out(kCapacity);
  int64_t at = 0;
  int64_t mismatches = 0;
  for (size_t k = 0; at < kTotal && !failed;) {
    int64_t start, end;
    if (ring.GetTimeBounds(start, end) != kCARingBufferError_OK || end <= at) {
      std::this_thread::yield();
      continue;
    }
    uint32_t n = uint32_t(std::min<int64_t>(pieces[k % 5], end - at));
    AudioBufferListN<1> list;
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, uint32_t(n * sizeof(int32_t)), out.data()};
    ASSERT_EQ(ring.Fetch(list.list(), n, at), kCARingBufferError_OK);
    for (uint32_t i = 0; i < n; ++i) mismatches += out[i] != int32_t(at + i);
    at += n;
    readPosition.store(at, std::memory_order_release);
    ++k;
  }
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(at, kTotal);
  EXPECT_EQ(mismatches, 0);
}

// Every range the writer publishes is 777 frames long and later ranges start
// later: a reader must never accept a mix of two entries. The writer starts once
// the reader runs and goes on until the reader has seen many of its ranges change
// while it wrote, so that reads surely overlap writes (its queue of ranges wraps
// every 32 writes).
TEST(CARingBufferThreads, TimeBoundsAreNeverTorn) {
  constexpr int64_t kLeastWrites = 200000;
  constexpr int64_t kChangesToSee = 2000;
  CARingBuffer ring;
  ring.Allocate(1, 4, 16);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> readerRuns{false}, seenEnough{false}, done{false};
  int64_t written = 0;
  std::thread writer([&] {
    while (!readerRuns && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    int64_t t = 1;
    for (; t <= kLeastWrites || (!seenEnough && std::chrono::steady_clock::now() < deadline); ++t)
      ring.SetTimeBounds(t * 1000, t * 1000 + 777);
    written = t - 1;
    done = true;
  });
  readerRuns = true;
  int64_t last = 0, changes = 0, torn = 0, backwards = 0;
  while (!done) {
    int64_t start, end;
    if (ring.GetTimeBounds(start, end) != kCARingBufferError_OK) continue;
    if (start == 0 && end == 0) continue;  // before the first publication
    torn += end - start != 777;
    backwards += start < last;
    if (start != last && ++changes >= kChangesToSee) seenEnough = true;
    last = start;
  }
  writer.join();
  EXPECT_GE(changes, kChangesToSee) << "the reader saw the range change " << changes << " times while the writer wrote "
                                    << written << " ranges in up to 60 s";
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
}

}  // namespace
