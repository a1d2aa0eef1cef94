/*
 * Builds Prometheus families sample by sample; each Add function fills only its own kind of value
 * without checking the family's type, so callers must match it to the one given to NewFamily.
 */
#include "metrics/family.hpp"

#include <limits>
#include <utility>

namespace metrics {

prometheus::MetricFamily NewFamily(std::string name, std::string help,
                                   prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void AddCounter(prometheus::MetricFamily& f, Labels labels, std::uint64_t value) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  // A double holds whole counts exactly up to 2^53.
  m.counter.value = static_cast<double>(value);
  f.metric.push_back(std::move(m));
}

void AddGauge(prometheus::MetricFamily& f, Labels labels, double value) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

void AddHistogram(prometheus::MetricFamily& f, Labels labels, const core::HistogramSnapshot& h) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.histogram.sample_count = h.count;
  m.histogram.sample_sum = h.sumSeconds;
  // Prometheus buckets are cumulative, so h.buckets must already hold running totals. The infinite
  // bucket equals the count: with count 5 and 4 in the last finite bucket, one observation
  // exceeded every bound.
  for (std::size_t i = 0; i < core::kLatencyBounds.size(); ++i)
    m.histogram.bucket.push_back({h.buckets[i], core::kLatencyBounds[i]});
  m.histogram.bucket.push_back({h.count, std::numeric_limits<double>::infinity()});
  f.metric.push_back(std::move(m));
}

}  // namespace metrics
