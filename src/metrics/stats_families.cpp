/*
 * Turns one Stats reading into metric families without keeping anything between calls.
 * StatsFamilies passes a single vector through the helpers; each fills its families completely and
 * then moves them in, so the order of the calls is the order of the result. Readings that may be
 * absent (the memo, the due jobs, the standby's reads) leave their family out instead of reporting
 * 0, which a reader could not tell from a real count of nothing.
 */
#include "metrics/stats_families.hpp"

#include <utility>

#include "metrics/family.hpp"

namespace metrics {

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

void addVerification(std::vector<MetricFamily>& out, const auth::VerificationStats& v) {
  MetricFamily runs =
      NewFamily("velmorin_auth_verifications_total",
                "bcrypt comparisons of a login's password, by outcome", MetricType::Counter);
  AddCounter(runs, {{"outcome", "matched"}}, v.matched);
  AddCounter(runs, {{"outcome", "mismatched"}}, v.mismatched);
  AddCounter(runs, {{"outcome", "error"}}, v.failed);
  out.push_back(std::move(runs));

  MetricFamily time = NewFamily("velmorin_auth_verification_seconds",
                                "time of one bcrypt comparison", MetricType::Histogram);
  AddHistogram(time, {}, v.seconds);
  out.push_back(std::move(time));

  // Leaves the whole function, so a family that does not depend on the memo has to be added above
  // this line.
  if (!v.memo) return;
  MetricFamily hits = NewFamily("velmorin_auth_memo_hits_total",
                                "logins the credential memo matched without a bcrypt comparison",
                                MetricType::Counter);
  AddCounter(hits, {}, v.memoHits);
  out.push_back(std::move(hits));
}

// Takes the pools together because a metric name may head only one family in the text format. Each
// pool therefore adds a sample to the same five families, told apart by its "pool" label: two
// pools give two samples in each. The pointers are only borrowed and must stay valid during the
// call.
void addPools(std::vector<MetricFamily>& out,
              const std::vector<std::pair<const char*, const pg::PoolStats*>>& pools) {
  MetricFamily max = NewFamily("velmorin_db_pool_max_connections",
                               "most connections the pool opens", MetricType::Gauge);
  MetricFamily open = NewFamily("velmorin_db_pool_connections", "connections open or being opened",
                                MetricType::Gauge);
  MetricFamily inUse = NewFamily("velmorin_db_pool_connections_in_use",
                                 "connections leased or being opened", MetricType::Gauge);
  MetricFamily wait =
      NewFamily("velmorin_db_pool_wait_seconds", "time a checkout waited for a free connection",
                MetricType::Histogram);
  MetricFamily timeouts =
      NewFamily("velmorin_db_pool_timeouts_total",
                "checkouts that found no free connection in time", MetricType::Counter);
  for (const auto& [name, p] : pools) {
    AddGauge(max, {{"pool", name}}, static_cast<double>(p->maxConnections));
    AddGauge(open, {{"pool", name}}, static_cast<double>(p->open));
    AddGauge(inUse, {{"pool", name}}, static_cast<double>(p->inUse));
    AddHistogram(wait, {{"pool", name}}, p->wait);
    AddCounter(timeouts, {{"pool", name}}, p->timeouts);
  }
  // The list holds pointers because the elements of an initializer list are const: families listed
  // by value would be copied, not moved.
  for (MetricFamily* f : {&max, &open, &inUse, &wait, &timeouts}) out.push_back(std::move(*f));
}

void addJobs(std::vector<MetricFamily>& out, const Stats& s) {
  // Only the gauge depends on the outbox having answered. The run counters below come from s.jobs
  // and are exported even when the due jobs could not be counted.
  if (s.due) {
    MetricFamily due =
        NewFamily("velmorin_outbox_due_jobs", "background jobs due now, being worked on or not",
                  MetricType::Gauge);
    AddGauge(due, {{"lane", "write-back"}}, static_cast<double>(s.due->writeBack));
    AddGauge(due, {{"lane", "mail"}}, static_cast<double>(s.due->mail));
    out.push_back(std::move(due));
  }
  MetricFamily runs = NewFamily(
      "velmorin_outbox_job_runs_total",
      "tries of background jobs by how they ended: completed, retried later, abandoned after "
      "the last try, or threw",
      MetricType::Counter);
  // The first element names std::pair so that the list's type can be deduced; the bare braces
  // after it convert to that type. Two lanes with four outcomes give eight samples.
  for (const auto& [lane, l] :
       {std::pair{"write-back", &s.jobs.writeBack}, {"mail", &s.jobs.mail}}) {
    AddCounter(runs, {{"lane", lane}, {"outcome", "completed"}}, l->completed);
    AddCounter(runs, {{"lane", lane}, {"outcome", "retried"}}, l->retried);
    AddCounter(runs, {{"lane", lane}, {"outcome", "abandoned"}}, l->abandoned);
    AddCounter(runs, {{"lane", lane}, {"outcome", "threw"}}, l->threw);
  }
  out.push_back(std::move(runs));
}

// The dropped mails are a count apart from the delivery stats, hence the parameter of their own;
// they are not included in m.failed by this code.
void addMail(std::vector<MetricFamily>& out, const mail::DeliveryStats& m,
             std::uint64_t droppedMails) {
  MetricFamily sent =
      NewFamily("velmorin_mail_sent_total", "mails the SMTP server accepted", MetricType::Counter);
  AddCounter(sent, {}, m.sent);
  out.push_back(std::move(sent));
  MetricFamily failed =
      NewFamily("velmorin_mail_failed_total",
                "mail deliveries that failed before the SMTP server accepted", MetricType::Counter);
  AddCounter(failed, {}, m.failed);
  out.push_back(std::move(failed));
  MetricFamily dropped =
      NewFamily("velmorin_mail_dropped_total",
                "invitations left out because their sender reached smtp.max_mails_per_hour",
                MetricType::Counter);
  AddCounter(dropped, {}, droppedMails);
  out.push_back(std::move(dropped));
}

void addReloads(std::vector<MetricFamily>& out, const Stats& s) {
  MetricFamily reloads =
      NewFamily("velmorin_config_reloads_total",
                "reloads of the configuration file (SIGHUP), by outcome", MetricType::Counter);
  // Both outcomes are written even at 0, so a first failure shows as a step from 0 to 1 and not as
  // a series that appears from nowhere.
  AddCounter(reloads, {{"outcome", "reloaded"}}, s.reloaded);
  AddCounter(reloads, {{"outcome", "failed"}}, s.reloadFailed);
  out.push_back(std::move(reloads));
}

}  // namespace

std::vector<MetricFamily> StatsFamilies(const Stats& s) {
  std::vector<MetricFamily> out;
  addVerification(out, s.verification);
  addPools(out, {{"requests", &s.requestPool}, {"background", &s.backgroundPool}});
  addJobs(out, s);
  addMail(out, s.mail, s.droppedMails);
  addReloads(out, s);
  if (s.standbyReads) {
    MetricFamily reads =
        NewFamily("velmorin_db_read_requests_total",
                  "requests that may read from a standby, by where they read", MetricType::Counter);
    // The pair's order matters: first is the standby, second the primary, so {7, 2} gives 7 for
    // "standby" and 2 for "primary".
    AddCounter(reads, {{"server", "standby"}}, s.standbyReads->first);
    AddCounter(reads, {{"server", "primary"}}, s.standbyReads->second);
    out.push_back(std::move(reads));
  }
  return out;
}

}  // namespace metrics
