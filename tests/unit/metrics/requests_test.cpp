/*
 * Feeds finished requests to metrics::RequestMetrics and reads the result back as Prometheus
 * metric families. Small helpers find a family by name and flatten its series into a map from
 * label text to value, so the first test can compare whole families, including that no extra
 * series exist. The second test overfills the request table from several threads and checks only
 * the totals, because which series get a slot depends on thread timing.
 */
#include "metrics/requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The defaults let a test name only the values it cares about; a request without an explicit time
// counts as 1 ms, which matters for the histogram numbers below.
http::Answered answered(std::string_view method, std::string_view route, int status,
                        std::uint64_t in = 0, std::uint64_t out = 0,
                        milliseconds elapsed = milliseconds(1)) {
  http::Answered a;
  a.method = method;
  a.route = route;
  a.status = status;
  a.bytesIn = in;
  a.bytesOut = out;
  a.elapsed = elapsed;
  return a;
}

// The result refers into the vector passed in, so that vector has to outlive it. When the name is
// missing the test is marked failed and an empty static family is returned, which keeps the
// reference valid.
const prometheus::MetricFamily& family(const std::vector<prometheus::MetricFamily>& fs,
                                       const std::string& name) {
  for (const auto& f : fs)
    if (f.name == name) return f;
  ADD_FAILURE() << "no family " << name;
  static const prometheus::MetricFamily kNone;
  return kNone;
}

// Labels keep the order of the metric, giving for example "method=PUT,route=caldav,status=201".
// The expected strings therefore also fix the label order.
std::string labelsOf(const prometheus::ClientMetric& m) {
  std::string out;
  for (const auto& l : m.label) out += (out.empty() ? "" : ",") + l.name + "=" + l.value;
  return out;
}

// The counter value of each series, by its labels.
std::map<std::string, double> counters(const prometheus::MetricFamily& f) {
  std::map<std::string, double> out;
  for (const auto& m : f.metric) out[labelsOf(m)] = m.counter.value;
  return out;
}

TEST(RequestMetrics, CountsByMethodRouteAndStatusAndBytesAndTimeByRoute) {
  metrics::RequestMetrics m;
  m.Observe(answered("PUT", "caldav", 201, 300, 0, milliseconds(3)));
  m.Observe(answered("PUT", "caldav", 201, 200, 0, milliseconds(40)));
  m.Observe(answered("PROPFIND", "caldav", 207, 100, 900));
  m.Observe(answered("PROPFIND", "principal", 401, 0, 13));
  m.Observe(answered("BREW", "other", 404, 0, 19));
  // An empty method and route stand for a request that never got that far, and they are counted
  // under "none", unlike the unlisted method BREW, which becomes "other".
  m.Observe(answered("", "", 400, 0, 12));

  const auto fs = m.Families();
  EXPECT_THAT(counters(family(fs, "velmorin_http_requests_total")),
              UnorderedElementsAre(Pair("method=PUT,route=caldav,status=201", 2.0),
                                   Pair("method=PROPFIND,route=caldav,status=207", 1.0),
                                   Pair("method=PROPFIND,route=principal,status=401", 1.0),
                                   Pair("method=none,route=none,status=400", 1.0),
                                   Pair("method=other,route=other,status=404", 1.0)));
  EXPECT_THAT(counters(family(fs, "velmorin_http_request_body_bytes_total")),
              UnorderedElementsAre(Pair("route=caldav", 600.0), Pair("route=none", 0.0),
                                   Pair("route=other", 0.0), Pair("route=principal", 0.0)));
  EXPECT_THAT(counters(family(fs, "velmorin_http_response_body_bytes_total")),
              UnorderedElementsAre(Pair("route=caldav", 900.0), Pair("route=none", 12.0),
                                   Pair("route=other", 19.0), Pair("route=principal", 13.0)));

  const auto& duration = family(fs, "velmorin_http_request_duration_seconds");
  ASSERT_EQ(duration.type, prometheus::MetricType::Histogram);
  // Stops the test before front() is called on an empty list. The check after it relies on caldav
  // being the first route in the output.
  ASSERT_FALSE(duration.metric.empty());
  const auto& caldav = duration.metric.front();
  EXPECT_EQ(labelsOf(caldav), "route=caldav");
  EXPECT_EQ(caldav.histogram.sample_count, 3u);
  // The three caldav requests took 3, 40 and 1 ms, the last by default, which makes 0.044 s. The
  // bucket for 0.001 includes its bound and so holds the 1 ms request, 0.005 adds the 3 ms one,
  // and the last bucket holds all three.
  EXPECT_DOUBLE_EQ(caldav.histogram.sample_sum, 0.044);
  ASSERT_EQ(caldav.histogram.bucket.size(), core::kLatencyBounds.size() + 1);
  EXPECT_EQ(caldav.histogram.bucket[0].cumulative_count, 1u);  // le 0.001
  EXPECT_EQ(caldav.histogram.bucket[2].cumulative_count, 2u);  // le 0.005
  EXPECT_EQ(caldav.histogram.bucket.back().cumulative_count, 3u);
}

// Far more (method, route, status) triples than the table has slots, from several threads: each
// request is counted once, those without a slot as status "other".
TEST(RequestMetrics, LosesNoRequestWhenTheTableFillsUp) {
  metrics::RequestMetrics m;
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m] {
      for (std::string_view method : metrics::kMethods) {
        for (std::string_view route : metrics::kRoutes) {
          // Steps of two from 100 to 598 give 250 statuses for each pair of method and route, the
          // 250.0 used in the total below.
          for (int status = 100; status < 600; status += 2) {
            m.Observe(
                answered(method == "none" ? "" : method, route == "none" ? "" : route, status));
          }
        }
      }
    });
  }
  // All threads are joined before the families are read, so the totals are final.
  for (auto& t : threads) t.join();
  const auto fs = m.Families();
  double total = 0;
  bool folded = false;
  for (const auto& metric : family(fs, "velmorin_http_requests_total").metric) {
    total += metric.counter.value;
    // The status is the last label, so this notices whether any request was folded for lack of a
    // slot.
    folded = folded || metric.label.back().value == "other";
  }
  const double perThread = metrics::kMethods.size() * metrics::kRoutes.size() * 250.0;
  EXPECT_EQ(total, kThreads * perThread);
  EXPECT_TRUE(folded);
  // The duration histograms must add up to the same number, since a request that loses its own
  // status series still has to be timed.
  std::uint64_t timed = 0;
  for (const auto& metric : family(fs, "velmorin_http_request_duration_seconds").metric)
    timed += metric.histogram.sample_count;
  EXPECT_EQ(timed, static_cast<std::uint64_t>(kThreads * perThread));
}

}  // namespace
