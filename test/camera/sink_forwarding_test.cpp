// Sink to source forwarding on the manual clock.
#include <cstring>

#include "extension_harness.h"

namespace camera_test {
namespace {

// Builds a sample buffer of the given format and size, stamped with pts. BGRA gets every pixel set
// to (b, g, r, 255), so the defaults give the solid 10, 20, 30 that the scaling test checks. Other
// formats get plane 0 filled with each row's index and the other planes with 128. EXPECT failures
// are recorded but do not stop the function.
media::SampleBufferRef MakeBuffer(video::FourCharCode format, int width, int height, media::Time pts,
                                  uint8_t b = 10, uint8_t g = 20, uint8_t r = 30) {
  std::shared_ptr<video::PixelBuffer> pixels;
  EXPECT_EQ(video::PixelBuffer::Create(width, height, format, &pixels), video::kSuccess);
  pixels->LockBaseAddress(video::kLockReadWrite);
  if (format == video::kPixelFormat32BGRA) {
    for (int y = 0; y < height; ++y) {
      // Rows are reached through BytesPerRow, not width * 4, because a row may be padded past its
      // pixels.
      uint8_t* row = pixels->BaseAddress() + static_cast<size_t>(y) * pixels->BytesPerRow();
      for (int x = 0; x < width; ++x) {
        row[x * 4] = b;
        row[x * 4 + 1] = g;
        row[x * 4 + 2] = r;
        row[x * 4 + 3] = 255;
      }
    }
  } else {
    // memset keeps only the low byte of y, so plane 0's row 300 holds 44.
    for (size_t p = 0; p < pixels->PlaneCount(); ++p)
      for (int y = 0; y < pixels->HeightOfPlane(p); ++y)
        std::memset(pixels->BaseAddressOfPlane(p) + y * pixels->BytesPerRowOfPlane(p), static_cast<int>(p == 0 ? y : 128),
                    pixels->BytesPerRowOfPlane(p));
  }
  // The pixels are unlocked before they are wrapped in a description and a sample buffer.
  pixels->UnlockBaseAddress(video::kLockReadWrite);
  media::FormatDescriptionRef description;
  EXPECT_EQ(media::VideoFormatDescription::CreateForImageBuffer(*pixels, &description), media::kNoErr);
  media::SampleBufferRef buffer;
  // Only the middle field carries a time (pts); the other two stay invalid.
  media::SampleTimingInfo timing{media::Time::Invalid(), pts, media::Time::Invalid()};
  EXPECT_EQ(media::SampleBuffer::CreateForImageBuffer(pixels, true, description, timing, &buffer), media::kNoErr);
  return buffer;
}

class SinkForwarding : public ExtensionTest {
 protected:
  // Puts the buffer into the writer's sink queue while the extension's consume loop rests
  // (it found the queue empty and sleeps on the clock until the next interval), then moves
  // the clock by one interval: the loop wakes, takes the buffer at once, at that time, and
  // hands it on. Answers what the viewer received.
  media::SampleBufferRef Forward(Client& writer, Client& viewer, const media::SampleBufferRef& buffer) {
    // Hand's ASSERTs return only from Hand itself. This check stops Forward from waiting 60 s for
    // a buffer that was never enqueued.
    Hand(writer, buffer);
    if (::testing::Test::HasFatalFailure()) return nullptr;
    if (!WaitUntil([&] { return viewer.sourceQueue->Count() > 0; }, 60.0)) {
      ADD_FAILURE() << "the buffer never reached the viewer";
      return nullptr;
    }
    // The caller gets the buffer taken from the viewer's source queue; nullptr means a failure was
    // already reported.
    return viewer.sourceQueue->Dequeue();
  }
  // The same, for a buffer that goes nowhere: returns once the extension has taken it.
  void Hand(Client& writer, const media::SampleBufferRef& buffer) {
    // The buffer is enqueued only once a sleeper is on the clock. That way the Advance below is
    // what wakes the loop, and the buffer is taken exactly one interval later.
    ASSERT_TRUE(WaitUntil([&] { return clock_->Sleepers() >= 1; }, 60.0)) << "the consume loop never rested";
    ASSERT_EQ(writer.sinkQueue->Enqueue(buffer), media::kNoErr);
    clock_->Advance(kTick);
    // An empty sink queue shows only that the extension dequeued the buffer, not whether it
    // forwarded or dropped it. Callers check that outcome themselves.
    ASSERT_TRUE(WaitUntil([&] { return writer.sinkQueue->Count() == 0; }, 60.0)) << "the buffer was never taken";
  }
};

// Both 420v sizes and BGRA at 1280x720 pass through without a scaling or copy pass and keep the
// writer's timestamp.
TEST_F(SinkForwarding, FourTwoZeroVAndSameSizeBGRAGoThroughUnchangedAndUncopied) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  viewer.StartSource();
  writer.StartSink();
  struct Case {
    video::FourCharCode format;
    int width, height;
  } cases[] = {{video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 1920, 1080},
               {video::kPixelFormat32BGRA, 1280, 720},
               {video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 640, 360}};
  // With the pre-increment, the first case is stamped 5000000001/1000000000, just over 5 s; each
  // case is one nanosecond later.
  int64_t writerTime = 5000000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(video::FourCCToString(c.format) + " " + std::to_string(c.width));
    auto buffer = MakeBuffer(c.format, c.width, c.height, media::Time::Make(++writerTime, 1000000000));
    // The counters are read per case, so each forward must add neither a scale nor a copy.
    auto before = platform::imaging::GetPassCounters();
    auto frame = Forward(writer, viewer, buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->ImageBuffer()->Width(), c.width);
    EXPECT_EQ(frame->ImageBuffer()->Height(), c.height);
    EXPECT_EQ(frame->FormatDescription()->MediaSubType(), c.format);
    EXPECT_EQ(frame->PresentationTimeStamp().value, writerTime) << "the writer's own time";
    EXPECT_EQ(MemoryIdentity(frame), MemoryIdentity(buffer)) << "the same memory, not a copy";
    auto after = platform::imaging::GetPassCounters();
    EXPECT_EQ(after.scales + after.copies, before.scales + before.copies);
  }
}

