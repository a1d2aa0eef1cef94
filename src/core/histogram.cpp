/*
 * Sorts each duration into one latency bucket using relaxed atomic additions, and adds the
 * separate counters up into cumulative totals when a snapshot is read.
 */
#include "core/histogram.hpp"

namespace core {

void DurationHistogram::observe(std::chrono::nanoseconds d) noexcept {
  // A negative duration counts as zero, since its cast to unsigned would wrap the sum.
  const std::int64_t nanos = d.count() > 0 ? d.count() : 0;
  const double seconds = static_cast<double>(nanos) / 1e9;
  // A value equal to a bound stays in its bucket: 0.001 s gives index 0, while 31 s passes every
  // bound and reaches the extra last counter.
  std::size_t i = 0;
  while (i < kLatencyBounds.size() && seconds > kLatencyBounds[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

HistogramSnapshot DurationHistogram::snapshot() const noexcept {
  HistogramSnapshot s;
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    below += counts_[i].load(std::memory_order_relaxed);
    s.buckets[i] = below;
  }
  s.count = below + counts_.back().load(std::memory_order_relaxed);
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace core
