// Lensward's debug streaming view against cameras published by this process: the view's
// layout, the 'just' property deciding whether it streams, one buffer per buffer the
// camera takes, the test picture as the camera receives it, a send that failed, a camera
// that appears later or has one stream, and the answers of the requests its buttons
// submit. Timer handlers are called by hand on a main queue the test drains, except in
// the last test, where the main queue's timers drive the view.
#include <gtest/gtest.h>

#include <future>

#include "application.h"
#include "lensward_test_support.h"
#include "scripted_manager.h"
#include "view_controller.h"

namespace lensward_test {
namespace {

namespace cam = platform::camera;
namespace media = platform::media;
using lensward::ViewController;
using oculet_test::Custom;
using oculet_test::FakeExtension;

const char* const kExtensionId = "com.nordquill.oculet.extension";

class DebugViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string app = dirs_.path() + "/Applications/Pellix/Lensward.app";
    WriteInfo(app, {{"CFBundleIdentifier", "com.nordquill.lensward"}, {"CFBundleExecutable", "Lensward"}});
    WriteInfo(app + "/Contents/Library/SystemExtensions/" + kExtensionId + ".systemextension",
              {{"CFBundleIdentifier", kExtensionId}, {"CFBundleVersion", "1.0.1.0"}}, true);
    pellix_test::MakeDirs(app + "/Contents/Resources");
    fs::copy_file(PELLIX_TEST_PICTURE, app + "/Contents/Resources/cham-index.png");
    setenv("PELLIX_PLATFORM_MAIN_BUNDLE", app.c_str(), 1);
  }
  void TearDown() override {
    view_.reset();
    unsetenv("PELLIX_PLATFORM_MAIN_BUNDLE");
  }

  // The view, loaded; its timers are stopped so that the test calls the handlers.
  std::shared_ptr<ViewController> Load() {
    view_ = std::make_shared<ViewController>(lensward::ViewEnvironment{
        cameras_, manager_, queue_,
        lensward::Console{[this](const std::string& l) {
                            std::lock_guard<std::mutex> lock(mu_);
                            out_.push_back(l);
                          },
                          [this](const std::string& l) {
                            std::lock_guard<std::mutex> lock(mu_);
                            err_.push_back(l);
                          },
                          [this](int) { exited_ = true; }}});
    view_->viewDidLoad();
    view_->timer->Cancel();
    view_->propTimer->Cancel();
    return view_;
  }
  std::vector<std::string> Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  void ClearOut() {
    std::lock_guard<std::mutex> lock(mu_);
    out_.clear();
    err_.clear();
  }
  std::vector<std::string> Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  static void Just(FakeExtension& extension, const std::string& text) {
    cam::PropertyState state(text);
    state.readOnly = true;  // the view's write of "random" does not change it
    extension.camera().Source().Put(Custom("just"), state);
  }
  // The camera takes the next buffer from the view's sink stream (null when none waits).
  static media::SampleBufferRef Take(FakeExtension& extension) {
    auto sink = extension.camera().device->Streams()[1];
    auto taken = std::make_shared<std::promise<media::SampleBufferRef>>();
    auto answer = taken->get_future();
    sink->ConsumeSampleBufferFromClient(sink->StreamingClients().at(0),
                                        [taken](media::SampleBufferRef buffer, uint64_t, uint32_t, bool, cam::Status) {
                                          taken->set_value(buffer);
                                        });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the camera's request for a buffer was never answered";
      return nullptr;
    }
    return answer.get();
  }

  ScopedPlatformDirs dirs_;
  cam::CameraSystem cameras_;
  ScriptedManager manager_;
  std::shared_ptr<platform::foundation::MainQueue> queue_ = platform::foundation::MainQueue::Create();
  std::shared_ptr<ViewController> view_;
  std::mutex mu_;
  std::vector<std::string> out_, err_;
  bool exited_ = false;
};

