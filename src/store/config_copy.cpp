#include "store/config_copy.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/logger.hpp"
#include "store/named_statement.hpp"

namespace store {

namespace {

// Expanding an organisation's grants sorts a few million rows: in memory, not on disk.
constexpr std::string_view kSortInMemory = "SET LOCAL work_mem = '256MB'";

constexpr std::string_view kUpsertUsers =
    "INSERT INTO users (name, password) SELECT * FROM unnest($1::text[], $2::text[]) "
    "ON CONFLICT (name) DO UPDATE SET password = EXCLUDED.password "
    "WHERE users.password IS DISTINCT FROM EXCLUDED.password";

// The first name of $1, in its order, that no stored user has.
constexpr std::string_view kFirstUnknownUser =
    "SELECT k.name FROM unnest($1::text[]) WITH ORDINALITY AS k(name, n) "
    "WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.name = k.name) ORDER BY k.n LIMIT 1";

// An existing calendar keeps its id, description and objects.
constexpr std::string_view kUpsertCalendars =
    "INSERT INTO calendars (owner_id, path, name, color) "
    "SELECT u.id, c.path, c.name, c.color "
    "FROM unnest($owners::text[], $paths::text[], $names::text[], $colors::text[]) "
    "AS c(owner, path, name, color) "
    "JOIN users u ON u.name = c.owner "
    "ON CONFLICT (path) DO UPDATE SET owner_id = EXCLUDED.owner_id, name = EXCLUDED.name, "
    "color = EXCLUDED.color WHERE (calendars.owner_id, calendars.name, calendars.color) "
    "IS DISTINCT FROM (EXCLUDED.owner_id, EXCLUDED.name, EXCLUDED.color)";

constexpr std::string_view kUpsertAddressBooks =
    "INSERT INTO addressbooks (owner_id, path, name) "
    "SELECT u.id, c.path, c.name FROM unnest($owners::text[], $paths::text[], $names::text[]) "
    "AS c(owner, path, name) JOIN users u ON u.name = c.owner "
    "ON CONFLICT (path) DO UPDATE SET owner_id = EXCLUDED.owner_id, name = EXCLUDED.name "
    "WHERE (addressbooks.owner_id, addressbooks.name) "
    "IS DISTINCT FROM (EXCLUDED.owner_id, EXCLUDED.name)";

// The statements below are written once for both kinds of collection: {table} stands for the
// collections' table, {access} for their grants' and {id} for the grants' collection column.
// The ids of the configured collections, $1 their paths.
constexpr std::string_view kConfigured =
    "CREATE TEMP TABLE {table}_configured ON COMMIT DROP AS "
    "SELECT c.id FROM {table} c JOIN unnest($1::text[]) AS p(path) ON p.path = c.path";

// The grants the access entries give: the entries (collection path, user, group, groups, mode)
// in configuration order and the group members (user, group). An entry reaches its user and the
// members of its two groups; the last entry that reaches a user decides.
constexpr std::string_view kGranted =
    "CREATE TEMP TABLE {table}_granted ON COMMIT DROP AS "
    "WITH entry AS (SELECT * FROM unnest($entry_paths::text[], $entry_users::text[], "
    "$entry_groups::text[], $entry_more_groups::text[], $entry_modes::text[]) "
    "WITH ORDINALITY AS e(path, usr, grp, grps, mode, n)), "
    "member AS (SELECT * FROM unnest($member_users::text[], $member_groups::text[]) "
    "AS m(usr, grp)), "
    "reached AS (SELECT path, usr, mode, n FROM entry WHERE usr <> '' "
    "UNION ALL SELECT e.path, m.usr, e.mode, e.n FROM entry e JOIN member m ON m.grp = e.grp "
    "WHERE e.grp <> '' "
    "UNION ALL SELECT e.path, m.usr, e.mode, e.n FROM entry e JOIN member m ON m.grp = e.grps "
    "WHERE e.grps <> ''), "
    "ids AS (SELECT c.id AS collection_id, u.id AS user_id, r.mode, r.n FROM reached r "
    "JOIN {table} c ON c.path = r.path JOIN users u ON u.name = r.usr) "
    "SELECT DISTINCT ON (collection_id, user_id) collection_id, user_id, mode FROM ids "
    "ORDER BY collection_id, user_id, n DESC";

constexpr std::string_view kAnalyzeGranted = "ANALYZE {table}_granted";

// Grants of configured collections are replaced as a whole; those that stay are not touched.
constexpr std::string_view kDeleteGrants =
    "DELETE FROM {access} a USING {table}_configured k WHERE a.{id} = k.id AND NOT EXISTS "
    "(SELECT 1 FROM {table}_granted g WHERE g.collection_id = a.{id} AND g.user_id = a.user_id "
    "AND g.mode = a.mode)";

constexpr std::string_view kInsertGrants =
    "INSERT INTO {access} ({id}, user_id, mode) SELECT collection_id, user_id, mode "
    "FROM {table}_granted g WHERE NOT EXISTS (SELECT 1 FROM {access} a "
    "WHERE a.{id} = g.collection_id AND a.user_id = g.user_id)";

// Checked a row at a time, the two foreign keys of a few million new grants take most of a first
// copy. Into a grants table without rows (a new database: nobody reads grants there yet) they are
// inserted with the keys dropped, which are then added again and checked at once. Only the keys
// the schema made, under their names, are dropped.
constexpr std::string_view kFirstGrants =
    "SELECT NOT EXISTS (SELECT 1 FROM {access}) AND (SELECT count(*) FROM pg_constraint "
    "WHERE conrelid = '{access}'::regclass AND contype = 'f' "
    "AND conname IN ('{access}_{id}_fkey', '{access}_user_id_fkey')) = 2";
constexpr std::string_view kDropGrantKeys =
    "ALTER TABLE {access} DROP CONSTRAINT {access}_{id}_fkey, "
    "DROP CONSTRAINT {access}_user_id_fkey";
constexpr std::string_view kAddGrantKeys =
    "ALTER TABLE {access} ADD CONSTRAINT {access}_{id}_fkey FOREIGN KEY ({id}) "
    "REFERENCES {table}(id) ON DELETE CASCADE, ADD CONSTRAINT {access}_user_id_fkey "
    "FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE";

constexpr std::string_view kOrphanUsers =
    "SELECT u.name FROM users u WHERE NOT EXISTS "
    "(SELECT 1 FROM unnest($1::text[]) AS k(name) WHERE k.name = u.name) ORDER BY u.id";

constexpr std::string_view kOrphanCollections =
    "SELECT c.path FROM {table} c WHERE NOT EXISTS "
    "(SELECT 1 FROM {table}_configured k WHERE k.id = c.id) ORDER BY c.id";

// The digest of the configuration that the last copy wrote. Any write to the copied tables
// other than the copy's own forgets it (see the schema), so that the next copy writes again.
constexpr std::string_view kStoredDigest =
    "SELECT value FROM installation WHERE name = 'configuration_digest'";
constexpr std::string_view kStoreDigest =
    "INSERT INTO installation (name, value) VALUES ('configuration_digest', $1) "
    "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value";
// Part of every digest: a copy that writes differently from this one cannot take the stored
// digest for its own.
constexpr std::string_view kDigestVersion = "configuration copy 1";

// Set anew by each check under the same name; the newest one is the one rolled back to. None is
// released, as the commit ends them all.
constexpr std::string_view kSavepoint = "SAVEPOINT orphan_check";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT orphan_check";

// One kind of collection.
struct Kind {
  std::string_view table;   // calendars, addressbooks
  std::string_view access;  // their grants' table
  std::string_view id;      // the grants' collection column
  std::string_view upsert;  // $owners, $paths, $names[, $colors]
  std::string_view orphanWarning;
};

constexpr Kind kCalendars{"calendars", "calendar_access", "calendar_id", kUpsertCalendars,
                          "WARNING: Orphaned calendar found in database: %s"};
constexpr Kind kAddressBooks{"addressbooks", "addressbook_access", "addressbook_id",
                             kUpsertAddressBooks,
                             "WARNING: Orphaned address book found in database: %s"};

// `sql` with the names of `kind` in place of {table}, {access} and {id}.
std::string forKind(std::string_view sql, const Kind& kind) {
  std::string out;
  for (std::size_t i = 0; i < sql.size();) {
    std::string_view rest = sql.substr(i);
    if (rest.starts_with("{table}")) {
      out += kind.table;
      i += 7;
    } else if (rest.starts_with("{access}")) {
      out += kind.access;
      i += 8;
    } else if (rest.starts_with("{id}")) {
      out += kind.id;
      i += 4;
    } else {
      out += sql[i++];
    }
  }
  return out;
}

// Of the items named twice (by `key`) the last; the order is that of their first naming.
template <class T, class Key>
std::vector<const T*> lastOfEach(const std::vector<T>& items, Key key) {
  std::unordered_map<std::string_view, std::size_t> at;
  std::vector<const T*> out;
  for (const T& item : items) {
    auto [it, added] = at.try_emplace(key(item), out.size());
    if (added) {
      out.push_back(&item);
    } else {
      out[it->second] = &item;
    }
  }
  return out;
}

// Feeds a SHA-256 digest with length-prefixed strings, so that no two inputs run together.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  Digest& operator<<(std::string_view s) {
    const std::uint64_t size = s.size();
    if (ctx_ && (EVP_DigestUpdate(ctx_.get(), &size, sizeof size) != 1 ||
                 EVP_DigestUpdate(ctx_.get(), s.data(), s.size()) != 1)) {
      ctx_.reset();
    }
    return *this;
  }
  // The hex digest; "" when OpenSSL failed, which matches no stored digest.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest of everything a copy of `copy` writes, in order.
std::string digestOf(const ConfigurationCopy& copy) {
  Digest d;
  d << kDigestVersion;
  d << std::to_string(copy.users.size());
  for (const UserRecord& u : copy.users) {
    d << u.name << u.passwordHash << std::to_string(u.groups.size());
    for (const std::string& g : u.groups) d << g;
  }
  for (const std::vector<CollectionRecord>* kind : {&copy.calendars, &copy.addressBooks}) {
    d << std::to_string(kind->size());
    for (const CollectionRecord& c : *kind) {
      d << c.owner << c.path << c.name << c.color << std::to_string(c.access.size());
      for (const AccessRecord& a : c.access) d << a.user << a.group << a.groups << a.mode;
    }
  }
  return d.hex();
}

// Logs one warning per row of `sql`. The check only informs: a failed query (a table of that
// name with other columns) is skipped, and the savepoint keeps that failure from aborting the
// transaction.
void warnOrphans(pg::Transaction& tx, std::string_view sql, pg::Params params,
                 std::string_view warning) {
  if (!tx.exec(kSavepoint)) return;
  auto rows = tx.query(sql, params);
  if (!rows) {
    (void)tx.exec(kRollbackToSavepoint);
    return;
  }
  for (const pg::Row& row : rows->rows) {
    if (!row.cols.empty() && !row.isNull(0)) core::Logf(warning, row.text(0));
  }
}

// Fails with `message` and the first of `names` that no stored user has.
core::Result<void> requireUsers(pg::Transaction& tx, const std::vector<std::string>& names,
                                std::string_view message) {
  if (names.empty()) return core::ok();
  auto missing = tx.query(kFirstUnknownUser, {pg::TextArray(names)});
  if (!missing) return core::fail(std::move(missing).error());
  if (missing->rows.empty()) return core::ok();
  return core::plainError(core::Sprintf(message, missing->rows[0].text(0), pg::kNoRows));
}

core::Result<void> exec(pg::Transaction& tx, const std::string& sql, pg::Params params = {}) {
  if (auto r = tx.exec(sql, params); !r) return core::fail(std::move(r).error());
  return core::ok();
}

// Of the collections of one kind named twice (by path) the last.
std::vector<const CollectionRecord*> collectionsOf(const std::vector<CollectionRecord>& all) {
  return lastOfEach(all, [](const CollectionRecord& c) -> std::string_view { return c.path; });
}

// Marks the configured collections of one kind for the orphan check (their temporary table).
core::Result<void> markConfigured(pg::Transaction& tx,
                                  const std::vector<const CollectionRecord*>& collections,
                                  const Kind& kind) {
  std::vector<std::string> paths;
  paths.reserve(collections.size());
  for (const CollectionRecord* c : collections) paths.push_back(c->path);
  return exec(tx, forKind(kConfigured, kind), {pg::TextArray(paths)});
}

// Runs `sql` with the values of the parameters it names (see NamedStatement).
core::Result<void> exec(pg::Transaction& tx, std::string_view sql, NamedParams values) {
  auto statement = NamedStatement::Of(sql);
  if (!statement) return core::fail(std::move(statement).error());
  auto params = statement->params(std::move(values));
  if (!params) return core::fail(std::move(params).error());
  return exec(tx, statement->text(), *params);
}

// Upserts the collections of one kind and replaces their grants.
core::Result<void> copyCollections(pg::Transaction& tx, const std::vector<CollectionRecord>& all,
                                   const std::vector<std::string>& memberUsers,
                                   const std::vector<std::string>& memberGroups, const Kind& kind) {
  const auto collections = collectionsOf(all);
  std::vector<std::string> owners, paths, names, colors;
  std::vector<std::string> entryPaths, entryUsers, entryGroups, entryMoreGroups, entryModes;
  std::vector<std::string> grantees;
  for (const CollectionRecord* c : collections) {
    owners.push_back(c->owner);
    paths.push_back(c->path);
    names.push_back(c->name);
    colors.push_back(c->color);
    for (const AccessRecord& a : c->access) {
      entryPaths.push_back(c->path);
      entryUsers.push_back(a.user);
      entryGroups.push_back(a.group);
      entryMoreGroups.push_back(a.groups);
      entryModes.push_back(a.mode);
      if (!a.user.empty()) grantees.push_back(a.user);
    }
  }
  // Even without collections of this kind, the orphan check asks which are configured.
  if (collections.empty()) return markConfigured(tx, collections, kind);
  if (auto r = requireUsers(tx, owners, "owner %s not found: %v"); !r) return r;
  if (auto r = requireUsers(tx, grantees, "access user %s not found: %v"); !r) return r;
  if (auto r = exec(tx, kind.upsert,
                    NamedParams{{"owners", pg::TextArray(owners)},
                                {"paths", pg::TextArray(paths)},
                                {"names", pg::TextArray(names)},
                                {"colors", pg::TextArray(colors)}});
      !r)
    return r;
  if (auto r = markConfigured(tx, collections, kind); !r) return r;
  if (auto r = exec(tx, forKind(kGranted, kind),
                    NamedParams{{"entry_paths", pg::TextArray(entryPaths)},
                                {"entry_users", pg::TextArray(entryUsers)},
                                {"entry_groups", pg::TextArray(entryGroups)},
                                {"entry_more_groups", pg::TextArray(entryMoreGroups)},
                                {"entry_modes", pg::TextArray(entryModes)},
                                {"member_users", pg::TextArray(memberUsers)},
                                {"member_groups", pg::TextArray(memberGroups)}});
      !r) {
    return r;
  }
  if (auto r = exec(tx, forKind(kAnalyzeGranted, kind)); !r) return r;
  auto first = tx.queryRow(forKind(kFirstGrants, kind));
  if (!first) return core::fail(std::move(first).error());
  if (first->text(0) == "t") {
    if (auto r = exec(tx, forKind(kDropGrantKeys, kind)); !r) return r;
    if (auto r = exec(tx, forKind(kInsertGrants, kind)); !r) return r;
    return exec(tx, forKind(kAddGrantKeys, kind));
  }
  if (auto r = exec(tx, forKind(kDeleteGrants, kind)); !r) return r;
  return exec(tx, forKind(kInsertGrants, kind));
}

// Whether the last copy wrote what `digest` stands for, and nothing has written since.
core::Result<bool> copiedBefore(pg::Transaction& tx, const std::string& digest) {
  auto stored = tx.query(kStoredDigest);
  if (!stored) return core::fail(std::move(stored).error());
  return !digest.empty() && !stored->rows.empty() && stored->rows[0].text(0) == digest;
}

}  // namespace

