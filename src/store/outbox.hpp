#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"
#include "store/named_statement.hpp"

// The outbox: background work that a request acknowledged (an attendee's answer to write into
// the organizer's copies, an invitation to mail), kept in PostgreSQL from the moment the request
// stores it, so that neither a restart nor an outage of the mail server loses it, and shared by
// every instance on the database without two of them doing one job.
namespace store {

enum class OutboxLane { WriteBack, Mail };

// One job: up to five texts in `args`, read as its `kind` says (the kinds of a lane are its
// workers' business; "" is the first kind of each lane, and the one of jobs stored before kinds
// were). A write-back carries organizer, attendee, UID and status; an invitation sender,
// recipient, summary, object path and the stored text.
struct OutboxJob {
  OutboxLane lane = OutboxLane::WriteBack;
  std::vector<std::string> args;
  // A claimed job's name, the same at every try and unique in the installation: its row's id and
  // the microsecond it was stored ("" before it is stored).
  std::string key;
  // What the arguments mean within the lane; "" for the first kind of each lane.
  std::string kind;
};

// The jobs as the text[] parameters that OutboxInsert names (see NamedStatement).
NamedParams OutboxParams(const std::vector<OutboxJob>& jobs);

// A data-modifying WITH item named `name` that inserts the jobs of OutboxParams, when `when` (an
// SQL condition) holds; for a NamedStatement.
std::string OutboxInsert(const std::string& name, const std::string& when);

// Stores the jobs in a statement of their own.
core::Result<void> Enqueue(pg::Pool& pool, const std::vector<OutboxJob>& jobs);

// A job taken for work: its row stays locked by the open transaction until done() or later(),
// so that no other worker takes it meanwhile, and a worker that dies lets it go at once.
class ClaimedJob {
 public:
  ClaimedJob(pg::Transaction tx, std::int64_t id, int attempts, OutboxJob job);
  const OutboxJob& job() const { return job_; }
  int attempts() const { return attempts_; }  // the tries before this one
  // The job is done (or given up): its row goes. Once this succeeded, done() and later() do
  // nothing more.
  core::Result<void> done();
  // The job failed: it is tried again after `seconds`.
  core::Result<void> later(int seconds);

 private:
  pg::Transaction tx_;
  bool finished_ = false;
  std::int64_t id_;
  int attempts_;
  OutboxJob job_;
};

// The oldest job of the lane that is due and that no other worker holds; nullopt when none is.
core::Result<std::optional<ClaimedJob>> ClaimDue(pg::Pool& pool, OutboxLane lane);

// How many of `wanted` new mails of `sender` the outbox takes: as many as leave at most
// `perHour` of theirs queued in this clock hour, and at most `perHour` of theirs waiting in the
// outbox. Those taken are counted at once, under a lock of the sender, so that concurrent stores
// of one user share the allowance.
core::Result<std::int64_t> ReserveMail(pg::Pool& pool, const std::string& sender,
                                       std::int64_t wanted, std::int64_t perHour);

// Whether any job is due now, held by a worker or not.
core::Result<bool> AnyDue(pg::Pool& pool);

// The jobs due now in each lane, held by a worker or not.
struct DueJobs {
  std::int64_t writeBack = 0;
  std::int64_t mail = 0;
};
core::Result<DueJobs> CountDue(pg::Pool& pool);

}  // namespace store
