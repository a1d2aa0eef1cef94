#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

// A collection as the access decision needs it.
struct CollectionOwner {
  std::int64_t id = 0;
  std::string ownerName;  // users.name of its owner
};

// A collection as listings show it.
struct CollectionListing {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::string description;  // address books only
};

// A collection a user owns or holds a grant on, with what listings show of it.
struct Holding {
  std::int64_t id = 0;
  std::string path;
  std::string name;                      // "" when it has none
  std::string description;               // address books only
  std::string color;                     // calendars only; "" when it has none
  std::string ownerName;                 // users.name of its owner
  std::optional<std::string> grantMode;  // the user's grant; nullopt without one
};

// One collection table with its grants: calendars with calendar_access, or addressbooks with
// addressbook_access. Missing rows are empty results, not errors.
class CollectionTable {
 public:
  static const CollectionTable& Calendars();
  static const CollectionTable& AddressBooks();

  // Whether every statement could be made from its template (see FillTemplate); the error of
  // the first that could not.
  core::Result<void> statements() const;

  // The collection at exactly `path`.
  core::Result<std::optional<CollectionOwner>> find(pg::Pool& pool, const std::string& path) const;
  // The mode of `userName`'s grant on the collection.
  core::Result<std::optional<std::string>> grantMode(pg::Pool& pool, std::int64_t id,
                                                     const std::string& userName) const;
  // The collections `userName` owns or holds a grant on (any mode), each once: the own ones
  // first, then by path.
  core::Result<std::vector<Holding>> heldBy(pg::Pool& pool, const std::string& userName) const;
  // The collection at exactly `path`.
  core::Result<std::optional<CollectionListing>> describe(pg::Pool& pool,
                                                          const std::string& path) const;

 private:
  CollectionTable(std::string table, std::string grants, std::string grantColumn,
                  std::string description, std::string color);

  std::optional<std::string> broken_;  // see statements()
  std::string find_, grantMode_, heldBy_, describe_;
};

// The colour of the calendar at exactly `path`; "" when it has none or there is no such row.
core::Result<std::string> CalendarColor(pg::Pool& pool, const std::string& path);
// The colours of the calendars the user named exactly `ownerName` owns, by path ("" for none).
core::Result<std::map<std::string, std::string>> CalendarColorsOf(pg::Pool& pool,
                                                                  const std::string& ownerName);

// The stored password hash of the user named exactly `name`.
core::Result<std::optional<std::string>> PasswordOf(pg::Pool& pool, const std::string& name);

}  // namespace store
