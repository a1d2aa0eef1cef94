/*
 * Keeps a queue of jobs in the PostgreSQL table outbox, split into lanes. Jobs enter as six
 * parallel text arrays, either through a statement of their own or as a WITH part of a larger
 * write, which then stores them together with its own rows or not at all. A claim locks one due
 * row and hands its open transaction to the ClaimedJob, which ends it by deleting the row or by
 * putting it off.
 */
#include "store/outbox.hpp"

#include <string_view>

namespace store {

namespace {

// The argument columns a to e. With the lane they make the six arrays that both insert statements
// and Enqueue spell out, so all of these change together.
constexpr std::size_t kArgs = 5;

constexpr std::string_view kInsert =
    "INSERT INTO outbox (lane, a, b, c, d, e) SELECT * FROM unnest($1::text[], $2::text[], "
    "$3::text[], $4::text[], $5::text[], $6::text[])";
// SKIP LOCKED lets concurrent claimers of a lane take different rows instead of waiting for each
// other.
constexpr std::string_view kClaim =
    "SELECT id, attempts, a, b, c, d, e FROM outbox WHERE lane = $1 AND due_at <= now() "
    "ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED";
constexpr std::string_view kDone = "DELETE FROM outbox WHERE id = $1";
// now() is the start of the claiming transaction, so the delay counts from the claim: a job that
// ran 20 seconds before later(60) is due again 40 seconds after.
constexpr std::string_view kLater =
    "UPDATE outbox SET attempts = attempts + 1, due_at = now() + make_interval(secs => $2) "
    "WHERE id = $1";
constexpr std::string_view kAnyDue = "SELECT EXISTS (SELECT 1 FROM outbox WHERE due_at <= now())";
// A plain read does not skip locked rows, so jobs claimed at the moment count too.
constexpr std::string_view kCountDue =
    "SELECT count(*) FILTER (WHERE lane = $1), count(*) FILTER (WHERE lane = $2) FROM outbox "
    "WHERE due_at <= now()";

const char* laneName(OutboxLane lane) { return lane == OutboxLane::Mail ? "mail" : "write-back"; }

}  // namespace

std::vector<std::string> OutboxParams(const std::vector<OutboxJob>& jobs) {
  std::vector<std::string> lanes;
  std::vector<std::vector<std::string>> columns(kArgs);
  for (const OutboxJob& job : jobs) {
    lanes.emplace_back(laneName(job.lane));
    // Absent arguments become "", which keeps the arrays equally long; unnest would fill a shorter
    // one with NULL.
    for (std::size_t i = 0; i < kArgs; ++i)
      columns[i].push_back(i < job.args.size() ? job.args[i] : std::string());
  }
  std::vector<std::string> out{pg::TextArray(lanes)};
  for (const auto& column : columns) out.push_back(pg::TextArray(column));
  return out;
}

// With `first` 7 the arrays are $7 to $12, in the order OutboxParams returns them. `name` and
// `when` go into the statement as SQL text.
std::string OutboxInsert(const std::string& name, int first, const std::string& when) {
  std::string params;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) params += ", ";
    params += "$" + std::to_string(first + i) + "::text[]";
  }
  return name + " AS (INSERT INTO outbox (lane, a, b, c, d, e) SELECT * FROM unnest(" + params +
         ") WHERE " + when + ")";
}

core::Result<void> Enqueue(pg::Pool& pool, const std::vector<OutboxJob>& jobs) {
  if (jobs.empty()) return core::ok();
  const std::vector<std::string> p = OutboxParams(jobs);
  auto r = pool.exec(kInsert, {p[0], p[1], p[2], p[3], p[4], p[5]});
  if (!r) return core::fail(std::move(r).error());
  return core::ok();
}

ClaimedJob::ClaimedJob(pg::Transaction tx, std::int64_t id, int attempts, OutboxJob job)
    : tx_(std::move(tx)), id_(id), attempts_(attempts), job_(std::move(job)) {}

core::Result<void> ClaimedJob::done() {
  if (auto r = tx_.exec(kDone, {id_}); !r) return core::fail(std::move(r).error());
  return tx_.commit();
}

core::Result<void> ClaimedJob::later(int seconds) {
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
  OutboxJob job{lane, {}};
  // Columns 0 and 1 are the id and the attempts.
  for (std::size_t i = 0; i < kArgs; ++i) job.args.push_back(row.text(2 + i));
  return std::optional<ClaimedJob>(
      ClaimedJob(std::move(*tx), row.int64(0), static_cast<int>(row.int64(1)), std::move(job)));
}

core::Result<bool> AnyDue(pg::Pool& pool) {
  auto row = pool.queryRow(kAnyDue);
  if (!row) return core::fail(std::move(row).error());
  return row->text(0) == "t";
}

core::Result<DueJobs> CountDue(pg::Pool& pool) {
  auto row =
      pool.queryRow(kCountDue, {laneName(OutboxLane::WriteBack), laneName(OutboxLane::Mail)});
  if (!row) return core::fail(std::move(row).error());
  return DueJobs{row->int64(0), row->int64(1)};
}

}  // namespace store