TEST_F(DebugViewTest, LoadingLaysOutTheViewAndAllowsScreenCaptureDevices) {
  auto view = Load();
  ASSERT_EQ(view->buttons.size(), 2u);
  EXPECT_EQ(view->buttons[0].title, "activate");
  EXPECT_EQ(view->buttons[1].title, "deactivate");
  EXPECT_EQ(view->buttons[1].frame.x, 120);
  EXPECT_EQ(view->buttons[1].frame.y, 0);
  EXPECT_EQ(view->buttons[1].frame.height, view->buttons[0].frame.height);
  ASSERT_TRUE(view->debugCaption && view->needToStreamCaption);
  EXPECT_EQ(view->debugCaption->text, "");
  EXPECT_FALSE(view->debugCaption->editable);
  EXPECT_EQ(view->debugCaption->frame.y, view->frame.y + 32);
  EXPECT_EQ(view->debugCaption->frame.height, view->frame.height - 64);
  EXPECT_EQ(view->needToStreamCaption->text, "need to stream = ???");
  EXPECT_EQ(view->needToStreamCaption->frame.x, view->buttons[1].frame.MaxX() + 16);
  EXPECT_EQ(view->needToStreamCaption->frame.y, 4);
  EXPECT_TRUE(view->image);
  cam::PropertyValue allowed;
  ASSERT_EQ(cameras_.GetPropertyData(cam::kSystemObject, {cam::kPropertyAllowScreenCaptureDevices}, &allowed),
            cam::kNoError);
  EXPECT_EQ(*allowed.AsInteger(), 1);
  // No camera here: nothing is found, and no timer tick does anything.
  EXPECT_EQ(Out(), (std::vector<std::string>{"need to stream = ???", "getDevice name= Pellix Camera"}));
  view->propertyTimer();
  view->fireTimer();
  EXPECT_EQ(Out().size(), 2u);
}

TEST_F(DebugViewTest, ACameraWithoutJustIsNotStreamedTo) {
  FakeExtension extension({{"Pellix Camera", 2}});
  auto view = Load();
  EXPECT_EQ(Out(), (std::vector<std::string>{"need to stream = ???", "getDevice name= Pellix Camera",
                                             "showMessage found sink stream", "showMessage found source stream"}));
  EXPECT_EQ(view->debugCaption->text, "found sink stream\nfound source stream\n");
  view->propertyTimer();
  EXPECT_EQ(view->needToStreamCaption->text, "need to stream = false");
  EXPECT_EQ(Out().back(), "need to stream = false");
  for (int i = 0; i < 5; ++i) view->fireTimer();
  EXPECT_EQ(extension.camera().Sink().Starts(), 0);  // the camera keeps its offline image
  EXPECT_EQ(view->sinkQueue->Count(), 0);
}

