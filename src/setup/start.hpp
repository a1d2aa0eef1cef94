#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/result.hpp"
#include "pg/pg.hpp"
#include "setup/configuration.hpp"
#include "view/privacy.hpp"

namespace setup {

// The deadlines of database waits that database.* sets.
pg::Deadlines DeadlinesOf(const config::DatabaseConfig& db);
// database.max_connections, or its default.
int MaxConnections(const config::DatabaseConfig& db);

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
