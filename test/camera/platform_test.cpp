// The camera platform stand-in's own behaviour: manual clock and timers, pixel buffer
// pools, still images, Base64, scaling, user defaults, bundles, and the camera service.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "camera_client.h"
#include "camera_extension.h"
#include "dispatch.h"
#include "foundation.h"
#include "imaging.h"
#include "platform_paths.h"
#include "pixel_buffer.h"
#include "raw_client.h"
#include "test_support.h"
#include "wire.h"

namespace camera_test {
namespace {

namespace dispatch = platform::dispatch;
namespace video = platform::video;
namespace imaging = platform::imaging;
namespace foundation = platform::foundation;
namespace cam = platform::camera;
namespace wire = platform::camera::wire;

// ---- dispatch ---------------------------------------------------------------------------------------

class ManualClockTest : public ::testing::Test {
 protected:
  // Install hands back the clock that each test advances by hand; TearDown pairs every Install
  // with an Uninstall, so no test starts on the manual time another one left behind.
  void SetUp() override { clock_ = dispatch::ManualClock::Install(); }
  void TearDown() override { dispatch::ManualClock::Uninstall(); }
  std::shared_ptr<dispatch::ManualClock> clock_;
  // The timers in these tests run their handlers on this serial queue.
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::CreateSerial("test");
};

TEST_F(ManualClockTest, AStrictTimerFiresOncePerIntervalAndStopsWhenCancelled) {
  std::atomic<int> fired{0};
  // A strict timer is created on the test queue; as the first test shows, it fires nothing until
  // Resume and a clock step have both come.
  auto timer = dispatch::TimerSource::Create(queue_, true);
  timer->SetEventHandler([&] { ++fired; });
  // The interval is a whole number of nanoseconds, 1e9 / 30 = 33,333,333. Thirty intervals come to
  // 999,999,990 ns, so all thirty deadlines after the start fall within the next second, and the
  // thirty-first, at 1,033,333,323 ns, does not.
  timer->SetTimer(clock_->Now(), dispatch::kNanosPerSecond / 30, 0);
  timer->Resume();
  // Advancing by zero still runs what is due now, and that is the deadline at the start itself.
  clock_->Advance(0);
  EXPECT_EQ(fired, 1) << "the first deadline is now";
  clock_->AdvanceSeconds(1.0);
  // One fire at the start plus the thirty deadlines inside the second make 31.
  EXPECT_EQ(fired, 31);
  // After Cancel, no deadline fires, however far the clock moves.
  timer->Cancel();
  clock_->AdvanceSeconds(1.0);
  EXPECT_EQ(fired, 31);
}

TEST_F(ManualClockTest, AResumedTimerKeepsFiringWhenReleasedWithoutCancel) {
  std::atomic<int> fired{0};
  std::weak_ptr<dispatch::TimerSource> weak;
  {
    // The only strong reference the test holds to the timer is local to this block.
    auto timer = dispatch::TimerSource::Create(queue_, true);
    timer->SetEventHandler([&] { ++fired; });
    // The first deadline is 10 ns from now and the interval is 100 ns, so advancing 1000 ns
    // reaches the deadlines at 10, 110, ..., 910: ten fires. The next one, at 1010, lies beyond.
    timer->SetTimer(clock_->Now() + 10, 100, 0);
    timer->Resume();
    weak = timer;
  }
  clock_->Advance(1000);
  EXPECT_EQ(fired, 10);
  // The weak pointer still locks after the test's own reference has gone, so a resumed timer is
  // kept alive by something other than the caller. It must be cancelled by hand, which the next
  // line does.
  ASSERT_TRUE(weak.lock());
  weak.lock()->Cancel();
}

// Each sleeper notes the clock's time when it wakes. The one due first wakes in the first
// step and is the sign that the step's wake-up has gone round; the other, woken early, would
// note the time of the first step.
TEST_F(ManualClockTest, SleepersWakeWhenTheClockReachesTheirTime) {
  // Sleepers measure their wake time against this start, because the manual clock need not start
  // at zero.
  const uint64_t start = clock_->Now();
  std::atomic<uint64_t> earlyWoke{0}, lateWoke{0};
  // SleepFor blocks on the installed manual clock, so each thread wakes only when the test
  // advances the clock far enough.
  std::thread early([&] {
    dispatch::SleepFor(0.25);
    earlyWoke = clock_->Now();
  });
  std::thread late([&] {
    dispatch::SleepFor(0.5);
    lateWoke = clock_->Now();
  });
  // Joined is declared after both threads, so its destructor runs before theirs. An ASSERT that
  // returns early still advances the clock past both deadlines and joins the threads; destroying a
  // joinable std::thread would call std::terminate.
  struct Joined {  // on every way out: both sleepers' time has come, and they have ended
    std::shared_ptr<dispatch::ManualClock> clock;
    std::thread* threads[2];
    ~Joined() {
      clock->AdvanceSeconds(1.0);
      for (std::thread* t : threads)
        if (t->joinable()) t->join();
    }
  } joined{clock_, {&early, &late}};
  // Advancing before both threads are asleep would let a sleeper start counting from the later
  // time. Waiting for two sleepers removes that race.
  ASSERT_TRUE(WaitUntil([&] { return clock_->Sleepers() == 2; }, 60.0));
  clock_->AdvanceSeconds(0.25);
  // The early sleeper has been joined, so the wake-up of this step has gone round. The late one
  // has had its chance to wake early, and the next checks show it did not.
  early.join();
  // A quarter of a second on the clock is kNanosPerSecond / 4 nanoseconds after the start.
  EXPECT_EQ(earlyWoke, start + dispatch::kNanosPerSecond / 4);
  EXPECT_EQ(lateWoke, 0u) << "woken before its time";
  // Only the late sleeper is still counted, so a sleeper that wakes leaves the clock's count.
  EXPECT_EQ(clock_->Sleepers(), 1);
  clock_->AdvanceSeconds(0.25);
  late.join();
  // The second quarter-second step brings the clock to half a second, which is the late sleeper's
  // deadline.
  EXPECT_EQ(lateWoke, start + dispatch::kNanosPerSecond / 2);
}

// ---- pixel buffers ----------------------------------------------------------------------------------

TEST(PixelBufferPool, RefusesBeyondTheThresholdAndReusesReleasedBuffers) {
  std::shared_ptr<video::PixelBufferPool> pool;
  // The pool makes 64x32 BGRA buffers. Only requests that carry the aux attribute {5} are held to
  // a threshold of five outstanding buffers.
  ASSERT_EQ(video::PixelBufferPool::Create({64, 32, video::kPixelFormat32BGRA}, &pool), video::kSuccess);
  std::vector<std::shared_ptr<video::PixelBuffer>> held(5);
  for (auto& b : held) ASSERT_EQ(pool->CreatePixelBufferWithAuxAttributes({5}, &b), video::kSuccess);
  std::shared_ptr<video::PixelBuffer> sixth;
  // Five buffers are outstanding, so a sixth with the attribute fails with the threshold error and
  // leaves its output null.
  EXPECT_EQ(pool->CreatePixelBufferWithAuxAttributes({5}, &sixth), video::kErrorWouldExceedAllocationThreshold);
  EXPECT_FALSE(sixth);
  // Plain CreatePixelBuffer ignores the threshold. The buffer it makes is released at once, so it
  // is not counted afterwards.
  EXPECT_EQ(pool->CreatePixelBuffer(&sixth), video::kSuccess) << "no threshold without the attribute";
  sixth.reset();
  // The memory token identifies the buffer's memory. After the release, the same token comes back
  // for the next buffer, which shows the pool hands out released memory again.
  uint64_t token = held[2]->Memory()->Token();
  held[2].reset();
  // Four remain: the five held buffers less the one just released. The sixth, already released, is
  // not counted.
  EXPECT_EQ(pool->OutstandingCount(), 4);
  ASSERT_EQ(pool->CreatePixelBufferWithAuxAttributes({5}, &held[2]), video::kSuccess);
  EXPECT_EQ(held[2]->Memory()->Token(), token) << "the released memory came back";
  // Buffers may outlive their pool: released afterwards, their memory simply goes.
  std::weak_ptr<video::SharedMemory> memory = held[0]->Memory();
  // The pool is released first and the buffers after it. The weak pointer then expiring shows the
  // buffers' memory is freed rather than kept for a pool that no longer exists.
  pool.reset();
  held.clear();
  EXPECT_TRUE(memory.expired());
}

TEST(PixelBufferLayout, PlanesOfBothFormats) {
  video::PixelBufferLayout bgra, yuv;
  // An odd width of 1281 checks that rows may be padded but never cut: the row is at least 1281 *
  // 4 = 5124 bytes. BGRA is a single-plane format, so its planeCount is 0 even though planes[0]
  // carries the row length.
  ASSERT_TRUE(video::PixelBufferLayout::ForFormat(1281, 720, video::kPixelFormat32BGRA, &bgra));
  EXPECT_EQ(bgra.planeCount, 0);
  EXPECT_GE(bgra.planes[0].bytesPerRow, 1281u * 4);
  ASSERT_TRUE(video::PixelBufferLayout::ForFormat(1281, 721, video::kPixelFormat420YpCbCr8BiPlanarVideoRange, &yuv));
  EXPECT_EQ(yuv.planeCount, 2);
  // The chroma plane of 4:2:0 has half the width and height, rounded up: (1281 + 1) / 2 = 641 and
  // (721 + 1) / 2 = 361.
  EXPECT_EQ(yuv.planes[1].width, 641);
  EXPECT_EQ(yuv.planes[1].height, 361);
  // The chroma plane starts after every row of the luma plane.
  EXPECT_GE(yuv.planes[1].offset, yuv.planes[0].bytesPerRow * 721);
  // dataSize is the exact minimum: the layout fits in it, but not in one byte less.
  EXPECT_TRUE(yuv.FitsIn(yuv.dataSize));
  EXPECT_FALSE(yuv.FitsIn(yuv.dataSize - 1));
  // A zero width is refused, and so is a format code the layout does not know.
  EXPECT_FALSE(video::PixelBufferLayout::ForFormat(0, 10, video::kPixelFormat32BGRA, &bgra));
  EXPECT_FALSE(video::PixelBufferLayout::ForFormat(10, 10, video::FourCC("RGBA"), &bgra));
}

TEST(PixelBuffer, TheBaseAddressIsGivenOnlyWhileLocked) {
  std::shared_ptr<video::PixelBuffer> buffer;
  ASSERT_EQ(video::PixelBuffer::Create(8, 8, video::kPixelFormat32BGRA, &buffer), video::kSuccess);
  // Before a lock the base address is null, so code that reads pixels has to lock first.
  EXPECT_EQ(buffer->BaseAddress(), nullptr);
  buffer->LockBaseAddress(video::kLockReadOnly);
  EXPECT_NE(buffer->BaseAddress(), nullptr);
  EXPECT_EQ(buffer->UnlockBaseAddress(video::kLockReadOnly), video::kSuccess);
  // Unlocks must pair with locks. A second unlock finds nothing locked and reports that.
  EXPECT_EQ(buffer->UnlockBaseAddress(video::kLockReadOnly), video::kErrorNotLocked);
}

TEST(SharedMemory, OnlySealedMemoryOfTheClaimedSizeIsAdopted) {
  auto memory = video::SharedMemory::Create(4096);
  ASSERT_TRUE(memory);
  // Each Adopt gets its own duplicate descriptor, so memory keeps its own handle open. A claimed
  // size equal to the real size is accepted.
  EXPECT_TRUE(video::SharedMemory::Adopt(dup(memory->Handle()), 4096));
  // The claim is 8192 bytes, but the memory holds only 4096, so adoption is refused.
  EXPECT_FALSE(video::SharedMemory::Adopt(dup(memory->Handle()), 8192)) << "smaller than claimed";
  // A memfd made without seals has the right size but can still be resized by whoever holds it, so
  // Adopt refuses it.
  int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(unsealed, 4096), 0);
  EXPECT_FALSE(video::SharedMemory::Adopt(unsealed, 4096)) << "could shrink under the reader";
}

// ---- still images -------------------------------------------------------------------------------------

TEST(StillImages, EveryFormatDecodesToItsPixels) {
  TempDir dir;
  struct Case {
    const char* extension;
    int tolerance;
  } cases[] = {{"png", 0}, {"jpg", 12}, {"tiff", 0}, {"gif", 4}, {"bmp", 0}};
  // The source: exact colours; ffmpeg writes it in each format.
  const std::string source = dir.path() + "/source.png";
  auto png = Png(SolidImage(16, 12, 0xFF, 0x00, 0x00, 255));
  // The source is written as PNG by the code under test. ffmpeg, which must be on the PATH, then
  // converts it into each format.
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    std::string path = dir.path() + "/red." + c.extension;
    std::string command = "ffmpeg -loglevel error -y -i " + source + " -frames:v 1 " + path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t declaredWidth = 0, declaredHeight = 0;
    // DeclaredImageSize reads the size from the header without decoding, and it agrees with the
    // real size for every format.
    EXPECT_TRUE(imaging::DeclaredImageSize(bytes.data(), bytes.size(), &declaredWidth, &declaredHeight));
    EXPECT_EQ(declaredWidth, 16u);
    EXPECT_EQ(declaredHeight, 12u);
    imaging::BitmapImage image;
    ASSERT_EQ(imaging::DecodeImage(bytes.data(), bytes.size(), 0, &image), imaging::DecodeResult::kOk);
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(image.height, 12);
    // The centre pixel (8, 6) of the 16x12 image starts at byte (6 * 16 + 8) * 4 = 416. The
    // decoded layout is RGBA, so p[0] is red.
    const uint8_t* p = &image.rgba[(6 * 16 + 8) * 4];
    EXPECT_NEAR(p[0], 0xFF, c.tolerance);
    EXPECT_NEAR(p[1], 0x00, c.tolerance);
    EXPECT_NEAR(p[2], 0x00, c.tolerance);
    EXPECT_EQ(p[3], 255);
  }
}

