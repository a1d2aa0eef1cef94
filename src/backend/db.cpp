/*
 * Builds the storage backend and covers its lifetime: startup, health checks, configuration reload
 * and waiting for background work. Construction opens the connection pools, fills in the settings,
 * runs the database setup and clears old inbox messages. The scheduler with its worker threads
 * comes last, because its tasks use the fields set before it. Each failing step returns its error,
 * and the half-built object is destroyed.
 */
#include "backend/db.hpp"

#include <chrono>

#include "setup/start.hpp"

namespace backend {

namespace {

// Mail delivery and reply write-backs: few at a time is plenty, the outbox holds the rest.
constexpr std::size_t kMailThreads = 4;
constexpr std::size_t kWriteBackThreads = 2;
// How long readiness waits for the database: a probe gives up sooner than a request would.
constexpr std::chrono::seconds kPingDeadline{2};

}  // namespace

DBBackend::DBBackend() = default;

// The scheduler is the last member, so it is drained and joined while the fields its tasks read
// still exist.
DBBackend::~DBBackend() = default;

void DBBackend::WaitForBackgroundTasks() const { background_->waitIdle(); }

core::Result<void> DBBackend::Ping() const { return pool->ping(kPingDeadline); }

std::optional<std::uint64_t> DBBackend::WalPosition() const {
  auto row = pool->queryRow("SELECT pg_current_wal_lsn()::text");
  // A failed query is not passed on as an error; the caller merely learns that the position is
  // unknown.
  if (!row) return std::nullopt;
  return pg::ParseLsn(row->text(0));
}

core::Result<void> DBBackend::Reload(const std::string& path) {
  // The outcome is counted either way and then returned. The counters guard no other data, so
  // relaxed ordering is enough for them.
  auto done = running_->reload(path);
  (done ? reloaded_ : reloadFailed_).fetch_add(1, std::memory_order_relaxed);
  return done;
}

core::Result<std::unique_ptr<DBBackend>> NewDBBackend(const core::Context&,
                                                      const config::Config& cfg) {
  // The scheduler is created much later, so its 4 + 2 = 6 threads are announced here, where its
  // pool is opened.
  auto pools = setup::OpenPools(cfg.Database, static_cast<int>(kMailThreads + kWriteBackThreads));
  if (!pools) return core::fail(std::move(pools).error());
  // The constructor is private and only this friend may call it, which rules out std::make_unique.
  std::unique_ptr<DBBackend> b(new DBBackend());
  b->pool = pools->requests;
  b->reads = std::move(pools->reads);
  b->claims = pools->workers;
  b->statsPool = pools->stats;
  b->prefix = cfg.Server.BasePath();
  b->privacy.redactionText = cfg.Server.Redaction;
  b->privacy.defaultClass = cfg.Server.DefaultClass;
  // Takes b->pool, so the pool must be assigned before this line.
  b->facts = std::make_unique<view::StoreFacts>(b->pool);
  b->startScheduling(cfg);
  // A limit of zero or less selects the default, the product of the default request count and the
  // default request size.
  b->parsing = std::make_unique<core::SharedBudget>(cfg.Server.MaxParseBytes > 0
                                                        ? cfg.Server.MaxParseBytes
                                                        : config::kDefaultParsedRequests *
                                                              config::kDefaultMaxRequestBytes);
  b->authenticator =
      std::make_unique<auth::Authenticator>(std::chrono::seconds(cfg.Server.AuthCacheSeconds));
  b->syncKeepDays = cfg.Sync.KeepDays;

  auto started = setup::Start(cfg, b->pool, pools->deadlines, b->privacy);
  if (!started) return core::fail(std::move(started).error());
  // The tag key is known only once Start has run, so no entity tag may be made through b->privacy
  // before this point.
  b->privacy.tagKey = std::move(started->tagKey);
  // configured() and directory() dereference running_, so neither can be used until this is set.
  b->running_ = std::move(started->running);
  if (auto r = b->removeExpiredMessages(cfg.Sync.KeepDays); !r)
    return core::fail(std::move(r).error().wrap("failed to remove old inbox messages"));
  // Comes after the cleanup, so old messages are removed before the startup lock is given up.
  if (auto r = started->unlock(); !r) return core::fail(std::move(r).error());

  // The tasks capture the raw pointer because b is moved to the caller; the object itself stays at
  // the same heap address.
  backend::DBBackend* self = b.get();
  // Must stay the last step: workers may pick up stored jobs at once, and they need scheduling_
  // and the settings above to be complete.
  b->background_ = std::make_unique<sched::Scheduler>(
      b->claims,
      [self](const store::OutboxJob& j, const sched::Settle&) {
        return self->scheduling_->writeBack(j);
      },
      [self](const store::OutboxJob& j, const sched::Settle& settle) {
        return self->scheduling_->mail(j, settle);
      },
      kMailThreads, kWriteBackThreads);
  return b;
}

}  // namespace backend
