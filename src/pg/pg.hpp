#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/histogram.hpp"
#include "core/result.hpp"

struct pg_result;

namespace pg {

// The error text of a single-row query that found nothing.
inline constexpr const char* kNoRows = "no rows in result set";

// A statement parameter, sent in text format; an empty optional is SQL NULL.
class Param {
 public:
  Param(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Param(const std::string& s) : v_(s) {}             // NOLINT
  Param(const char* s) : v_(std::string(s)) {}       // NOLINT
  Param(std::int64_t n) : v_(std::to_string(n)) {}   // NOLINT
  Param(int n) : v_(std::to_string(n)) {}            // NOLINT
  Param(std::nullopt_t) {}                           // NOLINT
  const std::optional<std::string>& value() const { return v_; }

 private:
  std::optional<std::string> v_;
};

// The parameters of one statement: a braced list at the call, or a vector built before it. It
// only refers to them, so they must outlive the call (a temporary of the calling expression does).
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Param> list) : params_(list.begin(), list.size()) {}  // NOLINT
  Params(const std::vector<Param>& params) : params_(params) {}                      // NOLINT
  const Param* begin() const { return params_.data(); }
  const Param* end() const { return params_.data() + params_.size(); }
  std::size_t size() const { return params_.size(); }

 private:
  std::span<const Param> params_;
};

// The items as a PostgreSQL array literal for a text[] parameter: every element quoted, '"' and
// '\' escaped.
std::string TextArray(const std::vector<std::string>& items);

// One result row; columns in select order, NULL as an empty optional.
struct Row {
  std::vector<std::optional<std::string>> cols;
  // Column text, "" for NULL.
  const std::string& text(std::size_t i) const;
  bool isNull(std::size_t i) const { return !cols.at(i).has_value(); }
  std::int64_t int64(std::size_t i) const;
};

struct QueryResult {
  std::vector<Row> rows;
  std::int64_t affected = 0;  // rows affected by INSERT/UPDATE/DELETE
};

// One row of a result read as it arrives; its texts are valid while it is being told.
class RowView {
 public:
  explicit RowView(const pg_result* res) : res_(res) {}
  bool isNull(int i) const;
  // Column text, "" for NULL.
  std::string_view text(int i) const;

 private:
  const pg_result* res_;
};

using EachRow = std::function<void(const RowView&)>;

// SQLSTATE codes the callers tell apart (PostgreSQL appendix A).
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";

// Whether an error with this SQLSTATE is a passing outage rather than a fault of the statement:
// the connection failed (class 08), the server is shutting down, starting or in recovery (57P),
// it has no connection left (53300) or it cannot write (25006, a standby). The pool answers
// those with 503.
bool IsUnavailable(std::string_view sqlState);

// The text of such a 503, from the SQLSTATE ("" when libpq failed to connect) and libpq's or
// the server's message: "database unavailable: " and a reason that names no host, user or
// database, e.g. "too many connections" or "connection refused".
std::string UnavailableReason(std::string_view sqlState, std::string_view message);

class Connection;

// A connection checked out of the pool, given back when destroyed. A connection that failed
// (lost, or left inside a failed transaction) is discarded instead of being reused.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  core::Result<QueryResult> query(std::string_view sql, Params params = {});
  // Like query, but exactly one row is expected; zero rows fail with kNoRows.
  core::Result<Row> queryRow(std::string_view sql, Params params = {});
  core::Result<std::int64_t> exec(std::string_view sql, Params params = {});
  // Runs a query and tells `each` its rows one at a time as they arrive, so that a long result
  // is never held whole; the connection stays busy until the last. The deadline for an answer
  // starts again at every row. A failure may come after some rows were told.
  core::Result<void> each(std::string_view sql, Params params, const EachRow& each);
  // Sends a statement and returns at once; receive() reads its answer, so that the server works
  // while the caller does. Nothing else runs on the lease until then, and a lease given back
  // with an answer unread is closed, not reused.
  core::Result<void> send(std::string_view sql, Params params = {});
  core::Result<QueryResult> receive();

 private:
  friend class Pool;
  friend class Transaction;
  struct State;
  explicit Lease(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A transaction on one leased connection; rolled back on destruction unless committed.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  ~Transaction();
  core::Result<QueryResult> query(std::string_view sql, Params params = {});
  core::Result<Row> queryRow(std::string_view sql, Params params = {});
  core::Result<std::int64_t> exec(std::string_view sql, Params params = {});
  core::Result<void> commit();
  core::Result<void> rollback();

 private:
  friend class Pool;
  explicit Transaction(Lease lease);
  std::optional<Lease> lease_;
  bool done_ = false;
};

// How long the pool waits, each bound on its own; zero waits without a bound. Running out of one
// fails with a status error 503, so that clients are told to come back later.
struct Deadlines {
  // For a free connection when all are leased: "database busy".
  std::chrono::milliseconds poolWait{0};
  // For a new connection to be accepted (libpq's connect_timeout, whole seconds, at least 2).
  std::chrono::milliseconds connect{0};
  // The server's own statement_timeout, set on every connection; a statement it cancels fails
  // with 503 and leaves the connection usable.
  std::chrono::milliseconds statement{0};
  // For the answer to one statement. A server that is frozen never fires its own timeout; after
  // this the connection is closed, never reused, and later statements on its lease fail at once.
  std::chrono::milliseconds result{0};
};

// How a pool is doing, for the metrics.
struct PoolStats {
  std::size_t maxConnections = 0;
  std::size_t open = 0;   // connections open or being opened
  std::size_t inUse = 0;  // of those, the ones leased or being opened
  // How long each checkout waited for a free connection (opening a new one not included).
  core::HistogramSnapshot wait;
  std::uint64_t timeouts = 0;  // checkouts that gave up waiting ("database busy")
};

// Thread-safe pool of at most `maxConnections` connections, opened lazily on demand. Callers
// beyond the limit wait for a free connection, at most `deadlines.poolWait`.
class Pool {
 public:
  // Checks that `url` parses as a PostgreSQL connection string (URL or key=value form);
  // connects to nothing yet.
  static core::Result<std::shared_ptr<Pool>> Create(const std::string& url, int maxConnections,
                                                    Deadlines deadlines = {});
  ~Pool();

  core::Result<Lease> acquire();
  // A connection at once, only while at least half of the pool, and at least one connection,
  // stays free for everybody else after it (idle, or not opened yet): for work that can be done
  // without it, which then never crowds out the rest under load. A caller holding one may wait
  // for another, since no such holder ever takes the last. nullopt when there is none to spare
  // or it could not be opened.
  std::optional<Lease> acquireSpare();
  // A statement on a connection of the pool, on its own (no transaction around it); one that
  // failed with a deadlock or a serialization failure runs again, at most 4 times in all.
  core::Result<QueryResult> query(std::string_view sql, Params params = {});
  core::Result<Row> queryRow(std::string_view sql, Params params = {});
  core::Result<std::int64_t> exec(std::string_view sql, Params params = {});
  // Lease::each on a connection of the pool, given back after the last row.
  core::Result<void> each(std::string_view sql, Params params, const EachRow& each);
  core::Result<Transaction> begin();

  // Whether the server answers a trivial statement, on a pooled connection, within `within` in
  // all: the wait for a free connection, a new connection and the answer each stop at the same
  // point (a new connection waits at least 2 s, libpq's least connect_timeout). Errors as
  // query's, except that any deadline fails with 503 "database did not answer within <within>".
  core::Result<void> ping(std::chrono::milliseconds within);
  PoolStats stats() const;

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  Lease leaseOf(std::unique_ptr<Connection> conn) const;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pg
