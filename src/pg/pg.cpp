#include "pg/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/logger.hpp"

namespace pg {

namespace {

constexpr const char* kLeaseEmpty = "connection lease is empty";
constexpr const char* kTxClosed = "transaction is already closed";
constexpr const char* kCommitRolledBack = "commit unexpectedly resulted in rollback";
constexpr const char* kConnectionBroken = "database connection is broken";
// What every 503 of an outage starts with (see UnavailableReason).
constexpr std::string_view kUnavailable = "database unavailable: ";
constexpr const char* kConnectionLost = "database unavailable: the connection was lost";
// The SQLSTATE of a statement the server cancelled (statement_timeout or a cancel request).
constexpr std::string_view kQueryCanceled = "57014";
// How often, at most, a failure to connect is logged with what libpq said.
constexpr std::chrono::seconds kConnectLogInterval{10};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "3 s", or "500 ms" for a deadline below whole seconds.
std::string describe(milliseconds d) {
  if (d.count() % 1000 == 0) return core::Sprintf("%d s", d.count() / 1000);
  return core::Sprintf("%d ms", d.count());
}

// The point `d` from now; the far future for a zero deadline, which waits without a bound.
Clock::time_point deadlineAfter(milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

// libpq's own texts end in a line feed and may span lines ("...failed: Connection refused\n\tIs
// the server running..."); one line reads better in logs and wrapped errors.
std::string oneLine(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

void ignoreNotice(void*, const char*) {}

bool mentions(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string UnavailableReason(std::string_view sqlState, std::string_view message) {
  if (sqlState == "53300" || mentions(message, "too many clients") ||
      mentions(message, "too many connections") || mentions(message, "remaining connection slots"))
    return "database unavailable: too many connections";
  if (sqlState == "25006" || mentions(message, "read-only") || mentions(message, "hot standby"))
    return "database unavailable: no primary accepts writes";
  if (sqlState.starts_with("57P") || mentions(message, "starting up") ||
      mentions(message, "shutting down") || mentions(message, "in recovery") ||
      mentions(message, "not yet accepting connections") ||
      mentions(message, "terminating connection"))
    return "database unavailable: the server is starting, stopping or failing over";
  if (mentions(message, "Connection refused") || mentions(message, "No such file or directory"))
    return "database unavailable: connection refused";
  return "database unavailable: cannot connect";
}

bool IsUnavailable(std::string_view sqlState) {
  return sqlState.starts_with("08") || sqlState.starts_with("57P") || sqlState == "53300" ||
         sqlState == "25006";
}

std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

const std::string& Row::text(std::size_t i) const {
  static const std::string kEmpty;
  const auto& c = cols.at(i);
  return c ? *c : kEmpty;
}

std::int64_t Row::int64(std::size_t i) const {
  const std::string& t = text(i);
  std::int64_t n = 0;
  std::from_chars(t.data(), t.data() + t.size(), n);
  return n;
}

bool RowView::isNull(int i) const { return PQgetisnull(res_, 0, i) != 0; }

std::string_view RowView::text(int i) const {
  return {PQgetvalue(res_, 0, i), static_cast<std::size_t>(PQgetlength(res_, 0, i))};
}

// One libpq connection, in non-blocking mode so that every wait on the server is bounded. Used
// by one thread at a time (the holder of its lease).
class Connection {
 public:
  Connection(PGconn* c, milliseconds resultTimeout) : conn_(c), resultTimeout_(resultTimeout) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { PQfinish(conn_); }

  // Whether the connection may go back to the pool: still connected, outside any transaction,
  // never failed at the connection level, and never given a large answer (see kKeptAnswerBytes).
  bool reusable() const {
    return !broken_ && !pending_ && !bloated_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  // An idle session receives nothing (we never LISTEN), so anything readable on its socket is
  // the server ending it: a FATAL error followed by the close. Noticed without a round trip.
  bool stillAlive() const {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return false;
    return poll(&p, 1, 0) == 0;
  }

  PGTransactionStatusType txStatus() const { return PQtransactionStatus(conn_); }

  core::Result<QueryResult> run(std::string_view sql, Params params) {
    return run(sql, params, resultTimeout_);
  }

  // run with a deadline of its own for the answer.
  core::Result<QueryResult> run(std::string_view sql, Params params, milliseconds resultTimeout) {
    const Clock::time_point deadline = deadlineAfter(resultTimeout);
    if (auto sent = send(sql, params, deadline, resultTimeout); !sent)
      return core::fail(std::move(sent).error());
    return await(deadline, resultTimeout);
  }

  core::Result<void> start(std::string_view sql, Params params) {
    const Clock::time_point deadline = deadlineAfter(resultTimeout_);
    if (auto sent = send(sql, params, deadline, resultTimeout_); !sent) return sent;
    if (auto flushed = flush(deadline, resultTimeout_); !flushed) return flushed;
    pending_ = true;
    return core::ok();
  }

  // The answer to the statement start() sent; the wait for it starts now.
  core::Result<QueryResult> finish() {
    if (!pending_) return core::plainError("no statement was sent");
    pending_ = false;
    return await(deadlineAfter(resultTimeout_), resultTimeout_);
  }

  core::Result<void> stream(std::string_view sql, Params params, const EachRow& each) {
    if (auto sent = send(sql, params, deadlineAfter(resultTimeout_), resultTimeout_); !sent)
      return sent;
    // Single-row mode is asked for right after the statement, before any of its answer is read.
    if (!PQsetSingleRowMode(conn_)) {
      broken_ = true;
      return core::plainError(kConnectionBroken);
    }
    if (auto flushed = flush(deadlineAfter(resultTimeout_), resultTimeout_); !flushed)
      return core::fail(std::move(flushed).error());
    // Every result is read to the end, so that the session stays usable after an error.
    std::optional<core::Error> failed;
    for (;;) {
      auto next = nextResult(deadlineAfter(resultTimeout_), resultTimeout_);
      if (!next) return core::fail(std::move(next).error());
      PGresult* res = *next;
      if (res == nullptr) break;
      if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        noteAnswer(res);
        if (!failed) each(RowView(res));
      } else if (isError(res) && !failed) {
        failed = errorOf(res);
      }
      PQclear(res);
    }
    if (failed) return core::fail(std::move(*failed));
    return core::ok();
  }

 private:
  // Statements prepared in a session, at most; others run unprepared.
  static constexpr std::size_t kMaxPrepared = 256;
  // libpq keeps a session's input buffer as large as the largest message it has read, so a pool
  // of sessions that each once read a large object would keep that memory after the burst; such
  // a session is closed when its lease ends instead of going back to the pool.
  static constexpr std::size_t kKeptAnswerBytes = 1 << 20;

  // Marks the session for closing when `res` was a large answer.
  void noteAnswer(const PGresult* res) {
    std::size_t bytes = 0;
    const int rows = PQntuples(res);
    const int cols = PQnfields(res);
    for (int r = 0; r < rows && bytes <= kKeptAnswerBytes; ++r) {
      for (int c = 0; c < cols; ++c) bytes += static_cast<std::size_t>(PQgetlength(res, r, c));
    }
    if (bytes > kKeptAnswerBytes) bloated_ = true;
  }

  // Sends the statement, preparing it first when the session has not seen it yet.
  core::Result<void> send(std::string_view sql, Params params, Clock::time_point deadline,
                          milliseconds resultTimeout) {
    // After a lost answer the session's state is unknown; nothing more is sent on it.
    if (broken_) return core::plainError(kConnectionBroken);
    if (pending_) return core::plainError("the answer to the statement sent before is unread");
    std::string text(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) {
      // Text parameters travel as C strings: a NUL would silently cut the value short and
      // could name another row than the caller meant.
      if (p.value() && p.value()->find('\0') != std::string::npos)
        return core::plainError("invalid statement parameter: it holds a NUL byte");
      values.push_back(p.value() ? p.value()->c_str() : nullptr);
    }
    const int count = static_cast<int>(values.size());

    // A statement is planned once per session: prepared when first run, then run by name.
    auto known = prepared_.find(text);
    if (known == prepared_.end() && prepared_.size() < kMaxPrepared) {
      std::string name = "s" + std::to_string(prepared_.size());
      if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), count, nullptr)) return lost(nullptr);
      auto done = await(deadline, resultTimeout);
      if (!done) return core::fail(std::move(done).error());
      known = prepared_.emplace(std::move(text), std::move(name)).first;
    }
    const bool sent = known != prepared_.end()
                          ? PQsendQueryPrepared(conn_, known->second.c_str(), count, values.data(),
                                                nullptr, nullptr, 0)
                          : PQsendQueryParams(conn_, text.c_str(), count, nullptr, values.data(),
                                              nullptr, nullptr, 0);
    if (!sent) return lost(nullptr);
    return core::ok();
  }

  // Sends what libpq holds of the statement: a large one may not fit the socket at once, and a
  // frozen server reads none of it.
  core::Result<void> flush(Clock::time_point deadline, milliseconds resultTimeout) {
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed == 0) return core::ok();
      if (flushed < 0) return lost(nullptr);
      const short ready = wait(POLLOUT | POLLIN, deadline);
      if (ready == 0) return timedOut(resultTimeout);
      if ((ready & POLLIN) && !PQconsumeInput(conn_)) return lost(nullptr);
    }
  }

