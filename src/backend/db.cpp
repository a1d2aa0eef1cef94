#include "backend/db.hpp"

#include <chrono>

#include "setup/start.hpp"

namespace backend {

namespace {

// Mail delivery and reply write-backs: few at a time is plenty, the outbox holds the rest.
constexpr std::size_t kMailThreads = 4;
constexpr std::size_t kWriteBackThreads = 2;
// Credentials the memo holds at most (a few hundred bytes each).
constexpr std::size_t kMemoEntries = 10000;
// How long readiness waits for the database: a probe gives up sooner than a request would.
constexpr std::chrono::seconds kPingDeadline{2};
// A scrape of the metrics should not hang on a busy or frozen database: the count of due jobs
// is given up after about a second (connecting takes two at least).
constexpr pg::Deadlines kStatsDeadlines{std::chrono::seconds(1), std::chrono::seconds(2),
                                        std::chrono::seconds(1), std::chrono::seconds(2)};

}  // namespace

DBBackend::DBBackend() = default;

// The scheduler is the last member, so it is drained and joined while the fields its tasks read
// still exist.
DBBackend::~DBBackend() = default;

void DBBackend::WaitForBackgroundTasks() const { background_->waitIdle(); }

core::Result<void> DBBackend::Ping() const { return pool->ping(kPingDeadline); }

std::optional<std::uint64_t> DBBackend::WalPosition() const {
  auto row = pool->queryRow("SELECT pg_current_wal_lsn()::text");
  if (!row) return std::nullopt;
  return pg::ParseLsn(row->text(0));
}

core::Result<void> DBBackend::Reload(const std::string& path) {
  auto done = running_->reload(path);
  (done ? reloaded_ : reloadFailed_).fetch_add(1, std::memory_order_relaxed);
  return done;
}

core::Result<std::unique_ptr<DBBackend>> NewDBBackend(const core::Context&,
                                                      const config::Config& cfg) {
  const pg::Deadlines deadlines = setup::DeadlinesOf(cfg.Database);
  const int maxConnections = setup::MaxConnections(cfg.Database);
  auto pool = pg::Pool::Create(cfg.Database.URL, maxConnections, deadlines);
  if (!pool) return core::fail(std::move(pool).error().wrap("failed to connect to postgres"));
  std::unique_ptr<DBBackend> b(new DBBackend());
  b->pool = std::move(*pool);
  if (!cfg.Database.ReadURL.empty()) {
    auto reads = pg::ReadPool::Create(cfg.Database.ReadURL, maxConnections, deadlines,
                                      std::chrono::milliseconds(cfg.Database.MaxStandbyLagMs));
    if (!reads) return core::fail(std::move(reads).error().wrap("invalid database.read_url"));
    b->reads = std::move(*reads);
  }
  b->prefix = cfg.Server.BasePath();
  b->privacy.redactionText = cfg.Server.Redaction;
  b->privacy.defaultClass = cfg.Server.DefaultClass;
  b->facts = std::make_unique<view::StoreFacts>(b->pool);
  b->startScheduling(cfg);
  b->parsing = std::make_unique<core::SharedBudget>(cfg.Server.MaxParseBytes > 0
                                                        ? cfg.Server.MaxParseBytes
                                                        : config::kDefaultParsedRequests *
                                                              config::kDefaultMaxRequestBytes);
  if (cfg.Server.AuthCacheSeconds > 0) {
    b->memo = std::make_unique<auth::CredentialMemo>(
        std::chrono::seconds(cfg.Server.AuthCacheSeconds), kMemoEntries);
  }
  b->syncKeepDays = cfg.Sync.KeepDays;

  auto started = setup::Start(cfg, b->pool, deadlines, b->privacy);
  if (!started) return core::fail(std::move(started).error());
  b->privacy.tagKey = std::move(started->tagKey);
  b->running_ = std::move(started->running);
  if (auto r = b->removeExpiredMessages(cfg.Sync.KeepDays); !r)
    return core::fail(std::move(r).error().wrap("failed to remove old inbox messages"));
  if (auto r = started->unlock(); !r) return core::fail(std::move(r).error());

  // The workers take jobs on connections of their own, one each.
  auto claims = pg::Pool::Create(cfg.Database.URL,
                                 static_cast<int>(kMailThreads + kWriteBackThreads), deadlines);
  if (!claims) return core::fail(std::move(claims).error().wrap("failed to connect to postgres"));
  b->claims = *claims;
  // Opened at the first read of the stats, so never without metrics.
  auto statsPool = pg::Pool::Create(cfg.Database.URL, 1, kStatsDeadlines);
  if (!statsPool)
    return core::fail(std::move(statsPool).error().wrap("failed to connect to postgres"));
  b->statsPool = std::move(*statsPool);
  backend::DBBackend* self = b.get();
  b->background_ = std::make_unique<sched::Scheduler>(
      b->claims,
      [self](const store::OutboxJob& j, const sched::Settle&) { return self->writeBack(j); },
      [self](const store::OutboxJob& j, const sched::Settle& settle) {
        return self->mail(j, settle);
      },
      kMailThreads, kWriteBackThreads);
  return b;
}

}  // namespace backend