TEST(StillImages, NonImagesAndOversizedImagesAreRefused) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
  imaging::BitmapImage image;
  EXPECT_EQ(imaging::DecodeImage(reinterpret_cast<const uint8_t*>(svg.data()), svg.size(), 0, &image),
            imaging::DecodeResult::kNotAnImage);
  auto png = Png(SolidImage(8, 8, 1, 2, 3, 255));
  // Half a valid PNG is reported as not an image, not as a partial image.
  EXPECT_EQ(imaging::DecodeImage(png.data(), png.size() / 2, 0, &image), imaging::DecodeResult::kNotAnImage)
      << "a cut-off file";
  auto wide = Png(SolidImage(8193, 2, 1, 2, 3, 255));
  // The third argument is the largest side allowed. 8193 exceeds 8192 and is refused, while 0 sets
  // no limit and the same image decodes.
  EXPECT_EQ(imaging::DecodeImage(wide.data(), wide.size(), 8192, &image), imaging::DecodeResult::kTooLarge);
  EXPECT_EQ(imaging::DecodeImage(wide.data(), wide.size(), 0, &image), imaging::DecodeResult::kOk);
}

TEST(StillImages, APictureDeclaredAboveTheLimitIsRefusedBeforeDecodingWhateverItsArea) {
  struct Size {
    uint32_t width, height;
    imaging::DecodeResult result;
  } sizes[] = {{8193, 8193, imaging::DecodeResult::kTooLarge},
               {9000, 9000, imaging::DecodeResult::kTooLarge},
               {16000, 5000, imaging::DecodeResult::kTooLarge},
               {5000, 16000, imaging::DecodeResult::kTooLarge},
               {8193, 2, imaging::DecodeResult::kTooLarge},
               {640, 480, imaging::DecodeResult::kNotAnImage}};  // in bounds: a header alone is no image
  for (const char* format : {"png", "gif", "bmp", "jpg", "tiff"}) {
    for (const auto& s : sizes) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
      // DeclaringHeader builds only a header that declares the given size, with no pixel data
      // behind it.
      const auto bytes = DeclaringHeader(format, s.width, s.height);
      uint64_t width = 0, height = 0;
      ASSERT_TRUE(imaging::DeclaredImageSize(bytes.data(), bytes.size(), &width, &height));
      EXPECT_EQ(width, s.width);
      EXPECT_EQ(height, s.height);
      imaging::BitmapImage image;
      EXPECT_EQ(imaging::DecodeImage(bytes.data(), bytes.size(), 8192, &image), s.result);
      // No refusal leaves a half-filled image behind.
      EXPECT_TRUE(image.IsEmpty());
    }
  }
  // Headers cut short say nothing and are no images.
  for (size_t keep : {0, 9, 20}) {
    const auto bytes = DeclaringHeader("jpg", 9000, 9000);
    uint64_t width, height;
    EXPECT_FALSE(imaging::DeclaredImageSize(bytes.data(), keep, &width, &height)) << keep;
  }
}