// 3/2 s gives 1500000000 ns. -1/2 s is half a second before zero and fails. INT64_MAX s overflows
// once converted to nanoseconds. On failure ns is not checked.
TEST(HostTimeInNanoseconds, OnlyFiniteTimesInRangeConvert) {
  struct Case {
    media::Time time;
    bool ok;
    uint64_t nanoseconds;
  } cases[] = {
      {media::Time::Make(3, 2), true, 1500000000},
      {media::Time::Make(-1, 2000000000), true, 0},  // -0.5 ns truncates to 0
      {media::Time::Make(-1, 2), false, 0},
      {media::Time::Make(-1, 1), false, 0},
      {media::Time::Make(INT64_MAX, 1), false, 0},
      {media::Time::Invalid(), false, 0},
  };
  for (const auto& c : cases) {
    uint64_t ns = 0;
    EXPECT_EQ(oculet_extension::HostTimeInNanoseconds(c.time, &ns), c.ok) << c.time.value << "/" << c.time.timescale;
    if (c.ok) {
      EXPECT_EQ(ns, c.nanoseconds);
    }
  }
}

// These are the same three kinds of time that fail the conversion above, yet the frame still
// arrives.
TEST_F(SinkForwarding, ABufferWithoutAValidTimeIsStillForwarded) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  viewer.StartSource();
  writer.StartSink();
  for (media::Time bad : {media::Time::Invalid(), media::Time::Make(INT64_MAX, 1), media::Time::Make(-5, 1)}) {
    auto frame = Forward(writer, viewer, MakeBuffer(video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 64, 48, bad));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->ImageBuffer()->Width(), 64);
  }
}

