/*
 * Brings the database in line with the configuration inside a single transaction. Users go first,
 * because copyCollection looks up owners and grant holders by name and must find those added
 * moments before. Calendars and address books then share copyCollection, told apart by a
 * CollectionStatements value. Last, warnOrphans compares what is stored with the names gathered on
 * the way, and only the commit makes the changes visible.
 */
#include "store/config_copy.hpp"

#include <set>
#include <string_view>

#include "core/logger.hpp"

namespace store {

namespace {

// An existing user keeps its id, so rows that refer to it stay valid when the password changes.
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

// Has no conflict clause: the collection's grants are deleted just before, and the record's map
// holds each user once.
constexpr std::string_view kInsertCalendarGrant =
    "INSERT INTO calendar_access (calendar_id, user_id, mode) VALUES ($1, $2, $3)";

// DO UPDATE makes RETURNING give the id for an existing row too; DO NOTHING would return no row
// there.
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

// Set anew by each check under the same name; the newest one is the one rolled back to. None is
// released, as the commit ends them all.
constexpr std::string_view kSavepoint = "SAVEPOINT orphan_check";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT orphan_check";

// Logs one warning per stored value that is not among the configured ones. The check only
// informs: a failed query (a table of that name with other columns) is skipped, and the
// savepoint keeps that failure from aborting the transaction.
void warnOrphans(pg::Transaction& tx, std::string_view sql, const std::set<std::string>& known,
                 std::string_view warning) {
  // Without a savepoint a failing query would abort the whole copy, so the check is left out.
  if (!tx.exec(kSavepoint)) return;
  auto rows = tx.query(sql);
  if (!rows) {
    (void)tx.exec(kRollbackToSavepoint);
    return;
  }
  for (const pg::Row& row : rows->rows) {
    // A NULL cannot be compared with a configured name.
    if (row.cols.empty() || row.isNull(0)) continue;
    // The comparison is exact, letter case included. `warning` needs one %s for the value.
    if (!known.contains(row.text(0))) core::Logf(warning, row.text(0));
  }
}

// The statements of one kind of collection.
struct CollectionStatements {
  std::string_view upsert;  // $1 owner id, $2 path, $3 name[, $4 colour]; returns the id
  // Must agree with `upsert`: true binds four values, false three, and PostgreSQL refuses a count
  // that differs from the statement's.
  bool withColor;
  std::string_view deleteGrants;
  std::string_view insertGrant;
};

constexpr CollectionStatements kCalendarStatements{kUpsertCalendar, true, kDeleteCalendarGrants,
                                                   kInsertCalendarGrant};
constexpr CollectionStatements kAddressBookStatements{
    kUpsertAddressBook, false, kDeleteAddressBookGrants, kInsertAddressBookGrant};

// Stores one collection and then its grants, which need the id that the upsert returns. An error
// at any step leaves the transaction half done, so the caller must not commit after it.
core::Result<void> copyCollection(pg::Transaction& tx, const CollectionRecord& c,
                                  const CollectionStatements& sql) {
  auto owner = tx.queryRow(kSelectUserId, {c.owner});
  // Any failure of the lookup is reported with this text, the cause appended.
  if (!owner) {
    return core::plainError(core::Sprintf("owner %s not found: %v", c.owner, owner.error()));
  }
  auto row = sql.withColor ? tx.queryRow(sql.upsert, {owner->int64(0), c.path, c.name, c.color})
                           : tx.queryRow(sql.upsert, {owner->int64(0), c.path, c.name});
  if (!row) return core::fail(std::move(row).error());
  const std::int64_t id = row->int64(0);
  // Grants of one collection are replaced as a whole.
  if (auto r = tx.exec(sql.deleteGrants, {id}); !r) return core::fail(std::move(r).error());
  // The map runs in order of user name, so with several unknown users the first by name is
  // reported.
  for (const auto& [user, mode] : c.grants) {
    auto userId = tx.queryRow(kSelectUserId, {user});
    if (!userId) {
      return core::plainError(core::Sprintf("access user %s not found: %v", user, userId.error()));
    }
    if (auto r = tx.exec(sql.insertGrant, {id, userId->int64(0), mode}); !r) {
      return core::fail(std::move(r).error());
    }
  }
  return core::ok();
}

}  // namespace

core::Result<void> CopyConfiguration(pg::Pool& pool, const ConfigurationCopy& copy) {
  // Every early return drops the transaction, which rolls it back.
  auto tx = pool.begin();
  if (!tx) return core::fail(std::move(tx).error());

  // Everything the copy names, kept for the orphan checks at the end.
  std::set<std::string> users, calendars, books;
  for (const UserRecord& u : copy.users) {
    users.insert(u.name);
    if (auto r = tx->exec(kUpsertUser, {u.name, u.passwordHash}); !r) {
      return core::fail(std::move(r).error());
    }
  }
  for (const CollectionRecord& c : copy.calendars) {
    calendars.insert(c.path);
    if (auto r = copyCollection(*tx, c, kCalendarStatements); !r) return r;
  }
  for (const CollectionRecord& b : copy.addressBooks) {
    books.insert(b.path);
    if (auto r = copyCollection(*tx, b, kAddressBookStatements); !r) return r;
  }

  // Runs after the writes, so the rows just stored are in both the result and the set and cancel
  // out. With calendars "/a/" and "/b/" stored and only "/a/" configured, one warning names "/b/".
  warnOrphans(*tx, kSelectUserNames, users, "WARNING: Orphaned user found in database: %s");
  warnOrphans(*tx, kSelectCalendarPaths, calendars,
              "WARNING: Orphaned calendar found in database: %s");
  warnOrphans(*tx, kSelectAddressBookPaths, books,
              "WARNING: Orphaned address book found in database: %s");
  // A failed commit is returned like any other error.
  return tx->commit();
}

}  // namespace store
