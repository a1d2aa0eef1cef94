/*
 * Counts answered requests in atomics and turns the counts into metric families on demand. Observe
 * packs method, route and status into one integer key, finds or claims a table slot for it, then
 * adds time and bytes to the route's totals. Families unpacks the keys again. Both may run at
 * once, so one scrape can catch a request in some families and not yet in others.
 */
#include "metrics/requests.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "metrics/family.hpp"

namespace metrics {

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Statuses are three digits (RFC 9110 15); anything else is kept as 0.
constexpr std::uint32_t kStatuses = 1000;

// Mixed-radix packing, plus 1 so that no key equals 0, the mark of a free slot. PUT (3), health
// (6) and 204 give (3 * 10 + 6) * 1000 + 204 + 1 = 36205; the largest key is 190000.
std::uint32_t keyOf(std::size_t method, std::size_t route, int status) {
  const std::uint32_t s = status >= 0 && static_cast<std::uint32_t>(status) < kStatuses
                              ? static_cast<std::uint32_t>(status)
                              : 0;
  return static_cast<std::uint32_t>(method * kRoutes.size() + route) * kStatuses + s + 1;
}

struct Tally {
  std::size_t method;
  std::size_t route;
  std::string status;
  std::uint64_t count;
};

}  // namespace

void RequestMetrics::Observe(const http::Answered& a) noexcept {
  const std::size_t method = MethodIndex(a.method);
  const std::size_t route = RouteIndex(a.route);
  const std::uint32_t key = keyOf(method, route, a.status);
  // Fibonacci hashing: the top 12 bits of the product pick one of the 4096 slots.
  static_assert(kSlots == 4096);
  // The unsigned product wraps modulo 2^32, and the shift by 20 leaves 0 to 4095; another kSlots
  // needs another shift.
  const std::size_t home = (key * 2654435761u) >> 20;
  bool counted = false;
  for (std::size_t i = 0; i < kProbes && !counted; ++i) {
    Slot& slot = slots_[(home + i) % kSlots];
    std::uint32_t held = slot.key.load(std::memory_order_acquire);
    // A lost race stores the winner's key in `held`, so a thread beaten by the same key still
    // counts in this slot. The strong form matters: a spurious failure would leave `held` at 0 and
    // push the key on to a second slot.
    if (held == 0 && slot.key.compare_exchange_strong(held, key, std::memory_order_acq_rel)) {
      held = key;
    }
    if (held == key) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
  }
  if (!counted) unslotted_[method * kRoutes.size() + route].fetch_add(1, std::memory_order_relaxed);

  Route& r = routes_[route];
  r.latency.observe(a.elapsed);
  r.bytesIn.fetch_add(a.bytesIn, std::memory_order_relaxed);
  r.bytesOut.fetch_add(a.bytesOut, std::memory_order_relaxed);
}

std::vector<MetricFamily> RequestMetrics::Families() const {
  std::vector<Tally> tallies;
  for (const Slot& slot : slots_) {
    const std::uint32_t key = slot.key.load(std::memory_order_acquire);
    const std::uint64_t count = slot.count.load(std::memory_order_relaxed);
    // A slot just claimed may still have a count of 0; it waits for the next scrape.
    if (key == 0 || count == 0) continue;
    // Reverses keyOf: 36205 becomes 36204, so combo 36 and status 204, then method 3 and route 6.
    const std::uint32_t k = key - 1;
    const std::size_t combo = k / kStatuses;
    tallies.push_back(
        {combo / kRoutes.size(), combo % kRoutes.size(), std::to_string(k % kStatuses), count});
  }
  for (std::size_t i = 0; i < unslotted_.size(); ++i) {
    const std::uint64_t count = unslotted_[i].load(std::memory_order_relaxed);
    if (count > 0) tallies.push_back({i / kRoutes.size(), i % kRoutes.size(), "other", count});
  }
  // Table order depends on the hash, so sorting keeps the output order steady between scrapes.
  // Statuses compare as text, which puts "other" after the digits.
  std::sort(tallies.begin(), tallies.end(), [](const Tally& x, const Tally& y) {
    return std::tie(x.method, x.route, x.status) < std::tie(y.method, y.route, y.status);
  });

  MetricFamily requests =
      NewFamily("velmorin_http_requests_total", "answered requests by method, route and status",
                MetricType::Counter);
  for (const Tally& t : tallies) {
    AddCounter(requests,
               {{"method", std::string(kMethods[t.method])},
                {"route", std::string(kRoutes[t.route])},
                {"status", t.status}},
               t.count);
  }

  MetricFamily duration = NewFamily(
      "velmorin_http_request_duration_seconds",
      "time from a request's first byte to its answer's last, by route", MetricType::Histogram);
  MetricFamily bytesIn = NewFamily("velmorin_http_request_body_bytes_total",
                                   "request body bytes read, by route", MetricType::Counter);
  MetricFamily bytesOut = NewFamily("velmorin_http_response_body_bytes_total",
                                    "answer body bytes sent, by route", MetricType::Counter);
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const core::HistogramSnapshot latency = routes_[i].latency.snapshot();
    // Observe records the latency before the bytes, so a route without a latency sample is left
    // out of all three families.
    if (latency.count == 0) continue;
    const Labels route{{"route", std::string(kRoutes[i])}};
    AddHistogram(duration, route, latency);
    AddCounter(bytesIn, route, routes_[i].bytesIn.load(std::memory_order_relaxed));
    AddCounter(bytesOut, route, routes_[i].bytesOut.load(std::memory_order_relaxed));
  }

  std::vector<MetricFamily> out;
  out.push_back(std::move(requests));
  out.push_back(std::move(duration));
  out.push_back(std::move(bytesIn));
  out.push_back(std::move(bytesOut));
  return out;
}

}  // namespace metrics
