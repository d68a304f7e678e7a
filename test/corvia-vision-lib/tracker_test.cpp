// The stand-in's tracker: a luma template matcher within a search radius.
#include <gtest/gtest.h>

#include <cstring>

#include "vision.h"

namespace {

using namespace vision_test;

// A flat background with a textured 40 x 30 square whose top left corner is at (x, y).
Picture Scene(int x0, int y0, bool rgb, bool withSquare = true) {
  // Each row is 320 * 3 + 4 = 964 bytes, so the tracker has to step through rows by the format's
  // stride, not by the width times three.
  Picture picture(320, 240, rgb, 4);
  picture.Fill([&](int x, int y, uint8_t c[3]) {
    // Every channel inside the square depends on the pixel's offset (u, v) within it, while the
    // background is one flat colour everywhere else.
    if (withSquare && x >= x0 && x < x0 + 40 && y >= y0 && y < y0 + 30) {
      const int u = x - x0, v = y - y0;
      c[0] = static_cast<uint8_t>((u * 37 + v * 11) ^ (u * v));
      c[1] = static_cast<uint8_t>(u * 3 + 90);
      c[2] = static_cast<uint8_t>(v * 7);
    } else {
      c[0] = 30;
      c[1] = 60;
      c[2] = 40;
    }
  });
  return picture;
}

// okByte keeps the raw byte the tracker stored in result.ok, so a value other than 0 or 1 can be
// seen as it is.
struct Tracked {
  int32_t status;
  TrackResult result;
  uint8_t okByte;
};

Tracked Track(ITrackerPipeline& tracker, Picture& picture) {
  Tracked t{};
  // The 0x5a pattern fills the result first, so a field the tracker never writes shows up as that
  // pattern rather than as zero.
  std::memset(&t.result, 0x5a, sizeof t.result);
  const ImageFormat format = picture.format();
  t.status = tracker.track(&format, picture.data(), &t.result);
  // Copying the byte at offsetof(ok) reads whatever value was stored there, which the OkByteFault
  // test needs in order to see a 2.
  std::memcpy(&t.okByte, reinterpret_cast<const uint8_t*>(&t.result) + offsetof(TrackResult, ok), 1);
  return t;
}

TEST(StandInTracker, FindsATexturedSquareAtExactlyTheOffsetsItMovedBy) {
  Pipelines pipelines;
  for (bool rgb : {false, true}) {
    SCOPED_TRACE(rgb);
    auto tracker = pipelines.Tracker();
    Picture first = Scene(100, 80, rgb);
    const ImageFormat format = first.format();
    ASSERT_EQ(tracker->startTracking(&format, first.data(), 100, 80, 40, 30), 0) << tracker->getLastError();
    int x = 100, y = 80;
    // The moves add up: the square sits at (105,80), (105,73), (85,86), (116,117), (84,85), then
    // (84,85) again. No single step goes past 32 pixels on an axis.
    const int moves[][2] = {{5, 0}, {0, -7}, {-20, 13}, {31, 31}, {-32, -32}, {0, 0}};
    for (const auto& m : moves) {
      x += m[0];
      y += m[1];
      Picture next = Scene(x, y, rgb);
      const Tracked t = Track(*tracker, next);
      ASSERT_EQ(t.status, 0) << tracker->getLastError();
      EXPECT_EQ(t.result.x0, x);
      EXPECT_EQ(t.result.y0, y);
      EXPECT_EQ(t.result.w, 40);
      EXPECT_EQ(t.result.h, 30);
      EXPECT_EQ(t.okByte, 1);
      // The square is redrawn identically at each new offset, so the exact match scores 1.0.
      EXPECT_FLOAT_EQ(t.result.score, 1.0f);
    }
  }
}

TEST(StandInTracker, AVanishedTargetOrOneBeyondTheRadiusIsNotOk) {
  Pipelines pipelines;
  auto tracker = pipelines.Tracker();
  Picture first = Scene(100, 80, false);
  const ImageFormat format = first.format();
  ASSERT_EQ(tracker->startTracking(&format, first.data(), 100, 80, 40, 30), 0);
  Picture gone = Scene(0, 0, false, false);
  Tracked t = Track(*tracker, gone);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.okByte, 0);
  EXPECT_LT(t.result.score, 0.8f);
  EXPECT_GE(t.result.score, 0.0f);
  EXPECT_EQ(t.result.x0, 100);  // the last place it was found
  EXPECT_EQ(t.result.y0, 80);
  Picture far = Scene(100 + 80, 80, false);  // beyond the default radius of 32
  EXPECT_EQ(Track(*tracker, far).okByte, 0);
  // The miss on the vanished frame left the last position at (100,80), so the target is still 80
  // pixels away, which is now within reach.
  ASSERT_TRUE(tracker->SetPropertyNumber("searchRadius", 80));
  t = Track(*tracker, far);
  EXPECT_EQ(t.okByte, 1);
  EXPECT_EQ(t.result.x0, 180);
}

TEST(StandInTracker, Refusals) {
  Pipelines pipelines;
  auto tracker = pipelines.Tracker();
  Picture picture = Scene(10, 10, true);
  const ImageFormat format = picture.format();
  TrackResult result{};
  EXPECT_NE(tracker->track(&format, picture.data(), &result), 0);
  EXPECT_STREQ(tracker->getLastError(), "No target: call startTracking first");
  // 300 + 21 runs past 320, -1 starts outside, a width of 0 is empty, and 2147483647 + 2 overflows
  // an int. Each is refused with a message naming the rectangle and the frame.
  const struct {
    int x, y, w, h;
    const char* error;
  } rects[] = {
      {300, 10, 21, 10, "The rectangle 300,10,21,10 is empty or does not lie inside the 320x240 frame"},
      {-1, 10, 20, 10, "The rectangle -1,10,20,10 is empty or does not lie inside the 320x240 frame"},
      {10, 10, 0, 10, "The rectangle 10,10,0,10 is empty or does not lie inside the 320x240 frame"},
      {2147483647, 0, 2, 2, "The rectangle 2147483647,0,2,2 is empty or does not lie inside the 320x240 frame"},
  };
  for (const auto& r : rects) {
    EXPECT_NE(tracker->startTracking(&format, picture.data(), r.x, r.y, r.w, r.h), 0);
    EXPECT_STREQ(tracker->getLastError(), r.error);
  }
}

TEST(StandInTracker, OkByteFault) {
  Pipelines pipelines;
  // With this setting, the test expects 2 in the ok byte even though the target sits exactly where
  // tracking started.
  auto tracker = pipelines.Tracker("\"contractFaults\": {\"okByte\": 2}");
  Picture picture = Scene(10, 10, false);
  const ImageFormat format = picture.format();
  ASSERT_EQ(tracker->startTracking(&format, picture.data(), 10, 10, 40, 30), 0);
  EXPECT_EQ(Track(*tracker, picture).okByte, 2);
}

}  // namespace