TEST_F(DebugViewTest, WhileTheCameraAsksOneBufferGoesOutPerBufferItTakes) {
  FakeExtension extension({{"Pellix Camera", 2}});
  Just(extension, "sc=1");
  auto view = Load();
  EXPECT_EQ(extension.camera().Sink().Starts(), 0);
  view->propertyTimer();
  EXPECT_TRUE(view->needToStream);
  EXPECT_EQ(view->needToStreamCaption->text, "need to stream = true");
  EXPECT_EQ(extension.camera().Sink().Starts(), 1);
  EXPECT_EQ(Out().back(), "showMessage initSink started");

  for (int i = 0; i < 4; ++i) view->fireTimer();
  EXPECT_EQ(view->sinkQueue->Count(), 1);  // one, until the camera takes it
  media::SampleBufferRef first = Take(extension);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return view->readyToEnqueue.load(); }));
  view->fireTimer();
  view->fireTimer();
  EXPECT_EQ(view->sinkQueue->Count(), 1);
  ASSERT_TRUE(Take(extension));

  // The test picture as the camera received it: 1280x720 BGRA, upright, premultiplied.
  const auto& pixels = first->ImageBuffer();
  ASSERT_EQ(pixels->Width(), 1280);
  ASSERT_EQ(pixels->Height(), 720);
  EXPECT_EQ(pixels->PixelFormatType(), platform::video::kPixelFormat32BGRA);
  pixels->LockBaseAddress(platform::video::kLockReadOnly);
  auto at = [&](int x, int y) {
    const uint8_t* p = pixels->BaseAddress() + static_cast<size_t>(y) * pixels->BytesPerRow() + static_cast<size_t>(x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 255, 255}));          // top left: red
  EXPECT_EQ(at(1279, 0), (std::vector<int>{0, 255, 0, 255}));        // top right: green
  EXPECT_EQ(at(0, 719), (std::vector<int>{255, 0, 0, 255}));         // bottom left: blue
  EXPECT_EQ(at(1279, 719), (std::vector<int>{128, 128, 128, 128}));  // bottom right: half-transparent white
  pixels->UnlockBaseAddress(platform::video::kLockReadOnly);

  // The camera stops asking: the sink stream stops, nothing more is sent.
  Just(extension, "sc=0");
  view->propertyTimer();
  EXPECT_EQ(view->needToStreamCaption->text, "need to stream = false");
  EXPECT_EQ(extension.camera().Sink().Stops(), 1);
  view->fireTimer();
  EXPECT_EQ(view->sinkQueue->Count(), 0);
}

TEST_F(DebugViewTest, ASendThatFailedIsTriedAgainAtTheNextTick) {
  FakeExtension extension({{"Pellix Camera", 2}});
  Just(extension, "sc=1");
  auto view = Load();
  view->propertyTimer();
  auto pool = view->bufferPool;
  view->bufferPool.reset();
  ClearOut();
  view->fireTimer();
  EXPECT_EQ(Out(), std::vector<std::string>{"error getting pixel buffer"});
  EXPECT_FALSE(view->enqueued);
  view->bufferPool = pool;
  view->fireTimer();  // no buffer was taken meanwhile: nothing else would unblock it
  EXPECT_EQ(view->sinkQueue->Count(), 1);

  // A full queue refuses the picture before a buffer is drawn.
  while (view->sinkQueue->Count() < view->sinkQueue->Capacity()) ASSERT_TRUE(view->enqueueImage(view->sinkQueue, *view->image));
  const int outstanding = pool->OutstandingCount();
  ClearOut();
  EXPECT_FALSE(view->enqueueImage(view->sinkQueue, *view->image));
  EXPECT_EQ(Out(), std::vector<std::string>{"error enqueuing"});
  EXPECT_EQ(pool->OutstandingCount(), outstanding);
}

TEST_F(DebugViewTest, ACameraThatAppearsLaterIsConnectedOnTheMainQueue) {
  auto view = Load();
  EXPECT_FALSE(view->sourceStream);
  FakeExtension extension({{"Pellix Camera", 2}});
  // The notice reaches the main queue; nothing of the view changes before it runs there.
  ASSERT_TRUE(WaitUntil([&] { return queue_->Waiting() > 0; }));
  EXPECT_FALSE(view->sourceStream);
  queue_->RunPending();
  EXPECT_TRUE(view->sourceStream);
  EXPECT_TRUE(view->sinkStream);
  EXPECT_EQ(Out().back(), "showMessage found source stream");
}

TEST_F(DebugViewTest, ACameraWithOneStreamHasNoSinkToSendTo) {
  FakeExtension extension({{"Pellix Camera", 1}});
  Just(extension, "sc=1");
  auto view = Load();
  EXPECT_TRUE(view->sourceStream);
  EXPECT_FALSE(view->sinkStream);
  EXPECT_EQ(Out().back(), "showMessage found source stream");
  view->propertyTimer();
  EXPECT_TRUE(view->needToStream);
  view->fireTimer();
  EXPECT_FALSE(view->sinkQueue);
  EXPECT_FALSE(view->enqueued);
}

