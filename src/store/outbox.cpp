/*
 * Keeps background jobs as rows of the outbox table and hands them to workers one at a time. Jobs
 * come in through Enqueue or, inside a larger statement, through OutboxInsert with the parameters
 * of OutboxParams. ClaimDue locks a due row and moves its open transaction into a ClaimedJob,
 * where done() deletes the row or later() postpones it, and then commits. ReserveMail stores no
 * job; it only grants and counts a sender's hourly allowance in mail_quota.
 */
#include "store/outbox.hpp"

#include <algorithm>
#include <string_view>

namespace store {

namespace {

constexpr std::size_t kArgs = 5;

// The jobs of OutboxParams.
constexpr std::string_view kInsert =
    "INSERT INTO outbox (lane, a, b, c, d, e, kind) SELECT * FROM unnest($outbox_lane::text[], "
    "$outbox_a::text[], $outbox_b::text[], $outbox_c::text[], $outbox_d::text[], "
    "$outbox_e::text[], $outbox_kind::text[])";
// The names of the argument columns, in their order.
constexpr std::string_view kArgNames[] = {"outbox_a", "outbox_b", "outbox_c", "outbox_d",
                                          "outbox_e"};
// ClaimDue reads these columns by position. Ordering by id, not due_at, puts a retried job that is
// due again before newer ones.
constexpr std::string_view kClaim =
    "SELECT id, attempts, a, b, c, d, e, "
    "id || '.' || (EXTRACT(EPOCH FROM created_at) * 1000000)::bigint, kind FROM outbox "
    "WHERE lane = $1 AND due_at <= now() ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED";
constexpr std::string_view kDone = "DELETE FROM outbox WHERE id = $1";
// now() is the start of the transaction, which ClaimDue opened, so the delay runs from the claim:
// with 60 seconds, a job that fails after 20 is due 40 seconds later.
constexpr std::string_view kLater =
    "UPDATE outbox SET attempts = attempts + 1, due_at = now() + make_interval(secs => $2) "
    "WHERE id = $1";
constexpr std::string_view kAnyDue = "SELECT EXISTS (SELECT 1 FROM outbox WHERE due_at <= now())";
constexpr std::string_view kCountDue =
    "SELECT count(*) FILTER (WHERE lane = $1), count(*) FILTER (WHERE lane = $2) FROM outbox "
    "WHERE due_at <= now()";

// The sender's lock, count and allowance of ReserveMail, in its transaction.
constexpr std::string_view kLockSender =
    "SELECT pg_advisory_xact_lock(hashtext('outbox mail'), hashtext($1))";
constexpr std::string_view kForgetPastHours =
    "DELETE FROM mail_quota WHERE sender = $1 AND hour_start < date_trunc('hour', now())";
constexpr std::string_view kMailCounts =
    "SELECT COALESCE((SELECT queued FROM mail_quota WHERE sender = $1), 0), "
    "(SELECT count(*) FROM outbox WHERE lane = 'mail' AND a = $1)";
// A conflict adds to the row and leaves its hour_start alone, which holds only because
// kForgetPastHours has already removed a row of an earlier hour.
constexpr std::string_view kCountQueued =
    "INSERT INTO mail_quota (sender, hour_start, queued) "
    "VALUES ($1, date_trunc('hour', now()), $2) "
    "ON CONFLICT (sender) DO UPDATE SET queued = mail_quota.queued + EXCLUDED.queued";

const char* laneName(OutboxLane lane) { return lane == OutboxLane::Mail ? "mail" : "write-back"; }

}  // namespace

// Builds one array per column, where position n of each array belongs to job n. Missing arguments
// become empty strings, because unnest would fill a shorter array with NULL, which the columns
// refuse. Arguments past the fifth are dropped.
NamedParams OutboxParams(const std::vector<OutboxJob>& jobs) {
  std::vector<std::string> lanes;
  std::vector<std::vector<std::string>> columns(kArgs);
  for (const OutboxJob& job : jobs) {
    lanes.emplace_back(laneName(job.lane));
    for (std::size_t i = 0; i < kArgs; ++i)
      columns[i].push_back(i < job.args.size() ? job.args[i] : std::string());
  }
  std::vector<std::string> kinds;
  for (const OutboxJob& job : jobs) kinds.push_back(job.kind);
  NamedParams out{{"outbox_lane", pg::TextArray(lanes)}};
  for (std::size_t i = 0; i < kArgs; ++i) out.push_back({kArgNames[i], pg::TextArray(columns[i])});
  out.push_back({"outbox_kind", pg::TextArray(kinds)});
  return out;
}

// kInsert ends in its FROM clause, so a WHERE can follow. Both strings become SQL text as they
// are; values belong in the parameters.
std::string OutboxInsert(const std::string& name, const std::string& when) {
  return name + " AS (" + std::string(kInsert) + " WHERE " + when + ")";
}

core::Result<void> Enqueue(pg::Pool& pool, const std::vector<OutboxJob>& jobs) {
  if (jobs.empty()) return core::ok();
  static const core::Result<NamedStatement> insert = NamedStatement::Of(kInsert);
  if (!insert) return core::fail(insert.error());
  auto params = insert->params(OutboxParams(jobs));
  if (!params) return core::fail(std::move(params).error());
  auto r = pool.exec(insert->text(), *params);
  if (!r) return core::fail(std::move(r).error());
  return core::ok();
}

ClaimedJob::ClaimedJob(pg::Transaction tx, std::int64_t id, int attempts, OutboxJob job)
    : tx_(std::move(tx)), id_(id), attempts_(attempts), job_(std::move(job)) {}

core::Result<void> ClaimedJob::done() {
  if (finished_) return core::ok();
  if (auto r = tx_.exec(kDone, {id_}); !r) return core::fail(std::move(r).error());
  auto committed = tx_.commit();
  finished_ = committed.has_value();
  return committed;
}

core::Result<void> ClaimedJob::later(int seconds) {
  if (finished_) return core::ok();
  if (auto r = tx_.exec(kLater, {id_, seconds}); !r) return core::fail(std::move(r).error());
  return tx_.commit();
}

core::Result<std::optional<ClaimedJob>> ClaimDue(pg::Pool& pool, OutboxLane lane) {
  auto tx = pool.begin();
  if (!tx) return core::fail(std::move(tx).error());
  auto rows = tx->query(kClaim, {laneName(lane)});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<ClaimedJob>();
  const pg::Row& row = rows->rows.front();
  // The five arguments take columns 2 to 6 of kClaim, so the key is column 7 and the kind column
  // 8.
  OutboxJob job{lane, {}, row.text(2 + kArgs), row.text(3 + kArgs)};
  for (std::size_t i = 0; i < kArgs; ++i) job.args.push_back(row.text(2 + i));
  return std::optional<ClaimedJob>(
      ClaimedJob(std::move(*tx), row.int64(0), static_cast<int>(row.int64(1)), std::move(job)));
}

core::Result<std::int64_t> ReserveMail(pg::Pool& pool, const std::string& sender,
                                       std::int64_t wanted, std::int64_t perHour) {
  auto tx = pool.begin();
  if (!tx) return core::fail(std::move(tx).error());
  // Must come before the counts are read: a second store of the same sender waits here until the
  // first one's transaction ends, then reads the updated numbers.
  if (auto r = tx->query(kLockSender, {sender}); !r) return core::fail(std::move(r).error());
  if (auto r = tx->exec(kForgetPastHours, {sender}); !r) return core::fail(std::move(r).error());
  auto counts = tx->queryRow(kMailCounts, {sender});
  if (!counts) return core::fail(std::move(counts).error());
  // The larger count decides, not the sum, since a mail queued this hour and still waiting is in
  // both. With perHour 100, 70 queued and 90 waiting, room is 10, so 25 wanted get 10; a negative
  // room grants 0.
  const std::int64_t room = perHour - std::max(counts->int64(0), counts->int64(1));
  const std::int64_t granted = std::max<std::int64_t>(0, std::min(wanted, room));
  if (granted > 0) {
    if (auto r = tx->exec(kCountQueued, {sender, granted}); !r)
      return core::fail(std::move(r).error());
  }
  if (auto r = tx->commit(); !r) return core::fail(std::move(r).error());
  return granted;
}

core::Result<bool> AnyDue(pg::Pool& pool) {
  auto row = pool.queryRow(kAnyDue);
  if (!row) return core::fail(std::move(row).error());
  return row->text(0) == "t";
}

core::Result<DueJobs> CountDue(pg::Pool& pool) {
  // The order of the lanes here must match the order of the fields in DueJobs.
  auto row =
      pool.queryRow(kCountDue, {laneName(OutboxLane::WriteBack), laneName(OutboxLane::Mail)});
  if (!row) return core::fail(std::move(row).error());
  return DueJobs{row->int64(0), row->int64(1)};
}

}  // namespace store
