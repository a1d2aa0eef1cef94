#include <crypt.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "backend/db.hpp"
#include "core/logger.hpp"

extern char** environ;

namespace backend {

namespace {

constexpr std::string_view kUpsertUser =
    "INSERT INTO users (name, password) VALUES ($1, $2) "
    "ON CONFLICT (name) DO UPDATE SET password = EXCLUDED.password";

constexpr std::string_view kSelectUserId = "SELECT id FROM users WHERE name = $1";

// An existing calendar keeps its id, description and objects.
constexpr std::string_view kUpsertCalendar =
    "INSERT INTO calendars (owner_id, path, name, color) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (path) DO UPDATE SET owner_id = EXCLUDED.owner_id, name = EXCLUDED.name, "
    "color = EXCLUDED.color RETURNING id";

constexpr std::string_view kDeleteCalendarGrants =
    "DELETE FROM calendar_access WHERE calendar_id = $1";

constexpr std::string_view kInsertCalendarGrant =
    "INSERT INTO calendar_access (calendar_id, user_id, mode) VALUES ($1, $2, $3)";

constexpr std::string_view kUpsertAddressBook =
    "INSERT INTO addressbooks (owner_id, path, name) VALUES ($1, $2, $3) "
    "ON CONFLICT (path) DO UPDATE SET owner_id = EXCLUDED.owner_id, name = EXCLUDED.name "
    "RETURNING id";

constexpr std::string_view kDeleteAddressBookGrants =
    "DELETE FROM addressbook_access WHERE addressbook_id = $1";

constexpr std::string_view kInsertAddressBookGrant =
    "INSERT INTO addressbook_access (addressbook_id, user_id, mode) VALUES ($1, $2, $3)";

constexpr std::string_view kSelectUserNames = "SELECT name FROM users";
constexpr std::string_view kSelectCalendarPaths = "SELECT path FROM calendars";
constexpr std::string_view kSelectAddressBookPaths = "SELECT path FROM addressbooks";

constexpr int kBcryptCost = 10;
constexpr std::size_t kBcryptMaxPassword = 72;

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

// Runs `command` through "sh -c" with the server's environment and working directory and
// returns its standard output; fails when it cannot start or exits other than with status 0.
core::Result<std::string> runCommand(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::plainError(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int spawned =
      posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return core::plainError(std::strerror(spawned));
  }

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::plainError(std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return core::plainError(core::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return core::plainError(core::Sprintf("signal: %s", strsignal(WTERMSIG(status))));
  }
  return out;
}

// bcrypt at kBcryptCost with a fresh salt. libxcrypt would silently hash only the first 72
// bytes (and stop at a NUL byte), so such passwords are refused instead.
core::Result<std::string> bcryptHash(const std::string& password) {
  if (password.size() > kBcryptMaxPassword) {
    return core::plainError("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string::npos) {
    return core::plainError("bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return core::plainError(core::Sprintf("bcrypt: %s", std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  if (hash == nullptr || hash[0] == '*') {
    return core::plainError(core::Sprintf("bcrypt: %s", std::strerror(errno)));
  }
  return std::string(hash);
}

constexpr std::string_view kSavepoint = "SAVEPOINT orphan_check";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT orphan_check";

// Logs one warning per stored value that is not among the configured ones. The check only
// informs: a failed query (a table of that name with other columns) is skipped, and the
// savepoint keeps that failure from aborting the transaction.
void warnOrphans(pg::Transaction& tx, std::string_view sql, const std::set<std::string>& known,
                 std::string_view warning) {
  if (!tx.exec(kSavepoint)) return;
  auto rows = tx.query(sql);
  if (!rows) {
    (void)tx.exec(kRollbackToSavepoint);
    return;
  }
  for (const pg::Row& row : rows->rows) {
    if (row.cols.empty() || row.isNull(0)) continue;
    if (!known.contains(row.text(0))) core::Logf(warning, row.text(0));
  }
}

}  // namespace

core::Result<std::string> DBBackend::resolvePassword(const config::User& u) {
  std::string password = u.Password;
  if (!u.PasswordCmd.empty()) {
    auto out = runCommand(u.PasswordCmd);
    if (!out) {
      return core::plainError(
          core::Sprintf("failed to run password command for %s: %v", u.Name, out.error()));
    }
    password = trimSpace(*out);
    if (password.empty())
      return core::plainError(core::Sprintf("password command for %s printed no password", u.Name));
  }
  // Anybody would log in with an empty password.
  if (password.empty()) return core::plainError(core::Sprintf("user %s has no password", u.Name));
  if (password.size() >= 2 && password.starts_with("$2")) return password;
  return bcryptHash(password);
}

core::Result<void> DBBackend::syncConfig(const core::Context&, const config::Config& cfg) {
  // Every early return drops the transaction, which rolls it back.
  auto tx = pool->begin();
  if (!tx) return core::fail(std::move(tx).error());

  const std::string base = cfg.Server.BasePath();

  for (const config::User& u : cfg.Users) {
    auto password = resolvePassword(u);
    if (!password) return core::fail(std::move(password).error());
    if (auto r = tx->exec(kUpsertUser, {u.Name, *password}); !r) {
      return core::fail(std::move(r).error());
    }
  }

  // Grants of one collection, replaced as a whole.
  auto writeGrants = [&](std::int64_t id, const std::vector<config::Access>& access,
                         std::string_view deleteSql,
                         std::string_view insertSql) -> core::Result<void> {
    if (auto r = tx->exec(deleteSql, {id}); !r) return core::fail(std::move(r).error());
    for (const auto& [user, mode] : acl::GrantsOf(access, cfg.Users)) {
      auto userId = tx->queryRow(kSelectUserId, {user});
      if (!userId) {
        return core::plainError(
            core::Sprintf("access user %s not found: %v", user, userId.error()));
      }
      if (auto r = tx->exec(insertSql, {id, userId->int64(0), mode}); !r) {
        return core::fail(std::move(r).error());
      }
    }
    return core::ok();
  };

  for (const config::Calendar& c : cfg.Calendars) {
    const std::string path = acl::Directory::CalendarPath(base, c.Owner, c.ID);
    auto owner = tx->queryRow(kSelectUserId, {c.Owner});
    if (!owner) {
      return core::plainError(core::Sprintf("owner %s not found: %v", c.Owner, owner.error()));
    }
    auto cal = tx->queryRow(kUpsertCalendar, {owner->int64(0), path, c.ID, c.Color});
    if (!cal) return core::fail(std::move(cal).error());
    auto granted =
        writeGrants(cal->int64(0), c.Access, kDeleteCalendarGrants, kInsertCalendarGrant);
    if (!granted) return core::fail(std::move(granted).error());
  }

  for (const config::AddressBook& ab : cfg.AddressBooks) {
    const std::string path = acl::Directory::AddressBookPath(base, ab.Owner, ab.ID);
    auto owner = tx->queryRow(kSelectUserId, {ab.Owner});
    if (!owner) {
      return core::plainError(core::Sprintf("owner %s not found: %v", ab.Owner, owner.error()));
    }
    auto book = tx->queryRow(kUpsertAddressBook, {owner->int64(0), path, ab.ID});
    if (!book) return core::fail(std::move(book).error());
    auto granted =
        writeGrants(book->int64(0), ab.Access, kDeleteAddressBookGrants, kInsertAddressBookGrant);
    if (!granted) return core::fail(std::move(granted).error());
  }

  // Aggregates live only in the directory; one that takes a calendar's path stops the start.
  auto dir = acl::Directory::Build(cfg);
  if (!dir) return core::fail(std::move(dir).error());
  directory = std::move(*dir);

  warnOrphans(*tx, kSelectUserNames, directory.configuredUsers(),
              "WARNING: Orphaned user found in database: %s");
  warnOrphans(*tx, kSelectCalendarPaths, directory.calendarPaths(),
              "WARNING: Orphaned calendar found in database: %s");
  warnOrphans(*tx, kSelectAddressBookPaths, directory.addressBookPaths(),
              "WARNING: Orphaned address book found in database: %s");

  return tx->commit();
}

}  // namespace backend
