/*
 * Feeds the metrics exporter fixed numbers and looks for the exact lines in the text it renders.
 * The exporter is built around a function that returns the current Stats and is asked again at
 * each render, so a test can change the figures between two scrapes. Requests take another way in:
 * they are handed over one at a time through Observe and add up inside the exporter.
 */
#include "metrics/exporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A histogram with one observation of 2 ms and one of 40 s.
core::HistogramSnapshot twoTimes() {
  // The two times are chosen for the buckets. 2 ms lies above 0.001 and below 0.0025, while 40 s
  // lies above the 30 bucket and is counted only in +Inf. As buckets are cumulative, the expected
  // counts are 0 at 0.001, 1 from 0.0025 up to 30 and 2 at +Inf, with a sum of 40.002.
  core::DurationHistogram h;
  h.observe(std::chrono::milliseconds(2));
  h.observe(std::chrono::seconds(40));
  return h.snapshot();
}

// The designated initialisers have to keep the order in which the fields are declared. The zero
// for due write-back jobs is deliberate: a zero must still appear as a sample, since a missing one
// means that the count could not be read.
metrics::Stats knownStats() {
  metrics::Stats s;
  s.requestPool = {.maxConnections = 16, .open = 3, .inUse = 1, .wait = twoTimes(), .timeouts = 4};
  s.backgroundPool = {.maxConnections = 6, .open = 6, .inUse = 0, .wait = {}, .timeouts = 0};
  s.verification = {.matched = 5,
                    .mismatched = 2,
                    .failed = 1,
                    .seconds = twoTimes(),
                    .memo = true,
                    .memoHits = 9};
  s.jobs.writeBack = {.completed = 7, .retried = 0, .abandoned = 0, .threw = 1};
  s.jobs.mail = {.completed = 2, .retried = 3, .abandoned = 1, .threw = 0};
  s.mail = {.sent = 2, .failed = 4};
  // This field holds either the counts or an error, which is why the counts are wrapped in their
  // type here.
  s.due = store::DueJobs{.writeBack = 0, .mail = 5};
  return s;
}

std::string render(const metrics::Exporter& e) {
  auto text = e.Render();
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string. After a failure the empty string lets the caller's own checks fail
  // instead of reading a missing text.
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : "";
}

TEST(Exporter, ExposesTheStatsInTheTextFormat) {
  const metrics::Exporter e([] { return knownStats(); });
  const std::string text = render(e);
  for (const char* line : {
           "# TYPE velmorin_auth_verifications_total counter",
           "velmorin_auth_verifications_total{outcome=\"matched\"} 5",
           "velmorin_auth_verifications_total{outcome=\"mismatched\"} 2",
           "velmorin_auth_verifications_total{outcome=\"error\"} 1",
           "# TYPE velmorin_auth_verification_seconds histogram",
           "velmorin_auth_verification_seconds_count 2",
           "velmorin_auth_verification_seconds_sum 40.002",
           "velmorin_auth_verification_seconds_bucket{le=\"0.001\"} 0",
           "velmorin_auth_verification_seconds_bucket{le=\"0.0025\"} 1",
           "velmorin_auth_verification_seconds_bucket{le=\"30\"} 1",
           "velmorin_auth_verification_seconds_bucket{le=\"+Inf\"} 2",
           "velmorin_auth_memo_hits_total 9",
           "# TYPE velmorin_db_pool_connections gauge",
           "velmorin_db_pool_connections{pool=\"requests\"} 3",
           "velmorin_db_pool_connections{pool=\"background\"} 6",
           "velmorin_db_pool_connections_in_use{pool=\"requests\"} 1",
           "velmorin_db_pool_max_connections{pool=\"requests\"} 16",
           "velmorin_db_pool_wait_seconds_count{pool=\"requests\"} 2",
           "velmorin_db_pool_wait_seconds_bucket{pool=\"requests\",le=\"+Inf\"} 2",
           "velmorin_db_pool_timeouts_total{pool=\"requests\"} 4",
           "velmorin_outbox_due_jobs{lane=\"write-back\"} 0",
           "velmorin_outbox_due_jobs{lane=\"mail\"} 5",
           "velmorin_outbox_job_runs_total{lane=\"write-back\",outcome=\"completed\"} 7",
           "velmorin_outbox_job_runs_total{lane=\"write-back\",outcome=\"threw\"} 1",
           "velmorin_outbox_job_runs_total{lane=\"mail\",outcome=\"retried\"} 3",
           "velmorin_outbox_job_runs_total{lane=\"mail\",outcome=\"abandoned\"} 1",
           "velmorin_mail_sent_total 2",
           "velmorin_mail_failed_total 4",
           "velmorin_metrics_scrape_errors_total{source=\"outbox\"} 0",
       }) {
    // The line breaks on both sides make this a match of a whole line, so an expected value of 5
    // is not satisfied by 50. It also means that the very first line of the text could not be
    // matched.
    EXPECT_THAT(text, HasSubstr(std::string("\n") + line + "\n"));
  }
}