TEST(StillImages, PngKeepsTranslucentPixels) {
  // Alpha 77 with unequal channels checks that the PNG round trip keeps straight, unpremultiplied
  // colour exactly.
  auto original = SolidImage(3, 2, 200, 100, 50, 77);
  auto png = Png(original);
  imaging::BitmapImage back;
  ASSERT_EQ(imaging::DecodeImage(png.data(), png.size(), 0, &back), imaging::DecodeResult::kOk);
  EXPECT_EQ(back.rgba, original.rgba);
}

TEST(Base64, SkipsCharactersOutsideTheAlphabet) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"TWFu", true, "Man"},        {"TWE=", true, "Ma"},       {"TQ==", true, "M"},
      {"T W\r\nE=\n", true, "Ma"},  {"TWE", true, "Ma"},        {"", true, ""},
      {"@@ --", true, ""},          {"T", false, ""},           {"TQ==TQ==", false, ""},
      {"TQ===", false, ""},         {"TWFu\nTWFu", true, "ManMan"},
      {"TWFuTW\nFuTWFu", true, "ManManMan"},  {"TWFuTQ==\r\n", true, "ManM"}, {"TWFuTQ==TWFu", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> out;
    EXPECT_EQ(imaging::Base64DecodeIgnoringUnknownCharacters(c.text, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
    }
  }
  // The values near 255 make the encoder use the last characters of the alphabet. Base64 is the
  // test's own encoder, so the decoder is checked against an independent encoding.
  const std::vector<uint8_t> all = {0, 1, 2, 250, 251, 252, 253, 254, 255, 7};
  std::vector<uint8_t> back;
  ASSERT_TRUE(imaging::Base64DecodeIgnoringUnknownCharacters(Base64(all), &back));
  EXPECT_EQ(back, all);
}

// ---- scaling --------------------------------------------------------------------------------------------

TEST(ScaleARGB8888, HalvingAveragesAndEnlargingKeepsEndsAndOrder) {
  // Alternating black and white columns average to grey at half width.
  std::vector<uint8_t> src(8 * 2 * 4), half(4 * 1 * 4);
  // Each image descriptor reads {data, rows, columns, bytes per row}: 8 columns over 2 rows of 32
  // bytes, down to 4 columns over 1 row of 16 bytes.
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 2; ++y) std::memset(&src[(y * 8 + x) * 4], x % 2 ? 255 : 0, 4);
  ASSERT_EQ(imaging::ScaleARGB8888({src.data(), 2, 8, 32}, {half.data(), 1, 4, 16}), imaging::kNoError);
  // Only the inner columns are checked. Under the tent filter, column 1 centres at source x = 2.5
  // and weighs columns 1 to 4 as 0.25, 0.75, 0.75 and 0.25, giving 127.5. Column 0 loses its taps
  // past the edge and comes to about 109.
  for (int x = 1; x < 3; ++x) EXPECT_NEAR(half[x * 4], 128, 2) << "inner column " << x;

  // A ramp stays a ramp when enlarged.
  std::vector<uint8_t> ramp(4 * 4), wide(16 * 4);
  // The ramp is 0, 80, 160, 240 in every channel, so checking byte 0 of each pixel is enough.
  for (int x = 0; x < 4; ++x) std::memset(&ramp[x * 4], x * 80, 4);
  ASSERT_EQ(imaging::ScaleARGB8888({ramp.data(), 1, 4, 16}, {wide.data(), 1, 16, 64}), imaging::kNoError);
  // Enlarging by four, the first output pixel centres at source x = -0.375. Its one tap in range
  // is pixel 0, so the ends copy the end values exactly.
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[15 * 4], 240);
  for (int x = 1; x < 16; ++x) EXPECT_GE(wide[x * 4], wide[(x - 1) * 4]);
  // A null source is reported as a null pointer.
  EXPECT_EQ(imaging::ScaleARGB8888({nullptr, 1, 4, 16}, {wide.data(), 1, 16, 64}), imaging::kNullPointer);
  // A row of 8 bytes is shorter than 4 pixels of 4 bytes, so the descriptor is invalid.
  EXPECT_EQ(imaging::ScaleARGB8888({ramp.data(), 1, 4, 8}, {wide.data(), 1, 16, 64}), imaging::kInvalidParameter);
}

