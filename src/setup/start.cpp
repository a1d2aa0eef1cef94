/*
 * Opens the connection pools and takes one instance from a loaded configuration to the state it
 * serves from. Start checks the SQL statements before touching the database, then takes the
 * start-up lock and does its remaining work under it: schema first, then the steps that need its
 * tables, the configuration last. Each step returns at the first error, wrapped where the cause
 * alone would not say which step failed. On success the lock is still held by the returned
 * Started, and the caller has to call unlock to let the next instance proceed.
 */
#include "setup/start.hpp"

#include <chrono>
#include <utility>

#include "ical/ical.hpp"
#include "store/collections.hpp"
#include "store/installation.hpp"
#include "store/object_table.hpp"
#include "store/schema.hpp"
#include "store/startup_lock.hpp"
#include "view/object_index.hpp"

namespace setup {

namespace {

// The count of due jobs is given up after about a second (connecting takes two at least).
constexpr pg::Deadlines kStatsDeadlines{std::chrono::seconds(1), std::chrono::seconds(2),
                                        std::chrono::seconds(1), std::chrono::seconds(2)};

}  // namespace

// The first pool that cannot be made ends the function, and the pools already in `out` are
// released with it.
core::Result<Pools> OpenPools(const config::DatabaseConfig& db, int workers) {
  const auto seconds = [](int n) { return std::chrono::milliseconds(std::chrono::seconds(n)); };
  Pools out;
  // Filled by position: pool wait, connect, statement, result. The settings are whole seconds and
  // are passed on as milliseconds, so 5 becomes 5000.
  out.deadlines = {seconds(db.PoolWaitSeconds), seconds(db.ConnectTimeoutSeconds),
                   seconds(db.StatementTimeoutSeconds), seconds(db.ResultTimeoutSeconds)};
  // Zero or a negative number counts as not set. With a maximum of 10 and 4 workers, the three
  // pools on `db.URL` get 10, 4 and 1 connections, 15 together.
  const int max = db.MaxConnections > 0 ? db.MaxConnections : config::kDefaultMaxConnections;
  auto requests = pg::Pool::Create(db.URL, max, out.deadlines);
  if (!requests)
    return core::fail(std::move(requests).error().wrap("failed to connect to postgres"));
  out.requests = std::move(*requests);
  // Without a read URL `out.reads` stays null, so users of the pool have to test it first.
  if (!db.ReadURL.empty()) {
    auto reads = pg::ReadPool::Create(db.ReadURL, max, out.deadlines,
                                      std::chrono::milliseconds(db.MaxStandbyLagMs));
    if (!reads) return core::fail(std::move(reads).error().wrap("invalid database.read_url"));
    out.reads = std::move(*reads);
  }
  // Kept apart from the request pool so that long background work cannot use up the connections
  // requests wait for, nor requests those of the workers.
  auto background = pg::Pool::Create(db.URL, workers, out.deadlines);
  if (!background)
    return core::fail(std::move(background).error().wrap("failed to connect to postgres"));
  out.workers = std::move(*background);
  auto stats = pg::Pool::Create(db.URL, 1, kStatsDeadlines);
  if (!stats) return core::fail(std::move(stats).error().wrap("failed to connect to postgres"));
  out.stats = std::move(*stats);
  return out;
}

core::Result<void> RecordStoredObjects(pg::Pool& pool, const view::Privacy& privacy, int keepDays) {
  // Decides from the stored text whether a reader of the calendar sees the object: it must parse,
  // and `privacy` must not answer null for it. It holds `privacy` by reference, which is enough
  // because it is used only during this call.
  const auto calendarReaderSees = [&privacy](const std::string& text) {
    auto cal = ical::ParseCalendar(text);
    // Text that does not read is shown to nobody.
    return cal && privacy.show(*cal, false) != nullptr;
  };
  const auto& calendars = store::ObjectTable::CalendarObjects();
  const auto& contacts = store::ObjectTable::Contacts();
  if (auto r = calendars.recordStored(pool, calendarReaderSees); !r) return r;
  // Contacts pass no privacy rule, so each one counts as visible.
  if (auto r = contacts.recordStored(pool, [](const std::string&) { return true; }); !r) return r;
  if (auto r = calendars.pruneRemovals(pool, keepDays); !r) return r;
  return contacts.pruneRemovals(pool, keepDays);
}

// The lock lasts as long as the transaction `turn`, so committing it is what releases the lock.
core::Result<void> Started::unlock() {
  if (auto r = turn.commit(); !r)
    return core::fail(std::move(r).error().wrap("failed to unlock the start-up"));
  return core::ok();
}

core::Result<Started> Start(const config::Config& cfg, std::shared_ptr<pg::Pool> pool,
                            const pg::Deadlines& deadlines, const view::Privacy& privacy) {
  // Statements are checked before any connection is used, so one that could not be made stops the
  // start with the database untouched instead of failing a later request.
  for (const store::ObjectTable* table :
       {&store::ObjectTable::CalendarObjects(), &store::ObjectTable::Contacts()}) {
    if (auto r = table->statements(); !r) return core::fail(std::move(r).error());
  }
  for (const store::CollectionTable* table :
       {&store::CollectionTable::Calendars(), &store::CollectionTable::AddressBooks()}) {
    if (auto r = table->statements(); !r) return core::fail(std::move(r).error());
  }
  // Instances starting together take turns, the lock held on a connection of its own.
  auto turnPool = pg::Pool::Create(cfg.Database.URL, 1, deadlines);
  if (!turnPool)
    return core::fail(std::move(turnPool).error().wrap("failed to connect to postgres"));
  auto turn = store::LockStartup(**turnPool);
  // The lock is the first statement of the schema's creation, and fails as it would.
  if (!turn) return core::fail(std::move(turn).error().wrap("failed to execute schema query"));
  // Runs on `pool`, not on the lock's connection. The steps below read and write tables, so the
  // schema has to be in place first.
  if (auto r = store::InitSchema(*pool); !r) return core::fail(std::move(r).error());
  auto tagKey = store::TagKey(*pool);
  if (!tagKey) return core::fail(std::move(tagKey).error().wrap("failed to read the tag key"));
  if (auto r = view::FillObjectIndex(*pool); !r)
    return core::fail(std::move(r).error().wrap("failed to index stored objects"));
  if (auto r = RecordStoredObjects(*pool, privacy, cfg.Sync.KeepDays); !r)
    return core::fail(std::move(r).error().wrap("failed to record stored objects"));
  // Last of the database steps, so a failure above leaves the users, collections and grants of the
  // previous configuration in place.
  auto configured = CopyConfiguration(*pool, cfg);
  if (!configured) return core::fail(std::move(configured).error());
  // `pool` is moved from here, so nothing after this line may use it.
  auto running = std::make_unique<Running>(cfg, std::move(*configured), std::move(pool), deadlines);
  // Started declares the pool before the transaction, so the transaction is destroyed first, while
  // its pool still exists.
  return Started{std::move(*tagKey), std::move(running), std::move(*turnPool), std::move(*turn)};
}

}  // namespace setup
