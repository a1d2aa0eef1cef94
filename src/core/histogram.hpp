#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace core {

// Upper bounds, in seconds, of the buckets every duration histogram of the server counts into:
// from 1 ms (a statement on a warm pool) to 30 s (the longest deadline).
inline constexpr std::array<double, 14> kLatencyBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10,   30};

// What a DurationHistogram has counted.
struct HistogramSnapshot {
  // Observations at or below each of kLatencyBounds, cumulative.
  std::array<std::uint64_t, kLatencyBounds.size()> buckets{};
  std::uint64_t count = 0;  // all observations, those above the last bound included
  double sumSeconds = 0;
};

// Durations counted into the buckets of kLatencyBounds with atomics alone, so that a request
// or a pool checkout records without taking a lock. A snapshot taken while others record is
// consistent in its buckets and count; its sum may miss the newest observations.
class DurationHistogram {
 public:
  void observe(std::chrono::nanoseconds d) noexcept;
  HistogramSnapshot snapshot() const noexcept;

 private:
  // One counter per bucket (not cumulative), the last for what lies above every bound.
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> counts_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

}  // namespace core