// The tent filter computed plainly in floating point: the value every scaling path must
// come within rounding of.
std::vector<uint8_t> ReferenceScale(const std::vector<uint8_t>& src, size_t sw, size_t sh, size_t dw, size_t dh) {
  // The weights are computed per output index. scale is the source span of one output pixel. The
  // tent's half-width is at least one pixel and widens to scale when shrinking, so every source
  // pixel contributes.
  auto weights = [](size_t from, size_t to, size_t i, std::vector<std::pair<size_t, double>>* taps) {
    const double scale = static_cast<double>(from) / to, support = std::max(1.0, scale);
    // This maps the centre of output pixel i into source coordinates. For halving, i = 1 gives 1.5
    // * 2 - 0.5 = 2.5.
    const double center = (i + 0.5) * scale - 0.5;
    double total = 0;
    taps->clear();
    // Taps run over the integers strictly inside (center - support, center + support). Those
    // outside the source are dropped rather than clamped.
    for (long k = static_cast<long>(std::floor(center - support)) + 1; k < center + support; ++k) {
      double w = 1.0 - std::fabs(k - center) / support;
      if (k < 0 || k >= static_cast<long>(from) || w <= 0) continue;
      taps->emplace_back(static_cast<size_t>(k), w);
      total += w;
    }
    if (taps->empty()) {  // no source pixel under the tent: the nearest one
      taps->emplace_back(std::min(from - 1, static_cast<size_t>(std::max(0.0, std::round(center)))), 1.0);
      total = 1;
    }
    // Normalising by the kept weights means dropped edge taps do not darken the border: the
    // weights that remain always sum to one.
    for (auto& t : *taps) t.second /= total;
  };
  std::vector<uint8_t> out(dw * dh * 4);
  std::vector<std::pair<size_t, double>> tx, ty;
  for (size_t y = 0; y < dh; ++y) {
    weights(sh, dh, y, &ty);
    for (size_t x = 0; x < dw; ++x) {
      weights(sw, dw, x, &tx);
      // The filter is separable: each source pixel weighs the product of its row and column
      // weights. Each of the four channels is filtered on its own, and the sum is rounded and
      // clamped to a byte.
      for (int ch = 0; ch < 4; ++ch) {
        double v = 0;
        for (auto [sy, wy] : ty)
          for (auto [sx, wx] : tx) v += wy * wx * src[(sy * sw + sx) * 4 + ch];
        out[(y * dw + x) * 4 + ch] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

TEST(ScaleARGB8888, EveryPathMatchesTheTentFilterAndEachOther) {
  struct Case {
    size_t sw, sh, dw, dh;
  } cases[] = {{480, 270, 320, 180}, {160, 90, 320, 180}, {33, 7, 5, 3},  {1, 1, 3, 2},
               {5, 1, 1, 1},           {17, 9, 17, 4},         {9, 17, 4, 17}, {300, 2, 7, 40}};
  const imaging::VectorUnit units[] = {imaging::VectorUnit::kBest, imaging::VectorUnit::kAVX2,
                                       imaging::VectorUnit::kSSE2, imaging::VectorUnit::kNone};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    // Rows padded past their pixels, with noise the scaler must not read.
    const size_t srcStride = c.sw * 4 + 12, dstStride = c.dw * 4 + 8;
    std::vector<uint8_t> src(srcStride * c.sh), packed(c.sw * c.sh * 4);
    uint32_t seed = 12345;
    // The source padding is filled with noise as well. The reference gets only the packed pixels,
    // so a scaler that read the padding would stray from it.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    for (size_t y = 0; y < c.sh; ++y) std::memcpy(&packed[y * c.sw * 4], &src[y * srcStride], c.sw * 4);
    const auto expected = ReferenceScale(packed, c.sw, c.sh, c.dw, c.dh);
    std::vector<uint8_t> first;
    for (auto unit : units) {
      SCOPED_TRACE(static_cast<int>(unit));
      // The destination is prefilled with 0xEE so that any write into the row padding shows.
      std::vector<uint8_t> dst(dstStride * c.dh, 0xEE);
      ASSERT_EQ(imaging::ScaleARGB8888({src.data(), c.sh, c.sw, srcStride}, {dst.data(), c.dh, c.dw, dstStride}, unit),
                imaging::kNoError);
      int worst = 0;
      for (size_t y = 0; y < c.dh; ++y) {
        for (size_t i = 0; i < c.dw * 4; ++i)
          worst = std::max(worst, std::abs(dst[y * dstStride + i] - expected[y * c.dw * 4 + i]));
        for (size_t i = c.dw * 4; i < dstStride; ++i) ASSERT_EQ(dst[y * dstStride + i], 0xEE) << "row padding written";
      }
      // Every path may differ from the floating-point reference by up to 2 per byte, but all paths
      // must agree with one another exactly. first is the kBest result.
      EXPECT_LE(worst, 2);
      if (first.empty()) first = dst;
      EXPECT_EQ(dst, first) << "every path computes the same bytes";
    }
  }
}

// ---- foundation -------------------------------------------------------------------------------------------

TEST(UserDefaults, ValuesPersistInAFilePerDomainUnderThePlatformRoot) {
  ScopedPlatformDirs dirs;
  {
    // The first defaults object is destroyed at the end of this block, so the reads below come
    // from a fresh object over the same domain.
    foundation::UserDefaults defaults("com.example.test");
    defaults.SetData("image", {1, 2, 3});
    defaults.SetString("name", "value");
    defaults.RemoveObject("name");
  }
  foundation::UserDefaults again("com.example.test");
  // The file lies under the scoped root, in Users/.../Library/Preferences/<domain>.plist.
  EXPECT_EQ(again.Path().rfind(dirs.root() + "/Users/", 0), 0u) << again.Path();
  EXPECT_NE(again.Path().find("/Library/Preferences/com.example.test.plist"), std::string::npos);
  EXPECT_EQ(again.DataForKey("image"), (std::vector<uint8_t>{1, 2, 3}));
  // RemoveObject took the string away again.
  EXPECT_FALSE(again.StringForKey("name"));
  // A key set as data cannot be read as a string.
  EXPECT_FALSE(again.StringForKey("image")) << "data is not text";
  // Values are kept per domain, so another domain does not see this key.
  EXPECT_FALSE(foundation::UserDefaults("com.example.other").DataForKey("image"));
}

TEST(Bundle, ReadsItsInformationPropertyList) {
  TempDir dir;
  platform::MakeDirs(dir.path() + "/X.bundle/Contents");
  // A minimal Info.plist: three string keys and one integer.
  std::ofstream(dir.path() + "/X.bundle/Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.x</string>"
         "<key>CFBundleVersion</key><string>2.3.4.5</string>"
         "<key>CFBundleExecutable</key><string>x</string><key>Count</key><integer>3</integer></dict></plist>";
  auto bundle = foundation::Bundle::AtPath(dir.path() + "/X.bundle");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->BundleIdentifier(), "com.example.x");
  EXPECT_EQ(*bundle->ObjectForInfoDictionaryKey("CFBundleVersion").AsString(), "2.3.4.5");
  // Count holds an integer, so reading it as a string fails.
  EXPECT_FALSE(bundle->ObjectForInfoDictionaryKey("Count").AsString());
  // A missing key reads as none rather than as an empty value.
  EXPECT_TRUE(bundle->ObjectForInfoDictionaryKey("Missing").IsNone());
  // The executable path is Contents/MacOS/ joined with the CFBundleExecutable value.
  EXPECT_EQ(bundle->ExecutablePath(), dir.path() + "/X.bundle/Contents/MacOS/x");
  EXPECT_FALSE(foundation::Bundle::AtPath(dir.path() + "/missing"));
  // A plain test binary has no bundle around it, so the main bundle's identifier is empty.
  EXPECT_EQ(foundation::Bundle::Main().BundleIdentifier(), "") << "a test program is not in a bundle";
}

TEST(Uuid, RandomVersionFourInCanonicalForm) {
  auto a = foundation::Uuid::Random(), b = foundation::Uuid::Random();
  EXPECT_FALSE(a == b);
  std::string text = a.ToString();
  ASSERT_EQ(text.size(), 36u);
  // In the canonical 8-4-4-4-12 form, index 14 is the first digit of the third group. That digit
  // is the version, and here it must be 4.
  EXPECT_EQ(text[14], '4');
  // Parsing the text gives back the same value.
  EXPECT_TRUE(foundation::Uuid::Parse(text) && *foundation::Uuid::Parse(text) == a);
  EXPECT_FALSE(foundation::Uuid::Parse("not-a-uuid"));
}

// ---- the camera service ------------------------------------------------------------------------------------

// A provider with one device and one stream (a source stream unless asked) holding one
// settable text, whose reads the test may hold on the provider's queue.
struct TinyCamera : cam::ProviderSource, cam::DeviceSource, cam::StreamSource {
  // The members are initialised in declaration order: provider, then device, then stream. The
  // constructor body then links the stream into the device and the device into the provider.
  std::shared_ptr<cam::ExtensionProvider> provider = cam::ExtensionProvider::Create(this, nullptr);
  std::shared_ptr<cam::ExtensionDevice> device =
      cam::ExtensionDevice::Create("Tiny", foundation::Uuid::Random(), "", this);
  std::shared_ptr<cam::ExtensionStream> stream;
  // mu guards text, readsHeld and readsWaiting. StreamProperties and SetStreamProperties run under
  // it.
  std::mutex mu;
  std::string text = "hello";
  std::atomic<int> starts{0}, stops{0};
  std::condition_variable readsLetGo;
  bool readsHeld = false;  // under mu
  int readsWaiting = 0;    // under mu

  // A source stream is made unless asked otherwise. The sink tests pass kSink.
  explicit TinyCamera(cam::StreamDirection direction = cam::StreamDirection::kSource)
      : stream(cam::ExtensionStream::Create("tiny.video", foundation::Uuid::Random(), direction,
                                            cam::StreamClockType::kHostTime, this)) {
    device->AddStream(stream, nullptr);
    provider->AddDevice(device, nullptr);
  }
  ~TinyCamera() override {
    // Held reads are let go before the service stops. A read blocked in StreamProperties would
    // otherwise never return.
    LetReadsGo();
    cam::ExtensionProvider::StopService(provider);
  }
  void HoldReads() {
    std::lock_guard<std::mutex> lock(mu);
    readsHeld = true;
  }
  void LetReadsGo() {
    {
      std::lock_guard<std::mutex> lock(mu);
      readsHeld = false;
    }
    readsLetGo.notify_all();
  }
  int ReadsWaiting() {
    std::lock_guard<std::mutex> lock(mu);
    return readsWaiting;
  }
  bool ConnectClient(const cam::ClientRef&, std::string*) override { return true; }
  void DisconnectClient(const cam::ClientRef&) override {}
  // The stream offers one custom property, 'text'.
  cam::PropertySet AvailableProperties() override { return {cam::CustomPropertyName(cam::FourCC("text"))}; }
  bool ProviderProperties(const cam::PropertySet&, cam::PropertyStates*, std::string*) override { return true; }
  bool SetProviderProperties(const cam::PropertyStates&, std::string*) override { return true; }
  bool DeviceProperties(const cam::PropertySet&, cam::PropertyStates*, std::string*) override { return true; }
  bool SetDeviceProperties(const cam::PropertyStates&, std::string*) override { return true; }
  std::vector<cam::StreamFormat> Formats() override { return {}; }
  // readsWaiting counts the reads blocked here, so a test can tell the provider's queue is stuck
  // in this call before it sends more.
  bool StreamProperties(const cam::PropertySet& set, cam::PropertyStates* out, std::string*) override {
    std::unique_lock<std::mutex> lock(mu);
    ++readsWaiting;
    readsLetGo.wait(lock, [&] { return !readsHeld; });
    --readsWaiting;
    // Every name asked for is answered with the one text.
    for (auto& name : set) (*out)[name] = cam::PropertyState(text);
    return true;
  }
  bool SetStreamProperties(const cam::PropertyStates& states, std::string*) override {
    std::lock_guard<std::mutex> lock(mu);
    // Only string values change the text. All the given states are still reported as changed.
    for (auto& [name, state] : states)
      if (state.AsString()) text = *state.AsString();
    stream->NotifyPropertiesChanged(states);
    return true;
  }
  bool AuthorizedToStartStream(const cam::ClientRef&) override { return true; }
  // Start and stop always succeed and only count their calls.
  bool StartStream(std::string*) override { return ++starts, true; }
  bool StopStream(std::string*) override { return ++stops, true; }
};

TEST(CameraService, ClientsReadWriteAndHearPropertiesAcrossTheSocket) {
  ScopedPlatformDirs dirs;
  TinyCamera tiny;
  std::string error;
  ASSERT_TRUE(cam::ExtensionProvider::StartService(tiny.provider, &error)) << error;
  // The service's socket directory under the runtime root is open to its owner only.
  struct stat st {};
  ASSERT_EQ(stat((dirs.runtime() + "/camera").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  cam::CameraSystem client;
  // The provider's device is discovered as an external device of unknown type, and no built-in
  // camera is.
  auto devices = client.DiscoverCaptureDevices({cam::CaptureDeviceType::kExternalUnknown});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].localizedName, "Tiny");
  EXPECT_TRUE(client.DiscoverCaptureDevices({cam::CaptureDeviceType::kBuiltInWideAngleCamera}).empty());
  cam::PropertyValue value;
  // Object ids come from the property tree: the system object lists the devices, and each device
  // lists its streams.
  ASSERT_EQ(client.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value), cam::kNoError);
  cam::ObjectID device = value.AsObjectList()->front();
  ASSERT_EQ(client.GetPropertyData(device, {cam::kPropertyStreams}, &value), cam::kNoError);
  cam::ObjectID stream = value.AsObjectList()->front();

  const cam::PropertyAddress text{cam::FourCC("text")};
  std::atomic<int> heard{0};
  ASSERT_EQ(client.AddPropertyListener(stream, text, [&](cam::ObjectID, const auto&) { ++heard; }, nullptr),
            cam::kNoError);
  EXPECT_TRUE(client.HasProperty(stream, text));
  EXPECT_FALSE(client.HasProperty(stream, {cam::FourCC("none")}));
  EXPECT_EQ(client.GetPropertyData(stream, {cam::FourCC("none")}, &value), cam::kErrUnknownProperty);
  ASSERT_EQ(client.GetPropertyData(stream, text, &value), cam::kNoError);
  EXPECT_EQ(*value.AsString(), "hello");
  // A 200,000-character value is larger than one packet and must still arrive whole.
  ASSERT_EQ(client.SetPropertyData(stream, text, std::string(200000, 'z')), cam::kNoError) << "a large text";
  ASSERT_EQ(client.GetPropertyData(stream, text, &value), cam::kNoError);
  EXPECT_EQ(value.AsString()->size(), 200000u);
  // The single change notice comes from the set above. WaitUntil waits for exactly one.
  EXPECT_TRUE(WaitUntil([&] { return heard == 1; }, 60.0));
  EXPECT_EQ(client.GetPropertyData(999, text, &value), cam::kErrBadObject);
  // A device id that does not exist makes StartStream fail as a bad object, before the stream id
  // matters.
  EXPECT_EQ(client.StartStream(device + 1000, stream), cam::kErrBadObject);
}

// A camera service of the test's own making that speaks the wire protocol by hand: it
// publishes one device (remote id 7) with one stream (remote id 8), then sends whatever
// the test gives it.
class RawService {
 public:
  RawService() {
    path_ = cam::CameraServiceDirectory(true) + "/raw.sock";
    // SOCK_SEQPACKET keeps message boundaries and order, which the wire messages rely on.
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_, 4) == 0;
    server_ = std::thread([this] {
      // The thread accepts a single client and answers its first message with a welcome. That
      // payload lists one device, id 7, named "Raw" with the text "raw-device", holding one
      // stream, id 8, named "raw.video".
      peer_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      wire::Message hello;
      if (peer_ < 0 || wire::Receive(peer_, &hello) != 1) return;
      wire::Writer w;
      w.U64(1);
      w.U32(7);
      w.Str("Raw");
      w.Str("raw-device");
      w.U64(1);
      w.U32(8);
      w.Str("raw.video");
      w.U32(0);
      wire::Send(peer_, wire::kWelcome, 0, w.bytes);
    });
  }
  ~RawService() {
    if (server_.joinable()) server_.join();
    Close();
    close(listen_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Once the client is welcomed.
  void Send(uint32_t type, const std::vector<uint8_t>& payload) {
    // Joining the server thread first makes sure peer_ is set and the welcome sent before anything
    // else goes out on it.
    if (server_.joinable()) server_.join();
    wire::Send(peer_, type, 0, payload);
  }
  void Close() {
    if (server_.joinable()) server_.join();
    // Closing the peer is how the test makes the service end for the client.
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

 private:
  std::string path_;
  int listen_ = -1;
  int peer_ = -1;
  bool bound_ = false;
  std::thread server_;
};

// A service's change notices reach the listeners of the property they name, whatever
// garbage the service sends around them; a device's listeners of 'livn' hear it go away.
TEST(CameraService, NoticesReachTheirListenersThroughGarbageAndTheDeviceIsHeardGoingAway) {
  ScopedPlatformDirs dirs;
  RawService raw;
  ASSERT_TRUE(raw.bound());
  cam::CameraSystem client;
  // The client finds the raw service in the same directory and sees its one device.
  ASSERT_EQ(client.DiscoverCaptureDevices({cam::CaptureDeviceType::kExternal}).size(), 1u);
  cam::PropertyValue value;
  ASSERT_EQ(client.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value), cam::kNoError);
  const cam::ObjectID device = value.AsObjectList()->front();
  ASSERT_EQ(client.GetPropertyData(device, {cam::kPropertyStreams}, &value), cam::kNoError);
  const cam::ObjectID stream = value.AsObjectList()->front();

  std::mutex mu;
  std::vector<std::pair<cam::ObjectID, std::vector<cam::PropertyAddress>>> heard;
  auto listener = [&](cam::ObjectID object, const std::vector<cam::PropertyAddress>& addresses) {
    std::lock_guard<std::mutex> lock(mu);
    heard.emplace_back(object, addresses);
  };
  const cam::PropertyAddress text{cam::FourCC("text")};
  ASSERT_EQ(client.AddPropertyListener(stream, text, listener, nullptr), cam::kNoError);
  // A second listener on the device's 'livn' property hears the device go away.
  ASSERT_EQ(client.AddPropertyListener(device, {cam::kPropertyDeviceIsAlive}, listener, nullptr), cam::kNoError);
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return heard.size();
  };

  // A notice payload holds the object id, the address count, and then each address as selector,
  // scope and element.
  auto notice = [](uint32_t object, uint64_t count, const std::vector<cam::Selector>& selectors) {
    wire::Writer w;
    w.U32(object);
    w.U64(count);
    for (cam::Selector selector : selectors) {
      w.U32(selector);
      w.U32(cam::kScopeGlobal);
      w.U32(cam::kElementMain);
    }
    return w.bytes;
  };
  std::vector<uint8_t> random(100);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 73 + 5);
  // Each of these payloads is malformed, names an unknown object or reaches no listener. None may
  // reach a listener.
  const std::vector<std::vector<uint8_t>> garbage = {
      {},                                                  // nothing at all
      notice(8, 1, {}),                                    // an address short
      notice(8, uint64_t{1} << 40, {text.selector}),       // a count beyond its bytes
      notice(8, 2, {text.selector}),                       // one of two addresses
      notice(99, 1, {text.selector}),                      // an object it never published
      notice(7, 1, {text.selector}),                       // another object's property
      notice(8, 1, {cam::FourCC("othr")}),                 // another property
      random,
  };
  for (const auto& payload : garbage) raw.Send(wire::kPropertiesChanged, payload);
  // A message of an unknown type is sent among them; it must not stop what follows from being
  // delivered.
  raw.Send(77, random);  // a message of no known kind
  // Messages arrive in order, so once this good notice is heard, every payload before it has been
  // handled. It names 'othr' and 'text', and the listener on 'text' receives both addresses.
  raw.Send(wire::kPropertiesChanged, notice(8, 2, {cam::FourCC("othr"), text.selector}));
  ASSERT_TRUE(WaitUntil([&] { return count() >= 1; }, 60.0));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(heard.size(), 1u) << "the garbage before it was heard by no one";
    EXPECT_EQ(heard[0].first, stream);
    EXPECT_EQ(heard[0].second.size(), 2u);
  }
  // Closing the connection must notify the device's 'livn' listener and make the device unknown to
  // the client.
  raw.Close();
  ASSERT_TRUE(WaitUntil([&] { return count() >= 2; }, 60.0));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(heard[1].first, device);
  EXPECT_EQ(heard[1].second.front().selector, cam::kPropertyDeviceIsAlive);
  EXPECT_EQ(client.GetPropertyData(device, {cam::kPropertyDeviceIsAlive}, &value), cam::kErrBadObject);
}