  // The next result of the statement, waiting for it until the deadline; nullptr after the last.
  // `held` is an earlier result that tells why when the connection fails meanwhile.
  core::Result<PGresult*> nextResult(Clock::time_point deadline, milliseconds resultTimeout,
                                     const PGresult* held = nullptr) {
    while (PQisBusy(conn_)) {
      if (wait(POLLIN, deadline) == 0) return timedOut(resultTimeout);
      if (!PQconsumeInput(conn_)) return lost(held);
    }
    return PQgetResult(conn_);
  }

  // Sends what libpq holds of the statement and reads its answer.
  core::Result<QueryResult> await(Clock::time_point deadline, milliseconds resultTimeout) {
    if (auto flushed = flush(deadline, resultTimeout); !flushed)
      return core::fail(std::move(flushed).error());

    // The last result answers; an error before it wins over what follows.
    PGresult* res = nullptr;
    struct Clear {
      PGresult*& r;
      ~Clear() { PQclear(r); }
    } clear{res};
    for (;;) {
      auto next = nextResult(deadline, resultTimeout, res);
      if (!next) return core::fail(std::move(next).error());
      if (*next == nullptr) break;
      if (res != nullptr && isError(res)) {
        PQclear(*next);
      } else {
        PQclear(res);
        res = *next;
      }
    }
    if (res == nullptr) return lost(nullptr);
    if (isError(res)) return core::fail(errorOf(res));
    noteAnswer(res);

    QueryResult out;
    const char* affected = PQcmdTuples(res);
    if (affected != nullptr && *affected != '\0') {
      std::from_chars(affected, affected + std::char_traits<char>::length(affected), out.affected);
    }
    int nRows = PQntuples(res);
    int nCols = PQnfields(res);
    out.rows.reserve(static_cast<std::size_t>(nRows));
    for (int r = 0; r < nRows; ++r) {
      Row row;
      row.cols.reserve(static_cast<std::size_t>(nCols));
      for (int c = 0; c < nCols; ++c) {
        if (PQgetisnull(res, r, c)) {
          row.cols.emplace_back(std::nullopt);
        } else {
          row.cols.emplace_back(
              std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
        }
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  static bool isError(const PGresult* res) {
    ExecStatusType st = PQresultStatus(res);
    return st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
  }

  // The events of `events` the socket is ready for, 0 when the deadline passed first; a socket
  // that fails counts as ready, so that libpq reports what happened.
  short wait(short events, Clock::time_point deadline) const {
    pollfd p{PQsocket(conn_), events, 0};
    if (p.fd < 0) return events;
    for (;;) {
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        timeout = static_cast<int>(std::min<milliseconds::rep>(left.count(), 60'000));
      }
      const int n = poll(&p, 1, timeout);
      if (n > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? events : p.revents;
      if (n < 0 && errno != EINTR) return events;
    }
  }

  // The session is given up: the server did not answer in time.
  tl::unexpected<core::Error> timedOut(milliseconds resultTimeout) {
    broken_ = true;
    return core::statusError(503, "database did not answer within " + describe(resultTimeout));
  }

  // The session failed at the connection level; the server's error, when one arrived first,
  // says why.
  tl::unexpected<core::Error> lost(const PGresult* res) {
    broken_ = true;
    if (res != nullptr && isError(res)) return core::fail(errorOf(res));
    return core::statusError(503, kConnectionLost);
  }

  // The primary message with its SQLSTATE for errors the server reported; libpq's own text for
  // failures on the client side. Those, and the server's connection-level errors (class 08,
  // shutdown 57P), mean the session cannot be trusted any more. A statement the server
  // cancelled is a passing overload: a 503 with the server's reason; a server that went away,
  // is full or cannot write (a standby) is a passing outage: a 503 naming which.
  core::Error errorOf(const PGresult* res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string code = state != nullptr ? state : "";
    if (code.empty() || code.starts_with("08") || code.starts_with("57P") ||
        PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
    }
    std::string msg = primary != nullptr ? oneLine(primary) : oneLine(PQresultErrorMessage(res));
    if (msg.empty()) msg = oneLine(PQerrorMessage(conn_));
    if (code == kQueryCanceled) return core::StatusError{503, std::move(msg)};
    if (code.empty() && PQstatus(conn_) != CONNECTION_OK)
      return core::StatusError{503, kConnectionLost};
    if (IsUnavailable(code)) return core::StatusError{503, UnavailableReason(code, msg)};
    return core::Error::Database(std::move(msg), std::move(code));
  }

  PGconn* conn_;
  milliseconds resultTimeout_;
  bool broken_ = false;
  bool pending_ = false;  // start() sent a statement whose answer finish() has not read
  bool bloated_ = false;  // it read an answer larger than kKeptAnswerBytes
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
};

struct Pool::Impl {
  std::string url;
  // What the server is told through libpq's options: the URL's own (or PGOPTIONS) and the
  // statement timeout.
  std::string options;
  std::size_t maxConnections = 1;
  Deadlines deadlines;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // idle + leased + being opened
  std::uint64_t timeouts = 0;
  core::DurationHistogram waits;
  // When a failure to connect was last logged (steady clock, seconds; 0 for never).
  mutable std::atomic<std::int64_t> lastConnectLog{0};

  core::Result<std::unique_ptr<Connection>> take() {
    return take(deadlines.poolWait, deadlines.connect);
  }

  // take with deadlines of its own for the wait and a new connection.
  core::Result<std::unique_ptr<Connection>> take(milliseconds poolWait,
                                                 milliseconds connectTimeout) {
    // Declared before the lock, so that dead connections are closed after it is released.
    std::vector<std::unique_ptr<Connection>> dead;
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = deadlineAfter(poolWait);
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (!idle.empty()) {
        std::unique_ptr<Connection> c = std::move(idle.back());
        idle.pop_back();
        if (c->stillAlive()) {
          waits.observe(Clock::now() - started);
          return c;
        }
        dead.push_back(std::move(c));
        --open;
      }
      if (open < maxConnections) break;
      if (Clock::now() >= deadline) {
        ++timeouts;
        waits.observe(Clock::now() - started);
        return core::statusError(503,
                                 "database busy: no free connection within " + describe(poolWait));
      }
      freed.wait_until(lock, deadline);
    }
    ++open;
    lock.unlock();
    waits.observe(Clock::now() - started);
    return openCounted(connectTimeout);
  }

  // Opens the connection that `open` already counts, with the mutex released: connecting can
  // take a while and nobody waits on it meanwhile. A failure gives the place back.
  core::Result<std::unique_ptr<Connection>> openCounted(milliseconds connectTimeout) {
    auto c = connect(connectTimeout);
    if (!c) {
      {
        std::lock_guard<std::mutex> lock(mu);
        --open;
      }
      freed.notify_one();
    }
    return c;
  }

  // A connection only when at least half of the pool, and at least one connection, stays free
  // (idle, or still to be opened) after it; nullptr otherwise, or when none can be opened now.
  std::unique_ptr<Connection> takeSpare() {
    // Declared before the lock, so that dead connections are closed after it is released.
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      const std::size_t free = idle.size() + (maxConnections - open);
      if (free < 2 || 2 * (free - 1) < maxConnections) return nullptr;
      if (idle.empty()) break;
      std::unique_ptr<Connection> c = std::move(idle.back());
      idle.pop_back();
      if (c->stillAlive()) return c;
      dead.push_back(std::move(c));
      --open;
    }
    ++open;
    lock.unlock();
    auto c = openCounted(deadlines.connect);
    return c ? std::move(*c) : nullptr;
  }

  core::Result<std::unique_ptr<Connection>> connect(milliseconds connectTimeout) const {
    std::vector<const char*> keys{"dbname"};
    std::vector<const char*> values{url.c_str()};
    // Given after the URL, so that they win over what it says.
    const std::string timeout =
        std::to_string(std::chrono::ceil<std::chrono::seconds>(connectTimeout).count());
    if (connectTimeout.count() > 0) {
      keys.push_back("connect_timeout");
      values.push_back(timeout.c_str());
    }
    if (!options.empty()) {
      keys.push_back("options");
      values.push_back(options.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    const Clock::time_point started = Clock::now();
    PGconn* raw = PQconnectdbParams(keys.data(), values.data(), 1);
    auto c = std::make_unique<Connection>(raw, deadlines.result);
    if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) {
      std::string msg = raw != nullptr ? oneLine(PQerrorMessage(raw)) : "out of memory";
      // A server that takes the connection but never answers (a frozen one) is waited for
      // only as long as connect_timeout says.
      if (connectTimeout.count() > 0 && Clock::now() - started >= connectTimeout) {
        return core::statusError(
            503, "database did not accept a connection within " + describe(connectTimeout));
      }
      logConnectFailure(msg);
      return core::statusError(503, UnavailableReason("", msg));
    }
    if (PQsetnonblocking(raw, 1) != 0) return core::plainError(oneLine(PQerrorMessage(raw)));
    PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
    return c;
  }

  // What libpq said names the host and user, so it goes to the log, not to clients; once in a
  // while, since an outage fails every request.
  void logConnectFailure(const std::string& msg) const {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    std::int64_t last = lastConnectLog.load();
    if (last != 0 && now - last < kConnectLogInterval.count()) return;
    if (lastConnectLog.compare_exchange_strong(last, now))
      core::Logf("postgres: failed to connect: %v", msg);
  }

  void give(std::unique_ptr<Connection> c) {
    bool keep = c->reusable();
    if (!keep) c.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (keep) {
        idle.push_back(std::move(c));
      } else {
        --open;
      }
    }
    freed.notify_one();
  }
};

struct Lease::State {
  std::shared_ptr<Pool::Impl> pool;
  std::unique_ptr<Connection> conn;
};

Lease Pool::leaseOf(std::unique_ptr<Connection> conn) const {
  auto s = std::make_unique<Lease::State>();
  s->pool = impl_;
  s->conn = std::move(conn);
  return Lease(std::move(s));
}

Lease::Lease(std::unique_ptr<State> s) : s_(std::move(s)) {}
Lease::Lease(Lease&&) noexcept = default;
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (s_ && s_->conn) s_->pool->give(std::move(s_->conn));
    s_ = std::move(other.s_);
  }
  return *this;
}

Lease::~Lease() {
  if (s_ && s_->conn) s_->pool->give(std::move(s_->conn));
}

core::Result<QueryResult> Lease::query(std::string_view sql, Params params) {
  if (!s_ || !s_->conn) return core::plainError(kLeaseEmpty);
  return s_->conn->run(sql, params);
}

core::Result<void> Lease::each(std::string_view sql, Params params, const EachRow& each) {
  if (!s_ || !s_->conn) return core::plainError(kLeaseEmpty);
  return s_->conn->stream(sql, params, each);
}

core::Result<void> Lease::send(std::string_view sql, Params params) {
  if (!s_ || !s_->conn) return core::plainError(kLeaseEmpty);
  return s_->conn->start(sql, params);
}

core::Result<QueryResult> Lease::receive() {
  if (!s_ || !s_->conn) return core::plainError(kLeaseEmpty);
  return s_->conn->finish();
}

core::Result<Row> Lease::queryRow(std::string_view sql, Params params) {
  auto r = query(sql, params);
  if (!r) return core::fail(std::move(r).error());
  if (r->rows.empty()) return core::plainError(kNoRows);
  return std::move(r->rows.front());
}

core::Result<std::int64_t> Lease::exec(std::string_view sql, Params params) {
  auto r = query(sql, params);
  if (!r) return core::fail(std::move(r).error());
  return r->affected;
}

Transaction::Transaction(Lease lease) : lease_(std::move(lease)) {}
Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::move(other.lease_)), done_(other.done_) {
  other.lease_.reset();
  other.done_ = true;
}

Transaction::~Transaction() {
  if (!done_ && lease_) {
    // A failed rollback leaves the connection inside the transaction; the lease then discards
    // it instead of pooling it.
    (void)lease_->exec("ROLLBACK");
  }
}

core::Result<QueryResult> Transaction::query(std::string_view sql, Params params) {
  if (done_ || !lease_) return core::plainError(kTxClosed);
  return lease_->query(sql, params);
}

core::Result<Row> Transaction::queryRow(std::string_view sql, Params params) {
  if (done_ || !lease_) return core::plainError(kTxClosed);
  return lease_->queryRow(sql, params);
}

core::Result<std::int64_t> Transaction::exec(std::string_view sql, Params params) {
  if (done_ || !lease_) return core::plainError(kTxClosed);
  return lease_->exec(sql, params);
}

core::Result<void> Transaction::commit() {
  if (done_ || !lease_) return core::plainError(kTxClosed);
  done_ = true;
  // COMMIT of a transaction that already failed only rolls back and still "succeeds".
  bool failedBefore = lease_->s_->conn->txStatus() == PQTRANS_INERROR;
  auto r = lease_->exec("COMMIT");
  lease_.reset();
  if (!r) return core::fail(std::move(r).error());
  if (failedBefore) return core::plainError(kCommitRolledBack);
  return core::ok();
}

core::Result<void> Transaction::rollback() {
  if (done_ || !lease_) return core::plainError(kTxClosed);
  done_ = true;
  auto r = lease_->exec("ROLLBACK");
  lease_.reset();
  if (!r) return core::fail(std::move(r).error());
  return core::ok();
}

core::Result<std::shared_ptr<Pool>> Pool::Create(const std::string& url, int maxConnections,
                                                 Deadlines deadlines) {
  if (maxConnections < 1) return core::plainError("max connections must be at least 1");
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? oneLine(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return core::plainError(std::move(msg));
  }
  auto impl = std::make_unique<Impl>();
  // Setting options replaces what the URL or PGOPTIONS would have set, so those come first.
  const char* envOptions = std::getenv("PGOPTIONS");
  impl->options = envOptions != nullptr ? envOptions : "";
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "options" && o->val != nullptr) impl->options = o->val;
  }
  PQconninfoFree(opts);
  if (deadlines.statement.count() > 0) {
    if (!impl->options.empty()) impl->options += ' ';
    impl->options += "-c statement_timeout=" + std::to_string(deadlines.statement.count());
  }
  impl->url = url;
  impl->maxConnections = static_cast<std::size_t>(maxConnections);
  impl->deadlines = deadlines;
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

