// Offline frames on the manual clock: how many, when, and what they show.
#include <condition_variable>
#include <thread>

#include "extension_harness.h"

namespace camera_test {
namespace {

using OfflineFrames = ExtensionTest;

TEST_F(OfflineFrames, ThirtyPerSecondWhileTheSinkIsStoppedNoneWhileItRunsThenAgain) {
  Client& viewer = NewClient();
  viewer.StartSource();
  clock_->Advance(0);  // the first deadline is the start itself
  viewer.Barrier();
  EXPECT_EQ(viewer.Drain(), 1);

  int frames = 0;
  for (int i = 0; i < 30; ++i) {  // one simulated second
    Step(viewer);
    frames += viewer.Drain();
  }
  EXPECT_EQ(frames, 30);

  Client& writer = NewClient();
  writer.StartSink();
  Step(viewer, 15);
  EXPECT_EQ(viewer.Drain(), 0) << "no offline frames while the sink stream runs";

  writer.StopSink();
  frames = 0;
  for (int i = 0; i < 30; ++i) {
    Step(viewer);
    frames += viewer.Drain();
  }
  EXPECT_EQ(frames, 30);
}

TEST_F(OfflineFrames, TwoStartsRunOneTimerAndTheLastStopEndsIt) {
  Client& first = NewClient();
  Client& second = NewClient();
  first.StartSource();
  second.StartSource();
  EXPECT_EQ(provider_->deviceSource()->streamingCounter(), 2u);
  clock_->Advance(0);
  first.Barrier();
  second.Barrier();
  first.Drain();
  second.Drain();
  for (int i = 0; i < 10; ++i) {
    Step(first);
    EXPECT_EQ(first.Drain(), 1) << "step " << i << ": one timer, one frame per interval";
    second.Barrier();
    EXPECT_EQ(second.Drain(), 1);
  }

  second.StopSource();  // counter 2 -> 1: still running
  EXPECT_EQ(provider_->deviceSource()->streamingCounter(), 1u);
  Step(first, 3);
  EXPECT_EQ(first.Drain(), 3);

  first.StopSource();  // the last stop cancels the timer
  EXPECT_EQ(provider_->deviceSource()->streamingCounter(), 0u);
  clock_->Advance(kTick * 10);
  first.Barrier();
  EXPECT_EQ(first.Drain(), 0);
}

TEST_F(OfflineFrames, AClientThatGoesAwayCountsAsGone) {
  Client& viewer = NewClient();
  {
    Client leaving;
    leaving.Connect();
    leaving.StartSource();
    viewer.StartSource();
    EXPECT_EQ(viewer.Read("clnt"), "2");
  }  // the leaving client's connections close without a stop
  EXPECT_TRUE(WaitUntil([&] { return viewer.Read("clnt") == "1"; }, 60.0));
  EXPECT_EQ(provider_->deviceSource()->streamingCounter(), 1u);
}

TEST_F(OfflineFrames, WithoutAnImageEachFrameIsOpaqueBlack1280x720) {
  Client& viewer = NewClient();
  viewer.StartSource();
  clock_->Advance(0);
  viewer.Barrier();
  auto frame = viewer.sourceQueue->Dequeue();
  ASSERT_TRUE(frame);
  auto& pixels = frame->ImageBuffer();
  ASSERT_EQ(pixels->Width(), 1280);
  ASSERT_EQ(pixels->Height(), 720);
  ASSERT_EQ(pixels->PixelFormatType(), video::kPixelFormat32BGRA);
  ASSERT_EQ(frame->FormatDescription()->MediaSubType(), video::kPixelFormat32BGRA);
  pixels->LockBaseAddress(video::kLockReadOnly);
  int wrong = 0;
  for (int y = 0; y < 720; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(pixels->BaseAddress() + y * pixels->BytesPerRow());
    for (int x = 0; x < 1280; ++x) wrong += row[x] != 0xff000000u;
  }
  pixels->UnlockBaseAddress(video::kLockReadOnly);
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(frame->PresentationTimeStamp().IsValid());
  EXPECT_EQ(static_cast<uint64_t>(frame->PresentationTimeStamp().value), clock_->Now());
}

TEST_F(OfflineFrames, ASmallImageSitsAtTheLowerLeftCopiedNotBlended) {
  Client& viewer = NewClient();
  // 320x240: opaque pattern, with a translucent top-right quarter.
  auto image = PatternImage(320, 240);
  for (int y = 0; y < 120; ++y)
    for (int x = 160; x < 320; ++x) image.rgba[(y * 320 + x) * 4 + 3] = 128;
  ASSERT_EQ(viewer.Write("ofim", DataURL(image)), cam::kNoError);
  viewer.StartSource();
  clock_->Advance(0);
  viewer.Barrier();
  auto frame = viewer.sourceQueue->Dequeue();
  ASSERT_TRUE(frame);
  // Image row r lies at frame row 480 + r; pixel (x, r) keeps its colour.
  EXPECT_EQ(PixelAt(frame, 10, 480 + 200), PatternBGRA(10, 200));
  EXPECT_EQ(PixelAt(frame, 0, 719), PatternBGRA(0, 239));
  EXPECT_EQ(PixelAt(frame, 159, 480), PatternBGRA(159, 0));
  // Image pixel (319, 0) is B 1, G 0, R 63 at alpha 128: premultiplied, alpha kept.
  EXPECT_EQ(PixelAt(frame, 319, 480), (std::array<uint8_t, 4>{1, 0, 32, 128}))
      << "a translucent pixel is copied, not blended over black";
  EXPECT_EQ(PixelAt(frame, 320, 700), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(PixelAt(frame, 100, 479), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(PixelAt(frame, 1279, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST_F(OfflineFrames, ALargeImageIsCutAtTheRightAndTopEdges) {
  Client& viewer = NewClient();
  ASSERT_EQ(viewer.Write("ofim", DataURL(PatternImage(1920, 1080))), cam::kNoError);
  viewer.StartSource();
  clock_->Advance(0);
  viewer.Barrier();
  auto frame = viewer.sourceQueue->Dequeue();
  ASSERT_TRUE(frame);
  // The frame shows the image's lower-left 1280x720: frame row 0 is image row 360.
  EXPECT_EQ(PixelAt(frame, 0, 0), PatternBGRA(0, 360));
  EXPECT_EQ(PixelAt(frame, 1279, 0), PatternBGRA(1279, 360));
  EXPECT_EQ(PixelAt(frame, 1279, 719), PatternBGRA(1279, 1079));
  EXPECT_EQ(PixelAt(frame, 640, 400), PatternBGRA(640, 760));
}

TEST_F(OfflineFrames, ASixthOutstandingBufferIsRefusedAndLogged) {
  // A client holds at most three buffers; two that hold all theirs use up the pool of five.
  Client& first = NewClient();
  first.StartSource();
  clock_->Advance(0);
  first.Barrier();
  Step(first, 2);
  ASSERT_EQ(first.sourceQueue->Count(), 3);
  Client& second = NewClient();
  second.StartSource();
  clock_->Advance(0);
  second.Barrier();
  Step(second);
  ASSERT_EQ(second.sourceQueue->Count(), 2) << "five frames held, none released";
  first.Barrier();
  EXPECT_EQ(first.sourceQueue->Count(), 3);
  log_.Clear();
  Step(second);
  EXPECT_EQ(second.sourceQueue->Count(), 2);
  EXPECT_EQ(log_.Count("Out of pixel buffers. Error: "), 1);

  second.sourceQueue->Dequeue();  // one goes back to the pool
  second.Barrier();
  Step(second);
  EXPECT_EQ(second.sourceQueue->Count(), 2);
  EXPECT_EQ(log_.Count("Out of pixel buffers. Error: "), 1);
}

// The stop of the source stream returns once a tick already under way has ended: nothing
// of the timer's work runs after it (here the tick is held in its log line, with the pool
// used up by two clients that hold their frames).
TEST_F(OfflineFrames, TheLastStopReturnsOnceATickUnderWayHasEnded) {
  Client& first = NewClient();
  first.StartSource();
  clock_->Advance(0);
  first.Barrier();
  Step(first, 2);
  Client& second = NewClient();
  second.StartSource();
  clock_->Advance(0);
  second.Barrier();
  Step(second);
  first.Barrier();
  ASSERT_EQ(first.sourceQueue->Count() + second.sourceQueue->Count(), 5) << "the pool of five is held";
  first.StopSource();  // 2 -> 1: the timer goes on

  std::mutex mu;
  std::condition_variable changed;
  bool inTick = false, letGo = false;
  std::atomic<int> order{0}, tickEnded{0}, stopReturned{0};
  platform::foundation::SetLogCaptureHook([&](platform::foundation::LogLevel, const std::string& line) {
    if (line.find("Out of pixel buffers") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mu);
    inTick = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return letGo; });
    tickEnded = ++order;
  });
  std::thread ticking([&] { clock_->Advance(kTick); });  // returns once the tick has run
  bool held;
  {
    std::unique_lock<std::mutex> lock(mu);
    held = changed.wait_for(lock, std::chrono::seconds(60), [&] { return inTick; });
  }
  EXPECT_TRUE(held) << "no tick came";
  std::thread stopping([&] {
    second.StopSource();
    stopReturned = ++order;
  });
  // The stop has reached the device source (the count falls before it waits for the tick).
  EXPECT_TRUE(WaitUntil([&] { return provider_->deviceSource()->streamingCounter() == 0; }, 60.0));
  // Room for a stop that does not wait to show itself; one that waits cannot return.
  const bool returnedEarly = WaitUntil([&] { return stopReturned.load() != 0; }, 0.2);
  EXPECT_FALSE(returnedEarly) << "the stop returned while the tick still ran";
  {
    std::lock_guard<std::mutex> lock(mu);
    letGo = true;
  }
  changed.notify_all();
  stopping.join();
  ticking.join();
  platform::foundation::SetLogCaptureHook(nullptr);
  if (held) {
    EXPECT_GT(stopReturned.load(), tickEnded.load()) << "the stop returned while the tick still ran";
  }
}

TEST_F(OfflineFrames, KeepComingAndShowTheNewImageWhileItIsSaved) {
  Client& viewer = NewClient();
  Client& writer = NewClient();
  viewer.StartSource();
  clock_->Advance(0);
  viewer.Barrier();
  viewer.Drain();
  // Noise: slow to encode as PNG, so the save takes a while.
  const int32_t side = 1024;
  platform::imaging::BitmapImage noise = SolidImage(side, side, 0, 0, 0, 255);
  uint32_t seed = 7;
  for (size_t i = 0; i < noise.rgba.size(); i += 4)
    for (int ch = 0; ch < 3; ++ch) noise.rgba[i + ch] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  const std::string text = DataURL(noise);
  // The write is answered once the image is decoded, before it is saved; the next tick
  // draws it, while the save may still be under way.
  ASSERT_EQ(writer.Write("ofim", text), cam::kNoError);
  ASSERT_TRUE(streamSource().imageStore().cachedImage() != nullptr);
  clock_->Advance(kTick);
  ASSERT_TRUE(WaitUntil([&] { return viewer.sourceQueue->Count() > 0; }, 60.0));
  auto frame = viewer.sourceQueue->Dequeue();
  const uint8_t* p = &noise.rgba[(static_cast<size_t>(side - 1) * side + 5) * 4];
  EXPECT_EQ(PixelAt(frame, 5, 719), (std::array<uint8_t, 4>{p[2], p[1], p[0], 255}));
  streamSource().imageStore().waitUntilSaved();
  auto stored = platform::foundation::UserDefaults::Standard().DataForKey("offline_image");
  platform::imaging::BitmapImage back;
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(platform::imaging::DecodeImage(stored->data(), stored->size(), 0, &back),
            platform::imaging::DecodeResult::kOk);
  EXPECT_EQ(back.rgba, noise.rgba) << "saved after the write was answered";
}

TEST_F(OfflineFrames, TheOfflineImageSurvivesARestartOfTheExtension) {
  {
    Client& client = NewClient();
    ASSERT_EQ(client.Write("ofim", DataURL(SolidImage(40, 30, 200, 100, 50, 255))), cam::kNoError);
    client.Barrier();
  }
  clients_.clear();
  StopExtension();
  StartExtension();

  Client& viewer = NewClient();
  EXPECT_EQ(viewer.Read("ofim"), "") << "the text does not outlive the process";
  viewer.StartSource();
  clock_->Advance(0);
  viewer.Barrier();
  auto frame = viewer.sourceQueue->Dequeue();
  ASSERT_TRUE(frame);
  EXPECT_EQ(PixelAt(frame, 0, 719), (std::array<uint8_t, 4>{50, 100, 200, 255}));
  EXPECT_EQ(PixelAt(frame, 40, 719), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace camera_test