TEST(CameraService, AClientThatGoesAwayHasItsStreamsStopped) {
  ScopedPlatformDirs dirs;
  TinyCamera tiny;
  std::string error;
  ASSERT_TRUE(cam::ExtensionProvider::StartService(tiny.provider, &error)) << error;
  {
    // The client leaves this block still streaming, without calling StopStream.
    cam::CameraSystem client;
    cam::PropertyValue value;
    client.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value);
    cam::ObjectID device = value.AsObjectList()->front();
    client.GetPropertyData(device, {cam::kPropertyStreams}, &value);
    ASSERT_EQ(client.StartStream(device, value.AsObjectList()->front()), cam::kNoError);
    EXPECT_EQ(tiny.stream->StreamingClients().size(), 1u);
  }
  // The service notices the connection ending and stops the stream for it once.
  EXPECT_TRUE(WaitUntil([&] { return tiny.stops == 1; }, 60.0));
  EXPECT_TRUE(tiny.stream->StreamingClients().empty());
}

// A consume request that finds the writer's sink queue empty waits in the writer's process
// (for as long as the setting says) and is answered as soon as the writer enqueues a
// buffer, with none when the wait is over, and with none at once when the writer stops.
TEST(CameraService, AConsumeRequestOnAnEmptySinkWaitsForTheWritersNextBuffer) {
  namespace media = platform::media;
  ScopedPlatformDirs dirs;
  LogCapture log;
  TinyCamera tiny(cam::StreamDirection::kSink);
  std::string error;
  ASSERT_TRUE(cam::ExtensionProvider::StartService(tiny.provider, &error)) << error;
  enum Action { kEnqueue, kNothing, kStop };
  struct Case {
    const char* name;
    const char* waitMs;
    Action action;
  } cases[] = {{"a buffer comes", "4000", kEnqueue}, {"nothing comes", "300", kNothing}, {"the writer stops", "4000", kStop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wait setting is read when the CameraSystem is built, so it is set just before and taken
    // away just after.
    setenv("PELLIX_CAMERA_SINK_CONSUME_WAIT_MS", c.waitMs, 1);
    cam::CameraSystem writer;
    unsetenv("PELLIX_CAMERA_SINK_CONSUME_WAIT_MS");
    cam::PropertyValue value;
    ASSERT_EQ(writer.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value), cam::kNoError);
    const cam::ObjectID device = value.AsObjectList()->front();
    ASSERT_EQ(writer.GetPropertyData(device, {cam::kPropertyStreams}, &value), cam::kNoError);
    const cam::ObjectID sink = value.AsObjectList()->front();
    std::shared_ptr<media::SimpleQueue> queue;
    ASSERT_EQ(writer.CopyStreamBufferQueue(sink, nullptr, &queue), cam::kNoError);
    ASSERT_EQ(writer.StartStream(device, sink), cam::kNoError);
    // Each round builds a new writer, and the newest streaming client is the last one listed.
    const cam::ClientRef client = tiny.stream->StreamingClients().back();  // the newest

    struct Answer {
      std::mutex mu;
      bool done = false;
      media::SampleBufferRef buffer;
      bool more = false;
      cam::Status status = cam::kNoError;
      std::chrono::steady_clock::time_point at;
    };
    // The answer lives in a shared pointer that the callback copies, so a late callback still has
    // somewhere to write after the round's locals are gone.
    auto answer = std::make_shared<Answer>();
    const auto asked = std::chrono::steady_clock::now();
    tiny.stream->ConsumeSampleBufferFromClient(
        client, [answer](media::SampleBufferRef buffer, uint64_t, uint32_t, bool more, cam::Status status) {
          std::lock_guard<std::mutex> lock(answer->mu);
          answer->buffer = std::move(buffer);
          answer->more = more;
          answer->status = status;
          answer->at = std::chrono::steady_clock::now();
          answer->done = true;
        });
    // The request has reached the writer and waits there: what comes next is what it waits
    // for, not what it finds on arrival. (A wait of 300 ms may be over before it is seen.)
    if (c.action != kNothing) {
      // For the 300 ms case the wait may already be over before it is seen, so only the other
      // cases wait for the request to arrive first.
      ASSERT_TRUE(WaitUntil([&] { return writer.ConsumeRequestsWaiting(sink) == 1; }, 60.0));
    }
    if (c.action == kEnqueue) {
      std::shared_ptr<video::PixelBuffer> pixels;
      ASSERT_EQ(video::PixelBuffer::Create(64, 48, video::kPixelFormat32BGRA, &pixels), video::kSuccess);
      media::FormatDescriptionRef format;
      ASSERT_EQ(media::VideoFormatDescription::CreateForImageBuffer(*pixels, &format), media::kNoErr);
      media::SampleBufferRef buffer;
      ASSERT_EQ(media::SampleBuffer::CreateForImageBuffer(pixels, true, format, {}, &buffer), media::kNoErr);
      // Enqueueing answers the waiting request without blocking the writer's thread.
      ASSERT_EQ(queue->Enqueue(buffer), media::kNoErr) << "the writer's thread is not held up";
    } else if (c.action == kStop) {
      ASSERT_EQ(writer.StopStream(device, sink), cam::kNoError);
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(answer->mu);
      return answer->done;
    }, 60.0));
    std::lock_guard<std::mutex> lock(answer->mu);
    EXPECT_EQ(answer->status, cam::kNoError) << "answered by the writer, not ended as a silent one";
    const double waited = std::chrono::duration<double>(answer->at - asked).count();
    switch (c.action) {
      case kEnqueue:
        ASSERT_TRUE(answer->buffer) << "the buffer enqueued while the request waited (a wait run out answers none)";
        EXPECT_EQ(answer->buffer->ImageBuffer()->Width(), 64);
        // more is true while the writer streams, so the caller asks again.
        EXPECT_TRUE(answer->more) << "the writer streams: its next request waits in turn";
        break;
      case kNothing:
        EXPECT_FALSE(answer->buffer);
        EXPECT_FALSE(answer->more);
        EXPECT_GE(waited, 0.3) << "answered only when the wait was over";
        break;
      case kStop:
        EXPECT_FALSE(answer->buffer);
        EXPECT_FALSE(answer->more);
        EXPECT_LT(waited, 4.0) << "answered at the stop, before the wait was over";
        break;
    }
  }
  // Every request in the three rounds got an answer from the writer.
  EXPECT_EQ(log.Count("did not answer"), 0);
}

