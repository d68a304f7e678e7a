// The event fields of a camera's JavaScript object: what the camera client last raised
// and what was last delivered, so that several raisings before one delivery produce one
// call and deliveries that find nothing new produce none.
#pragma once

#include <mutex>
#include <optional>

class OculetEventState {
 public:
  // Raising side (any thread).
  void SetRunning(bool running);
  void SetFormatChanged();
  void SetClientsChanged();

  // Delivery side: the running value to deliver, or none when it equals the value last
  // delivered (the first delivery always delivers).
  std::optional<bool> TakeRunning();
  // True once per raising (or run of raisings) since the last delivery.
  bool TakeFormatChanged();
  bool TakeClientsChanged();

 private:
  std::recursive_mutex mu_;
  bool lastSentRunning_ = false;
  bool runningSent_ = false;
  bool currentRunning_ = false;
  bool formatChangedPending_ = false;
  bool clientsChangedPending_ = false;
};
