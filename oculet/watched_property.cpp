#include "watched_property.h"

namespace camera = platform::camera;

namespace oculet {

WatchedTextProperty::WatchedTextProperty(camera::CameraSystem& system, camera::Selector selector)
    : system_(system), selector_(selector) {}

WatchedTextProperty::~WatchedTextProperty() { Unwatch(); }

void WatchedTextProperty::Watch(camera::ObjectID device, camera::ObjectID object) {
  Unwatch();
  // The listeners hold the counter, not this object: one the platform still calls after
  // it was removed finds the counter alive.
  std::shared_ptr<Counter> counter = counter_;
  auto heard = [counter](camera::ObjectID, const std::vector<camera::PropertyAddress>&) {
    counter->changes.fetch_add(1, std::memory_order_acq_rel);
  };
  const camera::PropertyAddress addresses[] = {{selector_}, {camera::kPropertyDeviceIsAlive}};
  const camera::ObjectID objects[] = {object, device};
  watching_ = true;
  for (int i = 0; i < 2; ++i) {
    camera::ListenerID id = 0;
    if (system_.AddPropertyListener(objects[i], addresses[i], heard, &id) == camera::kNoError) {
      listeners_.push_back(id);
    } else {
      watching_ = false;  // a change could go unheard: every use reads
    }
  }
}

void WatchedTextProperty::Unwatch() {
  for (camera::ListenerID id : listeners_) system_.RemovePropertyListener(id);
  listeners_.clear();
  watching_ = false;
  Forget();
}

bool WatchedTextProperty::Known(std::string& text) const {
  if (!watching_ || !known_ || knownAt_ != Changes()) return false;
  text = value_;
  return true;
}

void WatchedTextProperty::Forget() {
  known_ = false;
  value_.clear();
}

}  // namespace oculet