// A 640x360 BGRA buffer is scaled once to 1280x720 with no copy, and it carries the clock's time
// instead of the writer's 42.
TEST_F(SinkForwarding, OtherBGRASizesAreScaledOnceToTheActiveFormatWithANewTime) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  viewer.StartSource();
  writer.StartSink();
  auto before = platform::imaging::GetPassCounters();
  auto buffer = MakeBuffer(video::kPixelFormat32BGRA, 640, 360, media::Time::Make(42, 1000000000));
  // The clock is read before Forward, which moves it by exactly one kTick.
  const uint64_t sent = clock_->Now();
  auto frame = Forward(writer, viewer, buffer);
  ASSERT_TRUE(frame);
  auto after = platform::imaging::GetPassCounters();
  EXPECT_EQ(after.scales - before.scales, 1u);
  EXPECT_EQ(after.copies - before.copies, 0u) << "scaled straight into the output buffer";
  EXPECT_EQ(frame->ImageBuffer()->Width(), 1280);
  EXPECT_EQ(frame->ImageBuffer()->Height(), 720);
  EXPECT_NE(frame->PresentationTimeStamp().value, 42);
  // The host time of the scaling: the buffer was taken when the clock had moved on by the
  // one interval, and the clock stood still since.
  EXPECT_EQ(static_cast<uint64_t>(frame->PresentationTimeStamp().value), sent + kTick) << "the host time of the scaling";
  EXPECT_EQ(clock_->Now(), sent + kTick);
  // Two corners, the centre and a point near a corner must all keep the solid source colour after
  // scaling.
  for (auto [x, y] : {std::pair{0, 0}, {1279, 719}, {640, 360}, {1, 718}})
    EXPECT_EQ(PixelAt(frame, x, y), (std::array<uint8_t, 4>{10, 20, 30, 255}));

  // The next buffer of that size reuses the scaling state: its output comes from the same pool.
  ino_t firstMemory = MemoryIdentity(frame);
  // The first frame is released before the second forward, so its memory is free to be handed out
  // again for the second output.
  frame.reset();
  viewer.Barrier();
  auto second = Forward(writer, viewer, MakeBuffer(video::kPixelFormat32BGRA, 640, 360, media::Time::Make(43, 1000000000)));
  ASSERT_TRUE(second);
  EXPECT_EQ(MemoryIdentity(second), firstMemory);
}

// The limit is 8192 in each dimension. A width or height of 8193 is dropped with one log line, and
// 8192 passes, for both formats.
TEST_F(SinkForwarding, BuffersAboveTheCameraLimitAreDroppedOthersStillPass) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  viewer.StartSource();
  writer.StartSink();
  struct Case {
    video::FourCharCode format;
    int width, height;
    bool passes;
  } cases[] = {{video::kPixelFormat32BGRA, 8193, 8, false},
               {video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 8192, 8, true},
               {video::kPixelFormat420YpCbCr8BiPlanarVideoRange, 8, 8193, false},
               {video::kPixelFormat32BGRA, 8, 8192, true}};
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(video::FourCCToString(c.format) + " " + size);
    // The log and the viewer's queue are cleared per case, so the counts below see only this case.
    log_.Clear();
    viewer.Drain();
    // For example, "Dropping sink buffers of 8193x8: above 8192x8192".
    const std::string dropped = "Dropping sink buffers of " + size + ": above 8192x8192";
    Hand(writer, MakeBuffer(c.format, c.width, c.height, media::Time::Make(1, 30)));
    ASSERT_TRUE(WaitUntil([&] { return c.passes ? viewer.sourceQueue->Count() > 0 : log_.Count(dropped) > 0; }, 60.0))
        << (c.passes ? "the buffer never reached the viewer" : "the drop was never logged");
    viewer.Barrier();
    // After the barrier, counts must be exact: one frame and no drop line, or no frame and one
    // drop line.
    EXPECT_EQ(viewer.sourceQueue->Count(), c.passes ? 1 : 0);
    EXPECT_EQ(log_.Count("Dropping sink buffers"), c.passes ? 0 : 1);
  }
}

// The viewer writes 1920x1080 and reads the format descriptions before starting, so a 1280x720
// buffer is scaled up to 1920x1080.
TEST_F(SinkForwarding, TheTargetIsTheActiveCustomFormatOnceFormatsWereQueried) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  ASSERT_EQ(viewer.Write("resl", "1920x1080"), cam::kNoError);
  cam::PropertyValue formats;
  ASSERT_EQ(viewer.system->GetPropertyData(viewer.source, {cam::kPropertyFormatDescriptions}, &formats), cam::kNoError);
  viewer.StartSource();
  writer.StartSink();
  auto frame = Forward(writer, viewer, MakeBuffer(video::kPixelFormat32BGRA, 1280, 720, media::Time::Make(1, 30)));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->ImageBuffer()->Width(), 1920);
  EXPECT_EQ(frame->ImageBuffer()->Height(), 1080);
}

