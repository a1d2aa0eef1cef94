#include "pg/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace pg {

namespace {

constexpr const char* kLeaseEmpty = "connection lease is empty";
constexpr const char* kTxClosed = "transaction is already closed";
constexpr const char* kCommitRolledBack = "commit unexpectedly resulted in rollback";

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

}  // namespace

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

// One libpq connection. Used by one thread at a time (the holder of its lease).
class Connection {
 public:
  explicit Connection(PGconn* c) : conn_(c) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { PQfinish(conn_); }

  // Whether the connection may go back to the pool: still connected, outside any transaction,
  // and never failed at the connection level.
  bool reusable() const {
    return !broken_ && PQstatus(conn_) == CONNECTION_OK &&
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

    PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    if (res == nullptr) {
      broken_ = true;
      return core::plainError(oneLine(PQerrorMessage(conn_)));
    }
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};

    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return core::fail(errorOf(res));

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

 private:
  // The primary message with its SQLSTATE for errors the server reported; libpq's own text for
  // failures on the client side. Those, and the server's connection-level errors (class 08,
  // shutdown 57P), mean the session cannot be trusted any more.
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
    return core::Error::Database(std::move(msg), std::move(code));
  }

  PGconn* conn_;
  bool broken_ = false;
};

struct Pool::Impl {
  std::string url;
  std::size_t maxConnections = 1;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // idle + leased + being opened

  core::Result<std::unique_ptr<Connection>> take() {
    // Declared before the lock, so that dead connections are closed after it is released.
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (!idle.empty()) {
        std::unique_ptr<Connection> c = std::move(idle.back());
        idle.pop_back();
        if (c->stillAlive()) return c;
        dead.push_back(std::move(c));
        --open;
      }
      if (open < maxConnections) break;
      freed.wait(lock);
    }
    ++open;
    lock.unlock();

    // Connecting can take a while; nobody waits on the mutex meanwhile.
    PGconn* raw = PQconnectdb(url.c_str());
    auto c = std::make_unique<Connection>(raw);
    if (raw == nullptr || PQstatus(raw) != CONNECTION_OK) {
      std::string msg = raw != nullptr ? oneLine(PQerrorMessage(raw)) : "out of memory";
      c.reset();
      lock.lock();
      --open;
      lock.unlock();
      freed.notify_one();
      return core::plainError(std::move(msg));
    }
    PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
    return c;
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

core::Result<std::shared_ptr<Pool>> Pool::Create(const std::string& url, int maxConnections) {
  if (maxConnections < 1) return core::plainError("max connections must be at least 1");
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? oneLine(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return core::plainError(std::move(msg));
  }
  PQconninfoFree(opts);
  auto impl = std::make_unique<Impl>();
  impl->url = url;
  impl->maxConnections = static_cast<std::size_t>(maxConnections);
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

core::Result<Lease> Pool::acquire() {
  auto c = impl_->take();
  if (!c) return core::fail(std::move(c).error());
  auto s = std::make_unique<Lease::State>();
  s->pool = impl_;
  s->conn = std::move(*c);
  return Lease(std::move(s));
}

core::Result<QueryResult> Pool::query(std::string_view sql, Params params) {
  auto l = acquire();
  if (!l) return core::fail(std::move(l).error());
  return l->query(sql, params);
}

core::Result<Row> Pool::queryRow(std::string_view sql, Params params) {
  auto l = acquire();
  if (!l) return core::fail(std::move(l).error());
  return l->queryRow(sql, params);
}

core::Result<std::int64_t> Pool::exec(std::string_view sql, Params params) {
  auto l = acquire();
  if (!l) return core::fail(std::move(l).error());
  return l->exec(sql, params);
}

core::Result<Transaction> Pool::begin() {
  auto l = acquire();
  if (!l) return core::fail(std::move(l).error());
  auto r = l->exec("BEGIN");
  if (!r) return core::fail(std::move(r).error());
  return Transaction(std::move(*l));
}

}  // namespace pg