PoolStats Pool::stats() const {
  PoolStats s;
  s.wait = impl_->waits.snapshot();
  std::lock_guard<std::mutex> lock(impl_->mu);
  s.maxConnections = impl_->maxConnections;
  s.open = impl_->open;
  s.inUse = impl_->open - impl_->idle.size();
  s.timeouts = impl_->timeouts;
  return s;
}

core::Result<Lease> Pool::acquire() {
  auto c = impl_->take();
  if (!c) return core::fail(std::move(c).error());
  return leaseOf(std::move(*c));
}

std::optional<Lease> Pool::acquireSpare() {
  std::unique_ptr<Connection> c = impl_->takeSpare();
  if (!c) return std::nullopt;
  return leaseOf(std::move(c));
}

namespace {

// A statement of its own that PostgreSQL chose as the victim of a deadlock, or whose snapshot
// lost to a concurrent write, was rolled back whole and may simply run again.
constexpr int kStatementAttempts = 4;

bool retryable(const core::Error& e) {
  return e.sqlState() == kDeadlockDetected || e.sqlState() == kSerializationFailure;
}

template <typename Run>
auto runAgainOnConflict(Run run) {
  for (int attempt = 1;; ++attempt) {
    auto r = run();
    if (r || attempt >= kStatementAttempts || !retryable(r.error())) return r;
  }
}

}  // namespace

