// A text property of the camera known without asking the camera at every use: read
// once, then read again only after the camera announced a change of it (through the
// platform's property listener), or after its device went away. Until a read
// succeeds nothing is known, and every use reads.
//
// Used on one thread (the camera client's); the listeners, which the platform calls
// on a thread of its own, only count the changes they hear.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera_client.h"

namespace oculet {

class WatchedTextProperty {
 public:
  WatchedTextProperty(platform::camera::CameraSystem& system, platform::camera::Selector selector);
  ~WatchedTextProperty();
  WatchedTextProperty(const WatchedTextProperty&) = delete;
  WatchedTextProperty& operator=(const WatchedTextProperty&) = delete;

  // Listens to the property of object and to the liveness of device, instead of
  // whatever was listened to before; nothing is known then.
  void Watch(platform::camera::ObjectID device, platform::camera::ObjectID object);
  // Stops listening; nothing is known then.
  void Unwatch();

  // The value when it is known and no change was heard since it was read.
  bool Known(std::string& text) const;
  // The value: the known one, else what read(text) gives when it succeeds (true), which
  // is then known unless a change was heard while it read.
  template <class Read>
  bool Get(std::string& text, Read&& read) {
    if (Known(text)) return true;
    const uint64_t changes = Changes();
    if (!read(text)) return false;
    known_ = true;
    knownAt_ = changes;
    value_ = text;
    return true;
  }
  // The value is no longer known (for example after this client wrote it).
  void Forget();

 private:
  uint64_t Changes() const { return counter_->changes.load(std::memory_order_acquire); }

  struct Counter {
    std::atomic<uint64_t> changes{0};
  };

  platform::camera::CameraSystem& system_;
  const platform::camera::Selector selector_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();  // shared with the listeners
  std::vector<platform::camera::ListenerID> listeners_;
  bool watching_ = false;  // both listeners are in place
  bool known_ = false;
  uint64_t knownAt_ = 0;
  std::string value_;
};

}  // namespace oculet
