/*
 * Covers the arithmetic behind connection limits, read deadlines and log throttling. The deadline
 * and the throttle are handed their time points by the caller, so the tests step through seconds
 * of made-up time without sleeping and get the same result on every run.
 */
#include "http/limits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace http {
namespace {

TEST(ConnectionLimits, ConfiguredValuesWinAndZeroIsDerived) {
  struct Case {
    const char* name;
    int total, perAddress;
    std::uint64_t descriptors;
    int reserved;
    int wantTotal, wantPerAddress;
  };
  // A zero total becomes descriptors minus reserve, 65536 - 80 = 65456, and a zero per-address
  // limit a quarter of the total, 16364. Neither falls below 1: 50 - 80 would be negative, and a
  // quarter of 1 rounds to 0. Unlimited descriptors count as 1 << 20 before the reserve is taken
  // off.
  const Case cases[] = {
      {"BothConfigured", 500, 20, 1024, 80, 500, 20},
      {"DerivedFromDescriptors", 0, 0, 65536, 80, 65456, 16364},
      {"PerAddressFromConfiguredTotal", 100, 0, 1024, 80, 100, 25},
      {"TotalDerivedPerAddressConfigured", 0, 7, 1024, 80, 944, 7},
      {"ReserveAboveTheLimit", 0, 0, 50, 80, 1, 1},
      {"UnlimitedDescriptorsAreBounded", 0, 0, ~std::uint64_t{0}, 80, (1 << 20) - 80,
       ((1 << 20) - 80) / 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = DeriveConnectionLimits(tc.total, tc.perAddress, tc.descriptors, tc.reserved);
    EXPECT_EQ(got.total, tc.wantTotal);
    EXPECT_EQ(got.perAddress, tc.wantPerAddress);
  }
  EXPECT_GT(DescriptorLimit(), 0u);
}

TEST(ReadDeadline, HeadHasTheGraceAndTheBodyFollowsItsProgress) {
  using namespace std::chrono_literals;
  const ReadDeadline::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;  // received at `at`
    std::chrono::milliseconds want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A grace of 30 s and 1,000 bytes a second; the body is asked for at 2 s.
  const Case cases[] = {
      {"NothingYet", {{2000ms, 0, 32000ms}}},
      {"RateEarnsTime", {{10000ms, 20000, 40000ms}, {20000ms, 20000, 50000ms}}},
      {"PauseIsBounded", {{3000ms, 1000000, 33000ms}}},
      {"SlowerThanTheRate", {{31000ms, 500, 32500ms}}},
      {"PartsOfASecond", {{2100ms, 1, 32001ms}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadDeadline d(30s, 1000, t0);
    // Until the body begins, the head has the plain grace counted from construction.
    EXPECT_EQ(d.deadline(), t0 + 30s);
    d.bodyBegan(t0 + 2s);
    for (const auto& step : tc.steps) {
      d.received(t0 + step.at, step.bytes);
      EXPECT_EQ(d.deadline(), t0 + step.want) << step.at.count();
    }
  }
}

TEST(LogThrottle, LetsOneLineThroughPerIntervalAndCountsTheRest) {
  using namespace std::chrono_literals;
  LogThrottle throttle(1s);
  const LogThrottle::Clock::time_point t0{};
  // An empty optional means the line is held back; a number lets it through and tells how many
  // were held back since the last one.
  EXPECT_EQ(throttle.admit(t0), 0u);
  EXPECT_EQ(throttle.admit(t0 + 100ms), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 900ms), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 999ms), std::nullopt);
  // A full interval is enough, so exactly 1 s passes, reporting the three lines refused at 100,
  // 900 and 999 ms.
  EXPECT_EQ(throttle.admit(t0 + 1s), 3u);
  EXPECT_EQ(throttle.admit(t0 + 1500ms), std::nullopt);
  // The interval counts from the last line let through, and the count starts afresh.
  EXPECT_EQ(throttle.admit(t0 + 5s), 1u);
  EXPECT_EQ(throttle.admit(t0 + 7s), 0u);
}

}  // namespace
}  // namespace http
