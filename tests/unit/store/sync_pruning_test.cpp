/*
 * Checks that a PruneClock answers yes to the first caller, then to one caller per interval, even
 * when threads ask together.
 */
#include "store/sync_pruning.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace store {
namespace {

TEST(PruneClock, DueAtFirstThenHourly) {
  const PruneClock clock;
  struct Ask {
    std::int64_t now;
    bool due;
  };
  const std::int64_t t = 1'700'000'000;
  // The boundary is inclusive, and a yes restarts the interval, so asking again at the same second
  // gives no.
  const Ask asks[] = {{t, true},
                      {t + 1, false},
                      {t + PruneClock::kEverySeconds - 1, false},
                      {t + PruneClock::kEverySeconds, true},
                      {t + PruneClock::kEverySeconds, false}};
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.now - t);
    EXPECT_EQ(clock.due(a.now), a.due);
  }
}

TEST(PruneClock, OneOfThoseAskingAtOnceIsTold) {
  const PruneClock clock;
  std::atomic<int> told{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] {
      if (clock.due(1'700'000'000)) ++told;
    });
  for (std::thread& t : askers) t.join();
  // More than one would mean that reading and updating the time were separate steps.
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace store