core::Result<void> CopyConfiguration(pg::Pool& pool, const ConfigurationCopy& copy) {
  const std::string digest = digestOf(copy);
  // Every early return drops the transaction, which rolls it back.
  auto tx = pool.begin();
  if (!tx) return core::fail(std::move(tx).error());
  if (auto r = tx->exec(kSortInMemory); !r) return core::fail(std::move(r).error());

  std::vector<std::string> names, passwords;
  for (const UserRecord* u :
       lastOfEach(copy.users, [](const UserRecord& r) -> std::string_view { return r.name; })) {
    names.push_back(u->name);
    passwords.push_back(u->passwordHash);
  }
  const std::string namesArray = pg::TextArray(names);
  auto unchanged = copiedBefore(*tx, digest);
  if (!unchanged) return core::fail(std::move(unchanged).error());
  if (*unchanged) {
    for (const auto& [all, kind] :
         {std::pair{&copy.calendars, &kCalendars}, std::pair{&copy.addressBooks, &kAddressBooks}}) {
      if (auto r = markConfigured(*tx, collectionsOf(*all), *kind); !r) return r;
    }
  } else {
    // Every naming of a user counts for its groups.
    std::vector<std::string> memberUsers, memberGroups;
    for (const UserRecord& u : copy.users) {
      for (const std::string& g : u.groups) {
        memberUsers.push_back(u.name);
        memberGroups.push_back(g);
      }
    }
    // Without users the users table is not written at all.
    if (!names.empty()) {
      if (auto r = tx->exec(kUpsertUsers, {namesArray, pg::TextArray(passwords)}); !r)
        return core::fail(std::move(r).error());
    }
    if (auto r = copyCollections(*tx, copy.calendars, memberUsers, memberGroups, kCalendars); !r)
      return r;
    if (auto r = copyCollections(*tx, copy.addressBooks, memberUsers, memberGroups, kAddressBooks);
        !r)
      return r;
    if (auto r = tx->exec(kStoreDigest, {digest}); !r) return core::fail(std::move(r).error());
  }

  warnOrphans(*tx, kOrphanUsers, {namesArray}, "WARNING: Orphaned user found in database: %s");
  for (const Kind* kind : {&kCalendars, &kAddressBooks})
    warnOrphans(*tx, forKind(kOrphanCollections, *kind), {}, kind->orphanWarning);
  return tx->commit();
}

}  // namespace store
