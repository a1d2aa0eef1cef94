/*
 * Each scrape is built afresh: Collect joins the request counters with one reading of the stats
 * callback, and Render turns the result into text. The one value changed here is the count of
 * failed outbox readings, an atomic because Collect is const and scrapes may overlap.
 */
#include "metrics/exporter.hpp"

#include <prometheus/text_serializer.h>

#include <exception>
#include <sstream>
#include <utility>

#include "metrics/family.hpp"
#include "metrics/stats_families.hpp"

namespace metrics {

Exporter::Exporter(StatsReader read) : read_(std::move(read)) {}

std::vector<prometheus::MetricFamily> Exporter::Collect() const {
  std::vector<prometheus::MetricFamily> out = requests_.Families();
  const Stats stats = read_();
  // Counted before the load below, so the scrape that misses the due jobs already reports its own
  // failure.
  if (!stats.due) outboxReadErrors_.fetch_add(1, std::memory_order_relaxed);
  for (auto& f : StatsFamilies(stats)) out.push_back(std::move(f));
  prometheus::MetricFamily errors =
      NewFamily("velmorin_metrics_scrape_errors_total",
                "parts of a scrape that could not be read and were left out, by source",
                prometheus::MetricType::Counter);
  AddCounter(errors, {{"source", "outbox"}}, outboxReadErrors_.load(std::memory_order_relaxed));
  out.push_back(std::move(errors));
  return out;
}

core::Result<std::string> Exporter::Render() const {
  try {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, Collect());
    return text.str();
  } catch (const std::exception& e) {
    return core::plainError(std::string("failed to render metrics: ") + e.what());
  }
}

}  // namespace metrics
