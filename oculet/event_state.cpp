/*
 * Keeps raised events under one lock for the delivery side. Running is handed on only when it
 * differs from the value last delivered; the change flags are cleared as they are taken, so
 * repeated raisings yield one true.
 */
#include "event_state.h"

void OculetEventState::SetRunning(bool running) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  currentRunning_ = running;
}

void OculetEventState::SetFormatChanged() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  formatChangedPending_ = true;
}

void OculetEventState::SetClientsChanged() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  clientsChangedPending_ = true;
}

std::optional<bool> OculetEventState::TakeRunning() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const bool value = currentRunning_;
  // Until a first delivery, runningSent_ is false, so even false is delivered. SetRunning(true),
  // TakeRunning() gives true, and a second TakeRunning() gives none.
  if (runningSent_ && value == lastSentRunning_) return std::nullopt;
  lastSentRunning_ = value;
  runningSent_ = true;
  return value;
}

bool OculetEventState::TakeFormatChanged() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const bool pending = formatChangedPending_;
  formatChangedPending_ = false;
  return pending;
}

bool OculetEventState::TakeClientsChanged() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const bool pending = clientsChangedPending_;
  clientsChangedPending_ = false;
  return pending;
}