// A count of due jobs that could not be had leaves its family out of that scrape and is counted;
// the rest is served as ever.
TEST(Exporter, AnUnreadableOutboxIsAScrapeErrorNotAFailedScrape) {
  // Captured by reference, so the same exporter can be moved from failing to working between two
  // renders.
  bool readable = false;
  const metrics::Exporter e([&readable] {
    metrics::Stats s = knownStats();
    // Turning the memo off must drop its whole family, even though memoHits is still 9 in these
    // figures.
    s.verification.memo = false;
    if (!readable) s.due = core::statusError(503, "database busy");
    return s;
  });
  std::string text = render(e);
  EXPECT_THAT(text, Not(HasSubstr("velmorin_outbox_due_jobs")));
  EXPECT_THAT(text, Not(HasSubstr("velmorin_auth_memo_hits_total")));
  EXPECT_THAT(text, HasSubstr("\nvelmorin_mail_sent_total 2\n"));
  // The failure shows up in the very scrape it happened in, so the outbox result has to be looked
  // at before this counter is written out. Rendering counts it although the exporter is const
  // here.
  EXPECT_THAT(text, HasSubstr("\nvelmorin_metrics_scrape_errors_total{source=\"outbox\"} 1\n"));
  text = render(e);
  EXPECT_THAT(text, HasSubstr("\nvelmorin_metrics_scrape_errors_total{source=\"outbox\"} 2\n"));
  readable = true;
  text = render(e);
  EXPECT_THAT(text, HasSubstr("\nvelmorin_outbox_due_jobs{lane=\"mail\"} 5\n"));
  // The counter stays at 2 after the recovery: it adds up failures over the exporter's life and
  // does not describe the present state.
  EXPECT_THAT(text, HasSubstr("\nvelmorin_metrics_scrape_errors_total{source=\"outbox\"} 2\n"));
}

TEST(Exporter, ObservedRequestsAppearInTheExposition) {
  // Not const, unlike in the tests above, because Observe changes the exporter's totals.
  metrics::Exporter e([] { return knownStats(); });
  http::Answered a;
  a.method = "REPORT";
  a.route = "carddav";
  a.status = 207;
  a.bytesIn = 120;
  a.bytesOut = 4000;
  e.Observe(a);
  const std::string text = render(e);
  // The request count is split by method, route and status, but the byte totals and the duration
  // histogram by route alone, which keeps the number of series down. Only the count of durations
  // is checked, since the test sets no duration.
  EXPECT_THAT(text, HasSubstr("\nvelmorin_http_requests_total{method=\"REPORT\",route=\"carddav\","
                              "status=\"207\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("\nvelmorin_http_request_body_bytes_total{route=\"carddav\"} 120\n"));
  EXPECT_THAT(text,
              HasSubstr("\nvelmorin_http_response_body_bytes_total{route=\"carddav\"} 4000\n"));
  EXPECT_THAT(text,
              HasSubstr("\nvelmorin_http_request_duration_seconds_count{route=\"carddav\"} 1\n"));
}

}  // namespace
