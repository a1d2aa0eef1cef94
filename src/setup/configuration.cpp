/*
 * Turns a loaded configuration into database rows and an in-memory `Configured` that requests read
 * through a shared pointer. CheckConfiguration goes through the password and directory steps
 * without writing, while CopyConfiguration gathers everything in memory first and writes last.
 * `Running` publishes the result in an atomic pointer: a reload reads the file, puts back the
 * settings of the start, waits for the start-up lock, copies, and only then swaps the pointer. A
 * failure at any step returns before the swap, so the previous result stays in use.
 */
#include "setup/configuration.hpp"

#include <string_view>
#include <utility>

#include "core/logger.hpp"
#include "setup/password.hpp"
#include "store/startup_lock.hpp"

namespace setup {

namespace {

std::chrono::seconds passwordCmdTimeout(const config::Config& cfg) {
  return std::chrono::seconds(cfg.Server.PasswordCmdTimeoutSeconds);
}

// The braces fill AccessRecord by position, so the order here must follow the order of its fields.
std::vector<store::AccessRecord> accessOf(const std::vector<config::Access>& entries) {
  std::vector<store::AccessRecord> out;
  out.reserve(entries.size());
  for (const config::Access& a : entries) out.push_back({a.User, a.Group, a.Groups, a.Mode});
  return out;
}

}  // namespace

core::Result<void> CheckConfiguration(const config::Config& cfg) {
  // The pool is made only to have the URL parsed and is dropped at the end of this `if`.
  if (auto pool = pg::Pool::Create(cfg.Database.URL, 1); !pool)
    return core::fail(std::move(pool).error().wrap("failed to connect to postgres"));
  for (const config::User& u : cfg.Users) {
    // The hash is thrown away, but password_cmd really runs; a check followed by a copy runs each
    // command twice.
    auto password = StoredPassword(u, passwordCmdTimeout(cfg));
    if (!password) return core::fail(std::move(password).error());
  }
  if (auto dir = acl::Directory::Build(cfg); !dir) return core::fail(std::move(dir).error());
  return core::ok();
}

core::Result<std::shared_ptr<const Configured>> CopyConfiguration(pg::Pool& pool,
                                                                  const config::Config& cfg) {
  // Everything is collected here before the database is written, so each return above the copy
  // leaves the tables as they were.
  store::ConfigurationCopy copy;
  for (const config::User& u : cfg.Users) {
    auto password = StoredPassword(u, passwordCmdTimeout(cfg));
    if (!password) return core::fail(std::move(password).error());
    copy.users.push_back({u.Name, std::move(*password), u.Groups});
  }
  // Aggregates live only in the directory; one that takes a calendar's path stops the start.
  auto dir = acl::Directory::Build(cfg);
  if (!dir) return core::fail(std::move(dir).error());

  const std::string base = cfg.Server.BasePath();
  for (const config::Calendar& c : cfg.Calendars) {
    copy.calendars.push_back({c.Owner, acl::Directory::CalendarPath(base, c.Owner, c.ID), c.ID,
                              c.Color, accessOf(c.Access)});
  }
  // Every user's home holds the scheduling inbox and outbox, stored like calendars and granted
  // to nobody.
  for (const config::User& u : cfg.Users) {
    for (std::string_view box : {config::kInboxId, config::kOutboxId}) {
      copy.calendars.push_back(
          {u.Name, acl::Directory::CalendarPath(base, u.Name, box), std::string(box), "", {}});
    }
  }
  for (const config::AddressBook& ab : cfg.AddressBooks) {
    copy.addressBooks.push_back({ab.Owner, acl::Directory::AddressBookPath(base, ab.Owner, ab.ID),
                                 ab.ID, "", accessOf(ab.Access)});
  }
  // Filled through a non-const pointer and handed out as const, so readers that share it cannot
  // change it.
  auto next = std::make_shared<Configured>();
  next->directory = std::move(*dir);
  // Needs the stored hashes in `copy.users`, so it comes after the loop over users. It also comes
  // before the copy because it can fail, and a failure after the copy would leave new rows beside
  // the old `Configured`.
  auto dummies = auth::DummyHashes::Prepare(copy.users);
  if (!dummies) return core::fail(std::move(dummies).error());
  next->dummyHashes = std::move(*dummies);
  if (auto r = store::CopyConfiguration(pool, copy); !r) return core::fail(std::move(r).error());
  return std::shared_ptr<const Configured>(std::move(next));
}

Running::Running(const config::Config& started, std::shared_ptr<const Configured> first,
                 std::shared_ptr<pg::Pool> pool, pg::Deadlines deadlines)
    : current_(std::move(first)), pool_(std::move(pool)), deadlines_(deadlines) {
  // Only these four sections are kept. The lists in `settings_` stay at their defaults, since
  // copyAgain takes the lists from the file it has just read.
  settings_.Server = started.Server;
  settings_.Database = started.Database;
  settings_.SMTP = started.SMTP;
  settings_.Sync = started.Sync;
}

core::Result<void> Running::reload(const std::string& path) {
  // Held until the return, so a second reload waits for the first one's swap and log line. Readers
  // of current() do not take this mutex and are not held up by a reload.
  std::lock_guard lock(reloading_);
  auto done = copyAgain(path);
  if (done) {
    core::LogLine("configuration reloaded");
  } else {
    core::Logf("configuration reload failed: %v", done.error());
  }
  return done;
}

// Called with `reloading_` held. `current_` changes only in the last step, so any earlier return
// keeps the running configuration.
core::Result<void> Running::copyAgain(const std::string& path) {
  auto next = config::Load(path);
  if (!next) return core::fail(std::move(next).error().wrap("failed to load config"));
  for (const std::string& w : next->Warnings) core::Logf("WARNING: %s", w);
  // Must come before the assignments below, which make both sides equal. If the start had
  // PasswordCmdTimeoutSeconds 10 and the file now says 30, the warning is logged and password
  // commands still get 10 seconds.
  if (next->Server != settings_.Server || next->Database != settings_.Database ||
      next->SMTP != settings_.SMTP || next->Sync != settings_.Sync) {
    core::LogLine(
        "WARNING: the server, database, smtp and sync settings take effect at the next start");
  }
  // Paths and passwords are made as at the start.
  next->Server = settings_.Server;
  next->Database = settings_.Database;
  next->SMTP = settings_.SMTP;
  next->Sync = settings_.Sync;
  // Taking turns with other instances' start-ups and reloads, as a start-up does.
  auto lockPool = pg::Pool::Create(settings_.Database.URL, 1, deadlines_);
  if (!lockPool)
    return core::fail(std::move(lockPool).error().wrap("failed to connect to postgres"));
  auto turn = store::LockStartup(**lockPool);
  if (!turn) return core::fail(std::move(turn).error());
  auto configured = CopyConfiguration(*pool_, *next);
  if (!configured) return core::fail(std::move(configured).error());
  // The rows are already written at this point, so a new directory is not served ahead of them.
  // Operations that loaded the old pointer keep that object alive through their own reference.
  current_.store(std::move(*configured));
  return core::ok();
}

}  // namespace setup
