#include "backend/db.hpp"

#include <chrono>

#include "ical/ical.hpp"
#include "store/installation.hpp"
#include "store/schema.hpp"
#include "store/startup_lock.hpp"
#include "view/object_index.hpp"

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

core::Result<void> DBBackend::recordStoredObjects(int keepDays) const {
  const auto calendarReaderSees = [this](const std::string& text) {
    auto cal = ical::ParseCalendar(text);
    // Text that does not read is shown to nobody.
    return cal && privacy.show(*cal, false) != nullptr;
  };
  const auto& calendars = store::ObjectTable::CalendarObjects();
  const auto& contacts = store::ObjectTable::Contacts();
  if (auto r = calendars.recordStored(*pool, calendarReaderSees); !r) return r;
  if (auto r = contacts.recordStored(*pool, [](const std::string&) { return true; }); !r) return r;
  if (auto r = calendars.pruneRemovals(*pool, keepDays); !r) return r;
  return contacts.pruneRemovals(*pool, keepDays);
}

core::Result<void> DBBackend::Reload(const std::string& path) {
  auto done = running_->reload(path);
  (done ? reloaded_ : reloadFailed_).fetch_add(1, std::memory_order_relaxed);
  return done;
}

core::Result<std::unique_ptr<DBBackend>> NewDBBackend(const core::Context&,
                                                      const config::Config& cfg) {
  const int maxConnections = cfg.Database.MaxConnections > 0 ? cfg.Database.MaxConnections
                                                             : config::kDefaultMaxConnections;
  const auto seconds = [](int n) { return std::chrono::milliseconds(std::chrono::seconds(n)); };
  const pg::Deadlines deadlines{
      seconds(cfg.Database.PoolWaitSeconds), seconds(cfg.Database.ConnectTimeoutSeconds),
      seconds(cfg.Database.StatementTimeoutSeconds), seconds(cfg.Database.ResultTimeoutSeconds)};
  auto pool = pg::Pool::Create(cfg.Database.URL, maxConnections, deadlines);
  if (!pool) return core::fail(std::move(pool).error().wrap("failed to connect to postgres"));

  for (const store::ObjectTable* table :
       {&store::ObjectTable::CalendarObjects(), &store::ObjectTable::Contacts()}) {
    if (auto r = table->statements(); !r) return core::fail(std::move(r).error());
  }
  for (const store::CollectionTable* table :
       {&store::CollectionTable::Calendars(), &store::CollectionTable::AddressBooks()}) {
    if (auto r = table->statements(); !r) return core::fail(std::move(r).error());
  }
  std::unique_ptr<DBBackend> b(new DBBackend());
  b->pool = std::move(*pool);
  if (!cfg.Database.ReadURL.empty()) {
    auto reads = pg::ReadPool::Create(cfg.Database.ReadURL, maxConnections, deadlines,
                                      std::chrono::milliseconds(cfg.Database.MaxStandbyLagMs));
    if (!reads) return core::fail(std::move(reads).error().wrap("invalid database.read_url"));
    b->reads = std::move(*reads);
  }
  b->prefix = cfg.Server.BasePath();
  b->publicURL = cfg.Server.PublicURL;
  b->privacy.redactionText = cfg.Server.Redaction;
  b->privacy.defaultClass = cfg.Server.DefaultClass;
  b->facts = std::make_unique<view::StoreFacts>(b->pool);
  b->emailDomain = cfg.Server.EmailDomain;
  b->smtp = cfg.SMTP;
  b->parsing = std::make_unique<core::SharedBudget>(cfg.Server.MaxParseBytes > 0
                                                        ? cfg.Server.MaxParseBytes
                                                        : config::kDefaultParsedRequests *
                                                              config::kDefaultMaxRequestBytes);
  if (cfg.Server.AuthCacheSeconds > 0) {
    b->memo = std::make_unique<auth::CredentialMemo>(
        std::chrono::seconds(cfg.Server.AuthCacheSeconds), kMemoEntries);
  }

  // Instances starting together take turns, the lock held on a connection of its own.
  auto startupPool = pg::Pool::Create(cfg.Database.URL, 1, deadlines);
  if (!startupPool)
    return core::fail(std::move(startupPool).error().wrap("failed to connect to postgres"));
  auto startup = store::LockStartup(**startupPool);
  // The lock is the first statement of the schema's creation, and fails as it would.
  if (!startup)
    return core::fail(std::move(startup).error().wrap("failed to execute schema query"));
  if (auto r = store::InitSchema(*b->pool); !r) return core::fail(std::move(r).error());
  auto tagKey = store::TagKey(*b->pool);
  if (!tagKey) return core::fail(std::move(tagKey).error().wrap("failed to read the tag key"));
  b->privacy.tagKey = std::move(*tagKey);
  if (auto r = view::FillObjectIndex(*b->pool); !r)
    return core::fail(std::move(r).error().wrap("failed to index stored objects"));
  b->syncKeepDays = cfg.Sync.KeepDays;
  if (auto r = b->recordStoredObjects(cfg.Sync.KeepDays); !r)
    return core::fail(std::move(r).error().wrap("failed to record stored objects"));
  auto configured = setup::CopyConfiguration(*b->pool, cfg);
  if (!configured) return core::fail(std::move(configured).error());
  b->running_ = std::make_unique<setup::Running>(cfg, std::move(*configured), b->pool, deadlines);
  if (auto r = b->removeExpiredMessages(cfg.Sync.KeepDays); !r)
    return core::fail(std::move(r).error().wrap("failed to remove old inbox messages"));
  if (auto r = startup->commit(); !r)
    return core::fail(std::move(r).error().wrap("failed to unlock the start-up"));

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