TEST_F(SinkForwarding, AnActiveFormatIndexOutOfRangeFallsBackToTheFirstEntry) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  viewer.StartSource();
  struct Case {
    int64_t index;
    int invalidIndexLines;
  } cases[] = {{5, 1}, {-1, 0}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    log_.Clear();
    cam::PropertyStates set{{cam::kStreamPropertyActiveFormatIndex, cam::PropertyState(c.index)}};
    std::string error;
    ASSERT_TRUE(streamSource().SetStreamProperties(set, &error));
    EXPECT_EQ(log_.Count("Invalid index"), c.invalidIndexLines);
    EXPECT_EQ(streamSource().activeFormatIndex(), c.index) << "the value stays stored";
    cam::PropertyStates read;
    streamSource().StreamProperties({cam::kStreamPropertyActiveFormatIndex}, &read, &error);
    EXPECT_EQ(*read[cam::kStreamPropertyActiveFormatIndex].AsInteger(), 0) << "reads always answer 0";
    EXPECT_EQ(viewer.Read("resl"), "1280x720");
    EXPECT_EQ(viewer.Read("sres"), "1280x720");

    // The queue is drained first, so the frame dequeued below is the one Step produced.
    viewer.Drain();
    Step(viewer);
    auto offline = viewer.sourceQueue->Dequeue();
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->ImageBuffer()->Width(), 1280);
  }
  // The last stored index is 1, yet the forwarded 320x180 buffer still targets 1280x720.
  writer.StartSink();
  auto frame = Forward(writer, viewer, MakeBuffer(video::kPixelFormat32BGRA, 320, 180, media::Time::Make(1, 30)));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->ImageBuffer()->Width(), 1280);
  EXPECT_EQ(frame->ImageBuffer()->Height(), 720);
}

// With no viewer started, each buffer is still taken, and the scheduled output callback reports
// sequence 0, then 1, with a nonzero time.
TEST_F(SinkForwarding, WithoutAViewerBuffersAreTakenDroppedAndReportedAsScheduledOutput) {
  Client& writer = NewClient();
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> outputs;
  writer.StartSink();
  // The callback appends under mu because the test thread reads outputs while waiting.
  ASSERT_EQ(writer.system->SetScheduledOutputProc(writer.sink, [&](cam::ObjectID, uint64_t sequence, uint64_t time) {
    std::lock_guard<std::mutex> lock(mu);
    outputs.emplace_back(sequence, time);
  }), cam::kNoError);
  for (int i = 0; i < 2; ++i) Hand(writer, MakeBuffer(video::kPixelFormat32BGRA, 1280, 720, media::Time::Make(i, 30)));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return outputs.size() == 2;
  }, 60.0));
  EXPECT_EQ(outputs[0].first, 0u);
  EXPECT_EQ(outputs[1].first, 1u);
  EXPECT_GT(outputs[1].second, 0u);
}

TEST_F(SinkForwarding, StartStopStartRunsOneConsumeChain) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  viewer.StartSource();
  writer.StartSink();
  writer.StopSink();
  writer.StartSink();
  writer.StopSink();
  writer.StartSink();
  // Each chain asks once per interval while the writer has nothing, and sleeps in between:
  // with one chain, each interval answers exactly one more request, and that chain sleeps
  // again. A second chain would answer a second one in the same interval, so that a later
  // step finds more answered than steps taken.
  auto answered = [&] { return writer.system->ConsumeRequestsAnswered(writer.sink); };
  ASSERT_TRUE(WaitUntil([&] { return clock_->Sleepers() >= 1; }, 60.0));
  // The baseline is taken only after the chain rests, so each Advance below must add exactly one
  // answered request.
  const uint64_t start = answered();
  const int steps = 10;
  for (int i = 1; i <= steps; ++i) {
    clock_->Advance(kTick);
    ASSERT_TRUE(WaitUntil([&] { return answered() >= start + i && clock_->Sleepers() >= 1; }, 60.0)) << "step " << i;
    // WaitUntil accepts "at least"; this exact check catches a second chain answering in the same
    // interval.
    ASSERT_EQ(answered(), start + i) << "step " << i << ": more than one chain asked";
  }
  // A single sleeper after ten steps confirms that only one chain is left waiting on the clock.
  EXPECT_EQ(clock_->Sleepers(), 1);

  // A buffer waiting when the one chain wakes is taken and forwarded at once; behind
  // other chains it would wait for further intervals.
  viewer.Drain();
  // The buffer is enqueued directly because the chain is already resting from the last step; the
  // next Advance alone must deliver it.
  ASSERT_EQ(writer.sinkQueue->Enqueue(MakeBuffer(video::kPixelFormat32BGRA, 1280, 720, media::Time::Make(9, 30))),
            media::kNoErr);
  clock_->Advance(kTick);
  // The earlier Drain keeps frames from before this point out of the count of one.
  EXPECT_TRUE(WaitUntil([&] { return viewer.sourceQueue->Count() == 1; }, 60.0));
}

}  // namespace
}  // namespace camera_test
