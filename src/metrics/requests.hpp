#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <prometheus/metric_family.h>

#include "core/histogram.hpp"
#include "http/server.hpp"
#include "metrics/labels.hpp"

namespace metrics {

// The request metrics, recorded from the server's answer observer with atomics alone: no lock
// and no allocation on the request path.
class RequestMetrics {
 public:
  void Observe(const http::Answered& a) noexcept;

  // velmorin_http_requests_total by method, route and status; and by route, for the routes
  // that saw a request: velmorin_http_request_duration_seconds,
  // velmorin_http_request_body_bytes_total and velmorin_http_response_body_bytes_total.
  std::vector<prometheus::MetricFamily> Families() const;

 private:
  // Counters of (method, route, status) in an open-addressed table whose keys are only ever
  // added: a request finds or claims its slot with one compare-and-swap at most. The labels
  // are from fixed lists and statuses from the server's own answers, so the table holds all of
  // them in practice; a request that finds no slot within kProbes still counts, as status
  // "other" of its method and route.
  static constexpr std::size_t kSlots = 4096;
  static constexpr std::size_t kProbes = 64;
  struct Slot {
    std::atomic<std::uint32_t> key{0};  // 0: free
    std::atomic<std::uint64_t> count{0};
  };
  struct Route {
    core::DurationHistogram latency;
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
  };

  std::array<Slot, kSlots> slots_{};
  std::array<std::atomic<std::uint64_t>, kMethods.size() * kRoutes.size()> unslotted_{};
  std::array<Route, kRoutes.size()> routes_{};
};

}  // namespace metrics