// A client that outlives its camera service again and again: each service ends with
// buffers left in the client's sink queue (which the client still holds); once the
// client has noticed, nothing of that connection stays in its process, and the buffers
// it left there are given back.
TEST(CameraService, AServiceThatEndsLeavesNothingBehindInItsClients) {
  namespace media = platform::media;
  ScopedPlatformDirs dirs;
  cam::CameraSystem client;
  // Counting /proc/self/fd also counts ".", ".." and the directory's own descriptor. It does so
  // the same way on every call, so counts taken this way can be compared.
  auto descriptors = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  };
  const int before = descriptors();
  // left collects the pixel buffers of every round, so each round checks again that the earlier
  // rounds' buffers are gone.
  std::vector<std::weak_ptr<video::PixelBuffer>> left;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<media::SimpleQueue> queue;
    {
      TinyCamera tiny(cam::StreamDirection::kSink);
      std::string error;
      ASSERT_TRUE(cam::ExtensionProvider::StartService(tiny.provider, &error)) << error;
      cam::PropertyValue value;
      ASSERT_EQ(client.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value), cam::kNoError);
      ASSERT_EQ(value.AsObjectList()->size(), 1u);
      const cam::ObjectID device = value.AsObjectList()->front();
      ASSERT_EQ(client.GetPropertyData(device, {cam::kPropertyStreams}, &value), cam::kNoError);
      const cam::ObjectID sink = value.AsObjectList()->front();
      ASSERT_EQ(client.CopyStreamBufferQueue(sink, nullptr, &queue), cam::kNoError);
      ASSERT_EQ(client.StartStream(device, sink), cam::kNoError);
      for (int i = 0; i < 2; ++i) {
        std::shared_ptr<video::PixelBuffer> pixels;
        ASSERT_EQ(video::PixelBuffer::Create(64, 48, video::kPixelFormat32BGRA, &pixels), video::kSuccess);
        media::FormatDescriptionRef format;
        ASSERT_EQ(media::VideoFormatDescription::CreateForImageBuffer(*pixels, &format), media::kNoErr);
        media::SampleBufferRef buffer;
        ASSERT_EQ(media::SampleBuffer::CreateForImageBuffer(pixels, true, format, {}, &buffer), media::kNoErr);
        ASSERT_EQ(queue->Enqueue(buffer), media::kNoErr);
        // Only weak references stay with the test; the queue holds the buffers themselves.
        left.push_back(pixels);
      }
    }  // the service ends
    // The client shows it has noticed the end when its device list is empty.
    ASSERT_TRUE(WaitUntil([&] {
      cam::PropertyValue value;
      return client.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value) == cam::kNoError &&
             value.AsObjectList()->empty();
    }, 60.0)) << "the client never noticed the end";
    // The reader of the connection ends just after it has given everything up.
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& weak : left)
        if (!weak.expired()) return false;
      return true;
    }, 60.0)) << "buffers left in the queue of a camera that ended are still held";
    // The client still holds the queue, but the buffers left in it have been taken out.
    EXPECT_EQ(queue->Count(), 0);
    queue.reset();
    // Its socket and wake descriptor close with the connection, as the service's do.
    EXPECT_TRUE(WaitUntil([&] { return descriptors() == before; }, 30.0))
        << descriptors() << " descriptors open, " << before << " before the first service";
  }
}

