// The event fields of OculetJs: several raisings before a delivery give one call, and a
// delivery that finds nothing new gives none.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event_state.h"

TEST(OculetEventState, TheFirstRunningDeliveryAlwaysCalls) {
  OculetEventState state;
  EXPECT_EQ(state.TakeRunning(), std::optional<bool>(false)) << "even with false";
  EXPECT_EQ(state.TakeRunning(), std::nullopt);
}

TEST(OculetEventState, TrueThenFalseBeforeADeliveryGivesOneFalse) {
  OculetEventState state;
  state.SetRunning(true);
  EXPECT_EQ(state.TakeRunning(), std::optional<bool>(true));
  state.SetRunning(false);
  state.SetRunning(true);
  state.SetRunning(false);
  EXPECT_EQ(state.TakeRunning(), std::optional<bool>(false));
  EXPECT_EQ(state.TakeRunning(), std::nullopt) << "the second delivery finds nothing new";
  state.SetRunning(true);
  state.SetRunning(false);
  EXPECT_EQ(state.TakeRunning(), std::nullopt) << "the last value sent was already false";
}

TEST(OculetEventState, PendingFlagsAreTakenOnce) {
  OculetEventState state;
  EXPECT_FALSE(state.TakeClientsChanged());
  EXPECT_FALSE(state.TakeFormatChanged());
  state.SetClientsChanged();
  state.SetClientsChanged();
  state.SetFormatChanged();
  EXPECT_TRUE(state.TakeClientsChanged());
  EXPECT_FALSE(state.TakeClientsChanged());
  EXPECT_TRUE(state.TakeFormatChanged());
  EXPECT_FALSE(state.TakeFormatChanged());
}

// Raisings on one thread and deliveries on another: every change the raiser ends with is
// delivered, and a value is never delivered twice in a row.
TEST(OculetEventState, RaisingAndDeliveringOnTwoThreads) {
  OculetEventState state;
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    for (int i = 0; i < 20000; ++i) {
      state.SetRunning(i % 2 == 0);
      state.SetClientsChanged();
    }
    state.SetRunning(true);
    done = true;
  });
  std::optional<bool> last;
  int deliveries = 0;
  for (;;) {
    const bool finished = done.load();
    if (auto value = state.TakeRunning()) {
      if (last) {
        EXPECT_NE(*value, *last);
      }
      last = value;
      ++deliveries;
    }
    state.TakeClientsChanged();
    if (finished) break;
  }
  raiser.join();
  if (auto value = state.TakeRunning()) last = value;
  EXPECT_EQ(last, std::optional<bool>(true));
  EXPECT_GE(deliveries, 1);
}
