#include "core/histogram.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Index of a bound in kLatencyBounds.
std::size_t bucketOf(double bound) {
  for (std::size_t i = 0; i < core::kLatencyBounds.size(); ++i)
    if (core::kLatencyBounds[i] == bound) return i;
  ADD_FAILURE() << "no bucket " << bound;
  return 0;
}

// A bucket's upper bound is inclusive, as the exposition's "le" says.
TEST(DurationHistogram, CountsCumulativelyWithInclusiveBounds) {
  core::DurationHistogram h;
  h.observe(milliseconds(1));     // le 0.001
  h.observe(microseconds(1001));  // le 0.0025
  h.observe(milliseconds(-5));    // a clock step back counts as nothing
  h.observe(seconds(30));         // le 30
  h.observe(seconds(31));         // above every bound
  const core::HistogramSnapshot s = h.snapshot();
  EXPECT_EQ(s.buckets[bucketOf(0.001)], 2u);
  EXPECT_EQ(s.buckets[bucketOf(0.0025)], 3u);
  EXPECT_EQ(s.buckets[bucketOf(10)], 3u);
  EXPECT_EQ(s.buckets[bucketOf(30)], 4u);
  EXPECT_EQ(s.count, 5u);
  EXPECT_DOUBLE_EQ(s.sumSeconds, 0.001 + 0.001001 + 30 + 31);
}

TEST(DurationHistogram, LosesNoObservationUnderConcurrentRecording) {
  core::DurationHistogram h;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) h.observe(milliseconds(t * 40));
    });
  }
  for (auto& t : threads) t.join();
  const core::HistogramSnapshot s = h.snapshot();
  EXPECT_EQ(s.count, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.buckets.back(), s.count);
  EXPECT_EQ(s.buckets[bucketOf(0.001)], std::uint64_t{kEach});  // the zero durations
}

}  // namespace