// A payload too large for a packet travels in memory of its own, written before the
// message goes out; a receiver may leave it unread (the message holds the memory) and read
// its first bytes, or all of it, later, on another thread.
TEST(WireMessages, LargePayloadsArePreparedAheadAndMayBeReadLater) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<uint8_t> large(300000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31 + 7);
  const std::vector<uint8_t> small = {1, 2, 3, 4, 5};
  struct Case {
    const char* what;
    const std::vector<uint8_t>* payload;
    bool defer;
    bool deferred;
  } cases[] = {{"large, left unread", &large, true, true},
               {"large, read at once", &large, false, false},
               {"small, in the packet", &small, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wire::OutgoingMessage out;
    // Prepare writes the payload ahead of Send. The id 42 comes back on the received message.
    ASSERT_TRUE(out.Prepare(wire::kRequest, 42, *c.payload));
    ASSERT_TRUE(out.Send(pair[0]));
    wire::Message received;
    // Only a large payload with defer asked is left unread. The small one always travels in the
    // packet itself.
    ASSERT_EQ(wire::Receive(pair[1], &received, c.defer), 1);
    EXPECT_EQ(received.id, 42u);
    EXPECT_EQ(received.PayloadDeferred(), c.deferred);
    EXPECT_TRUE(received.fds.empty()) << "the payload's memory is not one of the message's descriptors";
    // The first three bytes can be read whether or not the payload was loaded.
    EXPECT_EQ(received.PayloadPrefix(3), std::vector<uint8_t>(c.payload->begin(), c.payload->begin() + 3));
    wire::Message moved = std::move(received);
    // Moving the message moves the unread memory with it, and the moved-from message no longer has
    // any.
    EXPECT_FALSE(received.PayloadDeferred()) << "the memory moved with the message";
    EXPECT_TRUE(moved.LoadPayload());
    EXPECT_FALSE(moved.PayloadDeferred());
    EXPECT_EQ(moved.payload, *c.payload);
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(MappingCache, KeepsTheMostRecentMappingsWithinItsCountAndBytes) {
  wire::MappingCache cache;
  std::vector<std::shared_ptr<video::SharedMemory>> sources;
  for (uint64_t token = 1; token <= 30; ++token) {
    sources.push_back(video::SharedMemory::Create(4096));
    // Thirty 4096-byte mappings are added, each with its own duplicate descriptor. Only
    // kMaxEntries stay.
    ASSERT_TRUE(cache.Map(token, dup(sources.back()->Handle()), 4096));
  }
  EXPECT_EQ(cache.Count(), wire::MappingCache::kMaxEntries);
  // A -1 descriptor works as a lookup by token. The newest token still returns its mapping.
  auto again = cache.Map(30, -1, 4096);
  ASSERT_TRUE(again) << "the newest is still there";

  // Large buffers: only as many as fit in the byte budget are kept (the memory is sparse).
  const uint64_t large = wire::MappingCache::kMaxBytes / 3 + 4096;
  for (uint64_t token = 100; token < 104; ++token) {
    auto memory = video::SharedMemory::Create(large);
    ASSERT_TRUE(memory);
    ASSERT_TRUE(cache.Map(token, dup(memory->Handle()), large));
    EXPECT_LE(cache.Bytes(), wire::MappingCache::kMaxBytes);
  }
  EXPECT_EQ(cache.Count(), 2u);
  auto huge = video::SharedMemory::Create(wire::MappingCache::kMaxBytes + 4096);
  ASSERT_TRUE(huge);
  // A buffer above the whole budget is still mapped and returned, but it is not kept.
  EXPECT_TRUE(cache.Map(200, dup(huge->Handle()), huge->Size())) << "mapped, though too large to keep";
  EXPECT_LE(cache.Bytes(), wire::MappingCache::kMaxBytes);
}

TEST(CameraService, ALeftoverSocketIsReplacedAndALiveOneRefused) {
  ScopedPlatformDirs dirs;
  TinyCamera first, second;
  // A socket left behind by a process that ended without cleaning up.
  std::string path = cam::CameraServiceDirectory(true) + "/" + platform::foundation::ExecutablePath().substr(
                         platform::foundation::ExecutablePath().find_last_of('/') + 1) + "-" + std::to_string(getpid()) + ".sock";
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket is bound and then closed, so its path is left with nothing listening on it.
  close(fd);

  std::string error;
  // The leftover file is replaced. The second start in the same process finds a live socket at
  // that path and is refused.
  EXPECT_TRUE(cam::ExtensionProvider::StartService(first.provider, &error)) << error;
  EXPECT_FALSE(cam::ExtensionProvider::StartService(second.provider, &error));
  EXPECT_NE(error.find("already running"), std::string::npos) << error;
}

// The answer to a raw client's request, as status and value.
struct Answer {
  cam::Status status = cam::kErrUnspecified;
  cam::PropertyValue value;
};
Answer AnswerOf(const wire::Message& m) {
  Answer a;
  wire::Reader r(m.payload);
  // A reply begins with a status and then carries a value. A value that cannot be read turns the
  // answer into kErrUnspecified.
  a.status = static_cast<cam::Status>(r.U32());
  if (!wire::GetValue(r, &a.value)) a.status = cam::kErrUnspecified;
  return a;
}

// Requests whose payload is too large for a packet are read by the provider's queue, not by
// the service's I/O thread. While four of a client's wait there, the service reads nothing
// more from that client (a fifth payload is not read on the I/O thread, where it would hold
// up every client's liveness answers); it answers the others meanwhile, and once the queue
// moves on, every request is answered.
TEST(CameraService, AClientWithFourLargeRequestsWaitingIsReadNoFurtherUntilOneIsTaken) {
  ScopedPlatformDirs dirs;
  TinyCamera tiny;
  std::string error;
  ASSERT_TRUE(cam::ExtensionProvider::StartService(tiny.provider, &error)) << error;
  RawClient sender, probe;
  ASSERT_TRUE(sender.Join());
  ASSERT_TRUE(probe.Join());
  const uint32_t text = cam::FourCC("text");

  // The first Get blocks the provider's queue inside StreamProperties. Everything sent after it
  // has to wait behind it.
  tiny.HoldReads();
  std::vector<uint64_t> asked{sender.Ask(wire::kOpGet, sender.source(), text)};
  ASSERT_TRUE(WaitUntil([&] { return tiny.ReadsWaiting() == 1; }, 60.0)) << "the provider's queue was never held";
  // Five sets of 100,000 bytes each are too large for a packet. The service reads four of them and
  // then stops reading from this client.
  for (const char c : std::string("abcde")) {  // each too large for a packet
    const cam::PropertyValue value(std::string(100000, c));
    asked.push_back(sender.Ask(wire::kOpSet, sender.source(), text, &value));
  }
  // The liveness read sits behind the fifth large set, so it cannot be answered while reading is
  // paused.
  const uint64_t liveness = sender.Ask(wire::kOpGet, sender.device(), cam::kPropertyDeviceIsAlive);
  // Ask returns 0 when it could not send, so no id may be 0.
  ASSERT_EQ(std::count(asked.begin(), asked.end(), 0u), 0);
  ASSERT_NE(liveness, 0u);

  // Each answer to the probe takes the I/O thread once round its loop, where it reads the
  // next message of every client it reads: enough rounds to have read all of the sender's
  // and answered its liveness read, had it read past the fourth large one.
  for (int round = 0; round < 12; ++round) {
    const uint64_t id = probe.Ask(wire::kOpGet, probe.device(), cam::kPropertyDeviceIsAlive);
    wire::Message m;
    ASSERT_TRUE(probe.Next(&m, wire::kReply)) << "the probe was not answered in round " << round;
    ASSERT_EQ(m.id, id);
    EXPECT_EQ(AnswerOf(m).status, cam::kNoError);
  }
  // A zero-timeout poll that finds nothing shows the sender has no reply waiting, not even to its
  // liveness read.
  pollfd nothing{sender.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&nothing, 1, 0), 0) << "something was answered: the service read on past four large requests";

  tiny.LetReadsGo();
  size_t next = 0;
  bool livenessAnswered = false;
  // Once the queue moves on, the requests are answered in order. The liveness answer may come
  // anywhere among them.
  while (next < asked.size() || !livenessAnswered) {
    wire::Message m;
    ASSERT_TRUE(sender.Next(&m, wire::kReply)) << "answered " << next << " of " << asked.size();
    const Answer a = AnswerOf(m);
    EXPECT_EQ(a.status, cam::kNoError);
    if (m.id == liveness) {
      livenessAnswered = true;
      continue;
    }
    ASSERT_LT(next, asked.size());
    EXPECT_EQ(m.id, asked[next]) << "the requests are answered in order";
    ++next;
  }
  const uint64_t last = sender.Ask(wire::kOpGet, sender.source(), text);
  wire::Message m;
  ASSERT_TRUE(sender.Next(&m, wire::kReply));
  ASSERT_EQ(m.id, last);
  const Answer a = AnswerOf(m);
  ASSERT_TRUE(a.value.AsString());
  // The last set wins, and its 100,000 bytes come back whole.
  EXPECT_EQ(*a.value.AsString(), std::string(100000, 'e')) << "every payload was read whole";
}

// What the camera sends a client without its asking (here the notices of another client's
// writes) waits for a client that does not read, up to a bound: a client that leaves that
// many messages unread is let go, and the writer is served throughout.
TEST(CameraService, AClientThatLeavesTooManyMessagesUnreadIsLetGo) {
  ScopedPlatformDirs dirs;
  LogCapture log;
  TinyCamera tiny;
  std::string error;
  ASSERT_TRUE(cam::ExtensionProvider::StartService(tiny.provider, &error)) << error;
  // The idle client joins and then never reads.
  RawClient idle;
  ASSERT_TRUE(idle.Join());
  cam::CameraSystem writer;
  cam::PropertyValue value;
  ASSERT_EQ(writer.GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value), cam::kNoError);
  ASSERT_EQ(writer.GetPropertyData(value.AsObjectList()->front(), {cam::kPropertyStreams}, &value), cam::kNoError);
  const cam::ObjectID stream = value.AsObjectList()->front();
  int writes = 0;
  // Each write sends the idle client a notice. The loop ends when the service logs that it let the
  // client go, and it gives up after a million writes.
  while (log.Count("leaves 16384 messages unread; disconnecting it") == 0) {
    ASSERT_LT(writes, 1000000) << "never let go";
    ASSERT_EQ(writer.SetPropertyData(stream, {cam::FourCC("text")}, std::to_string(writes++)), cam::kNoError);
  }
  // The socket buffer takes some notices before any count against the bound, so more than 16,384
  // writes are needed.
  EXPECT_GT(writes, 16384) << "the notices the socket held come first";
  EXPECT_TRUE(idle.ClosedByService(60.0));
  ASSERT_EQ(writer.GetPropertyData(stream, {cam::FourCC("text")}, &value), cam::kNoError);
  // The writer was served throughout: its last write is the value read back.
  EXPECT_EQ(*value.AsString(), std::to_string(writes - 1));
}