TEST_F(DebugViewTest, TheButtonsRequestsAreAnsweredInTheTextAreaAndNothingEnds) {
  auto view = Load();
  const struct {
    bool activate;
    std::vector<Answer> script;
    std::vector<std::string> messages;
  } cases[] = {
      {true, {Finish{0}}, {"Request finished with result: 0", "The camera is activated"}},
      {true, {Finish{1}}, {"Request finished with result: 1", "Please reboot to finish activating the Brumwick camera"}},
      {false, {Finish{0}}, {"Request finished with result: 0", "The camera is deactivated"}},
      {false, {Finish{1}}, {"Request finished with result: 1", "Please Reboot to finish deactivating the Brumwick camera"}},
      {true, {Fail{}}, {"Failed to activate the camera, run samplecamera from inside /Applications :)"}},
      {false, {Fail{}}, {"Failed to deactivate the camera"}},
      {true,
       {NeedsApproval{}, Replace{"1.0.2", "1.0.1"}, Finish{0}},
       {"Extension needs user approval", "Replacing extension version 1.0.2 with 1.0.1", "Request finished with result: 0",
        "The camera is activated"}},
  };
  for (const auto& c : cases) {
    manager_.script = c.script;
    manager_.submitted.clear();
    view->debugCaption->text.clear();
    ClearOut();
    (c.activate ? view->buttons[0] : view->buttons[1]).action();
    ASSERT_EQ(manager_.submitted.size(), 1u);
    EXPECT_EQ(manager_.submitted[0]->GetKind(),
              c.activate ? sx::Request::Kind::kActivation : sx::Request::Kind::kDeactivation);
    EXPECT_EQ(manager_.submitted[0]->Identifier(), kExtensionId);
    queue_->RunPending();
    std::string caption;
    std::vector<std::string> lines;
    for (const auto& m : c.messages) {
      caption += m + "\n";
      lines.push_back("showMessage " + m);
    }
    EXPECT_EQ(view->debugCaption->text, caption);
    EXPECT_EQ(Out(), lines);
    // A failure's reason goes to standard error, not into the text area.
    const bool failed = std::holds_alternative<Fail>(c.script.back());
    EXPECT_EQ(Err(), failed ? std::vector<std::string>{"The system extension manager's reason: no "
                                                       "(OSSystemExtensionErrorDomain error 9)"}
                            : std::vector<std::string>{});
  }
  for (auto action : manager_.replacementActions) EXPECT_EQ(action, sx::ReplacementAction::kReplace);
  EXPECT_FALSE(exited_);
}

TEST_F(DebugViewTest, TheMainQueuesTimersDriveTheView) {
  FakeExtension extension({{"Pellix Camera", 2}});
  Just(extension, "sc=1");
  // The main thread drains the main queue until the test ends, however it ends.
  struct MainThread {
    std::shared_ptr<platform::foundation::MainQueue> queue;
    std::thread thread{[q = queue] { q->Run(); }};
    ~MainThread() {
      queue->Stop();
      thread.join();
    }
  } mainThread{queue_};
  queue_->Sync([this] {
    view_ = std::make_shared<ViewController>(lensward::ViewEnvironment{
        cameras_, manager_, queue_, lensward::Console{[](const std::string&) {}, [](const std::string&) {}, [](int) {}}});
    view_->viewDidLoad();
  });
  // The property tick (every 2 s) starts the sink; frame ticks then send, one buffer per take.
  ASSERT_TRUE(WaitUntil([&] { return extension.camera().Sink().Starts() == 1; }, 60)) << "the sink never started";
  for (int taken = 0; taken < 3;) {
    ASSERT_TRUE(WaitUntil([&] {
      int count = 0;
      queue_->Sync([&] { count = view_->sinkQueue->Count(); });
      return count == 1;
    }, 60)) << "no buffer was sent after " << taken << " taken";
    if (Take(extension)) ++taken;
  }
  queue_->Sync([this] { view_.reset(); });
}

}  // namespace
}  // namespace lensward_test
