#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "core/histogram.hpp"

// Small builders of the exposition's families, for values the server counted itself.
namespace metrics {

using Labels = std::vector<prometheus::ClientMetric::Label>;

prometheus::MetricFamily NewFamily(std::string name, std::string help, prometheus::MetricType type);

// Appends one sample to a counter, gauge or histogram family.
void AddCounter(prometheus::MetricFamily& f, Labels labels, std::uint64_t value);
void AddGauge(prometheus::MetricFamily& f, Labels labels, double value);
void AddHistogram(prometheus::MetricFamily& f, Labels labels, const core::HistogramSnapshot& h);

}  // namespace metrics
