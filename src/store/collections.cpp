/*
 * Reads collections, grants, colours and password hashes from PostgreSQL. Calendars and address
 * books share one class: its constructor fills their table and column names into the same SQL
 * templates once, and the query methods then send the finished text with the caller's values as
 * parameters. A constructor cannot return an error, so the first template failure is kept in
 * `broken_`; statements() has to be asked before the queries are used, as the start-up does. In
 * the query methods a failed query is an error, while a missing row is an empty result.
 */
#include "store/collections.hpp"

#include <map>
#include <string_view>

#include "store/sql_template.hpp"

namespace store {

namespace {

constexpr std::string_view kSelectColor = "SELECT color FROM calendars WHERE path = $1";
// Joins on the owner alone, so calendars the user merely holds a grant on are left out.
constexpr std::string_view kSelectOwnersColors =
    "SELECT c.path, c.color FROM calendars c JOIN users u ON u.id = c.owner_id WHERE u.name = $1";
constexpr std::string_view kSelectPassword = "SELECT password FROM users WHERE name = $1";

}  // namespace

// Built on the first call and shared from then on; C++ runs the construction once even when
// threads arrive together. A column this kind does not show is replaced by the SQL constant '',
// which keeps the number and order of result columns the same for both kinds.
const CollectionTable& CollectionTable::Calendars() {
  // Calendars show no description (it is never configured), so it is not read.
  static const CollectionTable table("calendars", "calendar_access", "calendar_id", "''",
                                     "COALESCE(t.color, '')");
  return table;
}

const CollectionTable& CollectionTable::AddressBooks() {
  // `description` carries no alias because the describe statement has none for its table. In the
  // heldBy statement it stays unambiguous only while neither the users nor the grants table has a
  // column of that name.
  static const CollectionTable table("addressbooks", "addressbook_access", "addressbook_id",
                                     "COALESCE(description, '')", "''");
  return table;
}

// Each @ letter in a template stands for one entry of `names`. For calendars, "FROM @G WHERE @C =
// $1" becomes "FROM calendar_access WHERE calendar_id = $1".
CollectionTable::CollectionTable(std::string table, std::string grants, std::string grantColumn,
                                 std::string description, std::string color) {
  // Table and column names cannot be sent as query parameters, so they become part of the SQL
  // text. Both callers pass literals, and values from requests must not come in this way. The
  // colour refers to the alias `t`, so @L fits only statements that define it.
  const std::map<char, std::string> names = {
      {'T', table}, {'G', grants}, {'D', description}, {'C', grantColumn}, {'L', color}};
  const auto sql = [&](std::string_view text) {
    auto filled = FillTemplate(text, names);
    if (filled) return std::move(*filled);
    // The first statement that cannot be made is what statements() answers.
    if (!broken_) broken_ = filled.error().text();
    // The empty text only lets the constructor finish; `broken_` is set by now and statements()
    // reports it.
    return std::string();
  };
  find_ = sql("SELECT t.id, u.name FROM @T t JOIN users u ON t.owner_id = u.id WHERE t.path = $1");
  // For an unknown user the inner SELECT yields NULL, which equals nothing, so the answer is no
  // row, just as for a user without a grant.
  grantMode_ =
      sql("SELECT mode FROM @G WHERE @C = $1 AND user_id = (SELECT id FROM users WHERE name = $2)");
  // The LEFT JOIN keeps collections without a grant for the user, and the WHERE then keeps those
  // owned or granted. False sorts before true, so own collections lead: if ann owns /b and holds a
  // grant on bob's /a, she gets /b first and then /a.
  heldBy_ =
      sql("SELECT t.id, t.path, COALESCE(t.name, ''), @D, @L, u.name, g.mode "
          "FROM @T t JOIN users u ON t.owner_id = u.id "
          "LEFT JOIN @G g ON g.@C = t.id AND g.user_id = (SELECT id FROM users WHERE name = $1) "
          "WHERE u.name = $1 OR g.mode IS NOT NULL ORDER BY u.name <> $1, t.path");
  describe_ = sql("SELECT id, path, COALESCE(name, ''), @D FROM @T WHERE path = $1");
}

// `broken_` is set only in the constructor, so the answer stays the same for the life of the
// table.
core::Result<void> CollectionTable::statements() const {
  if (broken_) return core::plainError(*broken_);
  return core::ok();
}

core::Result<std::optional<CollectionOwner>> CollectionTable::find(pg::Pool& pool,
                                                                   const std::string& path) const {
  auto rows = pool.query(find_, {path});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<CollectionOwner>();
  // Columns are read by position, so this follows the SELECT list of `find_`: id, then owner name.
  const pg::Row& row = rows->rows.front();
  return std::optional<CollectionOwner>(CollectionOwner{row.int64(0), row.text(1)});
}

core::Result<std::optional<std::string>> CollectionTable::grantMode(
    pg::Pool& pool, std::int64_t id, const std::string& userName) const {
  auto rows = pool.query(grantMode_, {id, userName});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->rows.front().text(0));
}

core::Result<std::vector<Holding>> CollectionTable::heldBy(pg::Pool& pool,
                                                           const std::string& userName) const {
  auto rows = pool.query(heldBy_, {userName});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<Holding> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) {
    // The positions follow the SELECT list of `heldBy_`, and a column added there shifts those
    // after it. Column 6 is NULL when the LEFT JOIN found no grant, as for an owner without one,
    // and becomes nullopt so that it differs from any stored mode.
    out.push_back({row.int64(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5),
                   row.isNull(6) ? std::nullopt : std::optional<std::string>(row.text(6))});
  }
  return out;
}

core::Result<std::optional<CollectionListing>> CollectionTable::describe(
    pg::Pool& pool, const std::string& path) const {
  auto rows = pool.query(describe_, {path});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<CollectionListing>();
  const pg::Row& row = rows->rows.front();
  return std::optional<CollectionListing>(
      CollectionListing{row.int64(0), row.text(1), row.text(2), row.text(3)});
}

// An unknown path gives the same answer as an empty colour, so this cannot serve to test whether a
// calendar exists.
core::Result<std::string> CalendarColor(pg::Pool& pool, const std::string& path) {
  auto rows = pool.query(kSelectColor, {path});
  if (!rows) return core::fail(std::move(rows).error());
  return rows->rows.empty() ? std::string() : rows->rows.front().text(0);
}

core::Result<std::map<std::string, std::string>> CalendarColorsOf(pg::Pool& pool,
                                                                  const std::string& ownerName) {
  auto rows = pool.query(kSelectOwnersColors, {ownerName});
  if (!rows) return core::fail(std::move(rows).error());
  std::map<std::string, std::string> colors;
  // emplace keeps the first entry if a path came twice.
  for (const pg::Row& row : rows->rows) colors.emplace(row.text(0), row.text(1));
  return colors;
}

core::Result<std::optional<std::string>> PasswordOf(pg::Pool& pool, const std::string& name) {
  auto rows = pool.query(kSelectPassword, {name});
  if (!rows) return core::fail(std::move(rows).error());
  // An unknown name gives nullopt, so the caller can tell it from a failed query and from a stored
  // hash.
  if (rows->rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->rows.front().text(0));
}

}  // namespace store