core::Result<QueryResult> Pool::query(std::string_view sql, Params params) {
  return runAgainOnConflict([&]() -> core::Result<QueryResult> {
    auto l = acquire();
    if (!l) return core::fail(std::move(l).error());
    return l->query(sql, params);
  });
}

core::Result<void> Pool::each(std::string_view sql, Params params, const EachRow& each) {
  auto l = acquire();
  if (!l) return core::fail(std::move(l).error());
  return l->each(sql, params, each);
}

core::Result<Row> Pool::queryRow(std::string_view sql, Params params) {
  return runAgainOnConflict([&]() -> core::Result<Row> {
    auto l = acquire();
    if (!l) return core::fail(std::move(l).error());
    return l->queryRow(sql, params);
  });
}

core::Result<std::int64_t> Pool::exec(std::string_view sql, Params params) {
  return runAgainOnConflict([&]() -> core::Result<std::int64_t> {
    auto l = acquire();
    if (!l) return core::fail(std::move(l).error());
    return l->exec(sql, params);
  });
}

core::Result<void> Pool::ping(milliseconds within) {
  const Clock::time_point deadline = Clock::now() + within;
  const auto left = [deadline] {
    return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
  };
  // Whichever wait ran out, the statement was not answered in time; a server that is down or
  // full says so.
  const auto late = [within](const core::Error& e) {
    return core::IsStatus(e, 503) && !e.text().starts_with(kUnavailable)
               ? core::statusError(503, "database did not answer within " + describe(within))
               : core::fail(e);
  };
  auto c = impl_->take(within, left());
  if (!c) return late(c.error());
  Lease lease = leaseOf(std::move(*c));
  auto r = lease.s_->conn->run("SELECT 1", {}, left());
  if (!r) return late(r.error());
  return core::ok();
}

core::Result<Transaction> Pool::begin() {
  auto l = acquire();
  if (!l) return core::fail(std::move(l).error());
  auto r = l->exec("BEGIN");
  if (!r) return core::fail(std::move(r).error());
  return Transaction(std::move(*l));
}

}  // namespace pg
