// The offline image store: an image set is in use at once and saved afterwards, one save
// at a time, in order, the newest last; nothing set is lost when the store ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "cameraextensionProvider.h"
#include "test_support.h"

namespace camera_test {
namespace {

using oculet_extension::ImageRef;
using oculet_extension::UserDefaultsImageStore;

ImageRef Image(int32_t width) {
  return std::make_shared<platform::imaging::BitmapImage>(SolidImage(width, 1, 1, 2, 3, 255));
}

// A save step that the test lets through one save at a time, recording what was saved.
class HeldSaves {
 public:
  UserDefaultsImageStore::SaveStep Step() {
    return [this](const ImageRef& image) {
      std::unique_lock<std::mutex> lock(mu_);
      ++begun_;
      changed_.notify_all();
      // Held until the test lets it through (a test that failed before letting it never
      // does: the save then goes on after a while, so that the store can end).
      if (changed_.wait_for(lock, std::chrono::seconds(60), [&] { return allowed_ > 0; })) --allowed_;
      saved_.push_back(image ? image->width : 0);
      changed_.notify_all();
    };
  }
  // Waits until n saves have begun; false when they did not within 60 s.
  bool WaitBegun(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return begun_ >= n; });
  }
  void Allow(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ += n;
    changed_.notify_all();
  }
  std::vector<int32_t> Saved() {
    std::lock_guard<std::mutex> lock(mu_);
    return saved_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int begun_ = 0;
  int allowed_ = 0;
  std::vector<int32_t> saved_;  // widths; 0 for none
};

class OfflineImageStore : public ::testing::Test {
 protected:
  ScopedPlatformDirs dirs_;
  platform::foundation::UserDefaults defaults_{"com.example.camera"};
};

TEST_F(OfflineImageStore, AnImageIsInUseAtOnceAndTheNewestIsSavedLast) {
  HeldSaves saves;
  UserDefaultsImageStore store(defaults_, "offline_image", saves.Step());
  store.setCachedImage(Image(10));  // returns while its save is held
  ASSERT_TRUE(saves.WaitBegun(1)) << "the save never began";
  EXPECT_EQ(store.cachedImage()->width, 10);
  EXPECT_EQ(store.offlineImage()->width, 10) << "offline frames draw it without waiting for the save";

  // Set while the first is saved: only the newest of them is saved next.
  store.setCachedImage(Image(11));
  store.setCachedImage(nullptr);
  store.setCachedImage(Image(12));
  EXPECT_EQ(store.offlineImage()->width, 12);
  saves.Allow(2);
  store.waitUntilSaved();
  EXPECT_EQ(saves.Saved(), (std::vector<int32_t>{10, 12}));

  store.setCachedImage(nullptr);
  EXPECT_EQ(store.offlineImage(), nullptr) << "none set is none drawn, whatever is stored";
  saves.Allow(1);
  store.waitUntilSaved();
  EXPECT_EQ(saves.Saved(), (std::vector<int32_t>{10, 12, 0}));
}

TEST_F(OfflineImageStore, AStoreThatEndsFinishesTheSaveStillToDo) {
  HeldSaves saves;
  auto store = std::make_unique<UserDefaultsImageStore>(defaults_, "offline_image", saves.Step());
  store->setCachedImage(Image(20));
  ASSERT_TRUE(saves.WaitBegun(1)) << "the save never began";
  store->setCachedImage(Image(21));
  std::thread ending([&] { store.reset(); });
  saves.Allow(2);
  ending.join();
  EXPECT_EQ(saves.Saved(), (std::vector<int32_t>{20, 21}));
}

// With the defaults' own saving: the stored PNG is the image set last, and another store
// over the same defaults (the next process) draws it.
TEST_F(OfflineImageStore, TheDefaultsHoldTheImageSetLast) {
  {
    UserDefaultsImageStore store(defaults_, "offline_image");
    for (int32_t width : {30, 31, 32}) store.setCachedImage(Image(width));
  }
  UserDefaultsImageStore next(defaults_, "offline_image");
  ASSERT_TRUE(next.offlineImage());
  EXPECT_EQ(next.offlineImage()->width, 32);
  next.setCachedImage(nullptr);
  next.waitUntilSaved();
  EXPECT_FALSE(defaults_.DataForKey("offline_image").has_value());
}

}  // namespace
}  // namespace camera_test
