#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "core/result.hpp"
#include "http/server.hpp"
#include "metrics/requests.hpp"
#include "metrics/stats.hpp"

namespace metrics {

// Everything the metrics show: the requests it is told of, and what `read` returns at each
// scrape (the backend's stats). A count of due jobs that `read` could not get is left out of
// that scrape and counted in velmorin_metrics_scrape_errors_total{source="outbox"}.
class Exporter final : public prometheus::Collectable {
 public:
  using StatsReader = std::function<Stats()>;
  explicit Exporter(StatsReader read);

  // The answer observer of the server (http::ServerOptions::onAnswered), or a part of one.
  void Observe(const http::Answered& a) noexcept { requests_.Observe(a); }

  std::vector<prometheus::MetricFamily> Collect() const override;
  // The families of Collect in the text exposition format (version 0.0.4).
  core::Result<std::string> Render() const;

 private:
  StatsReader read_;
  RequestMetrics requests_;
  mutable std::atomic<std::uint64_t> outboxReadErrors_{0};
};

}  // namespace metrics