// Only a request's payload may be too large for a packet. Any other message of a client
// that comes with one (its hello, a buffer it gives back, its answer to a request for a
// buffer) is a broken one: the service closes that connection and reads no such payload.
TEST(CameraService, AnyOtherMessageTooLargeForAPacketEndsItsConnection) {
  ScopedPlatformDirs dirs;
  LogCapture log;
  TinyCamera tiny;
  std::string error;
  ASSERT_TRUE(cam::ExtensionProvider::StartService(tiny.provider, &error)) << error;
  RawClient probe;
  ASSERT_TRUE(probe.Join());
  const struct {
    const char* what;
    uint32_t type;
    bool welcomed;
  } cases[] = {{"hello", wire::kHello, false},
               {"a buffer given back", wire::kReleaseBuffer, true},
               {"an answer to a request for a buffer", wire::kConsumeReply, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is cleared each round, so each case shows exactly one disconnect line.
    log.Clear();
    RawClient raw;
    // The hello case only connects, because the oversized hello is its first message. The other
    // cases join first.
    ASSERT_TRUE(c.welcomed ? raw.Join() : raw.Connect());
    ASSERT_TRUE(wire::Send(raw.fd(), c.type, 1, std::vector<uint8_t>(100000, 1)));
    EXPECT_TRUE(raw.ClosedByService(60.0));
    EXPECT_EQ(log.Count("too large for a packet; disconnecting it"), 1);
    // The probe is still answered, so the service goes on serving its other clients.
    const uint64_t id = probe.Ask(wire::kOpGet, probe.device(), cam::kPropertyDeviceIsAlive);
    wire::Message m;
    ASSERT_TRUE(probe.Next(&m, wire::kReply));
    EXPECT_EQ(m.id, id) << "the others are served";
  }
}

}  // namespace
}  // namespace camera_test
