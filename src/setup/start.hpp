#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/result.hpp"
#include "pg/pg.hpp"
#include "pg/read_pool.hpp"
#include "setup/configuration.hpp"
#include "view/privacy.hpp"

namespace setup {

// The pools of database.url and database.read_url, each waiting as database.* sets.
struct Pools {
  pg::Deadlines deadlines;
  std::shared_ptr<pg::Pool> requests;   // database.max_connections, or its default
  std::unique_ptr<pg::ReadPool> reads;  // the standbys of database.read_url; none without one
  std::shared_ptr<pg::Pool> workers;    // `workers` connections: one for each background worker
  // One connection with short deadlines: a scrape of the metrics should not hang on a busy or
  // frozen database.
  std::shared_ptr<pg::Pool> stats;
};
// Connects lazily: fails only on a URL that does not parse ("failed to connect to postgres: %v",
// "invalid database.read_url: %v").
core::Result<Pools> OpenPools(const config::DatabaseConfig& db, int workers);

// Numbers the objects stored by earlier versions for sync (as `privacy` shows them to readers)
// and forgets removals older than `keepDays` days.
core::Result<void> RecordStoredObjects(pg::Pool& pool, const view::Privacy& privacy, int keepDays);

// A start-up under way: it holds the lock that instances starting together take turns with
// until unlock.
struct Started {
  std::string tagKey;  // the installation's key for readers' entity tags
  std::unique_ptr<Running> running;
  std::shared_ptr<pg::Pool> turnPool;  // the lock's connection
  pg::Transaction turn;

  core::Result<void> unlock();
};

// The start of one instance on `pool`: checks the stores' statements, then, its turn taken
// (on a connection of its own, with `deadlines`), creates the schema, reads the tag key, fills
// the object index, records stored objects and copies the configuration (CopyConfiguration).
core::Result<Started> Start(const config::Config& cfg, std::shared_ptr<pg::Pool> pool,
                            const pg::Deadlines& deadlines, const view::Privacy& privacy);

}  // namespace setup
