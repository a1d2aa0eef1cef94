#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "access/access.hpp"
#include "auth/dummy_hashes.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "pg/pg.hpp"

namespace setup {

// What the configuration decides, replaced whole by a reload: every operation reads the one it
// took at its start, which stays alive while it is held.
struct Configured {
  acl::Directory directory;
  // What unknown users and the padding of weaker hashes are compared against.
  auth::DummyHashes dummyHashes;
};

// What the start-up checks of the configuration before it touches the database, with the same
// errors: database.url parses, every user has a password (password_cmd is run) that can be
// stored, and the directory of collections and aggregates builds.
core::Result<void> CheckConfiguration(const config::Config& cfg);

// What `cfg` decides, once its users, collections (every user's scheduling inbox and outbox
// among them) and grants are copied into the database (store::CopyConfiguration). An aggregate
// that takes a calendar's path, a password that cannot be had or stored, and a failed copy are
// errors, and then nothing is copied.
core::Result<std::shared_ptr<const Configured>> CopyConfiguration(pg::Pool& pool,
                                                                  const config::Config& cfg);

// The configuration a server runs on: what its start copied, then what each reload copies.
class Running {
 public:
  // `started` is the configuration of the start, `first` what it decided; a reload connects with
  // `deadlines` and copies through `pool`.
  Running(const config::Config& started, std::shared_ptr<const Configured> first,
          std::shared_ptr<pg::Pool> pool, pg::Deadlines deadlines);

  std::shared_ptr<const Configured> current() const { return current_.load(); }

  // Reads the configuration file at `path` again and, when it loads, checks and is copied into
  // the database (serialised with the start-ups and reloads of other instances), swaps in what
  // it decides: users, collections, grants, aggregates and feeds. Operations under way finish on
  // the configuration they started with. The settings of the server, database, smtp and sync
  // sections stay those of the start (a change to them is logged as a warning). Logs
  // "configuration reloaded" or "configuration reload failed: %v", keeping the configuration as
  // it was. One reload at a time.
  core::Result<void> reload(const std::string& path);

 private:
  core::Result<void> copyAgain(const std::string& path);

  // What the start was given besides the lists: a reload keeps these settings.
  config::Config settings_;
  std::atomic<std::shared_ptr<const Configured>> current_;
  std::shared_ptr<pg::Pool> pool_;
  pg::Deadlines deadlines_;
  std::mutex reloading_;  // one reload at a time
};

}  // namespace setup
