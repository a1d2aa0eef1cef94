#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

struct UserRecord {
  std::string name;
  std::string passwordHash;
  std::vector<std::string> groups;  // the groups the user is a member of
};

// One access entry of a collection: it grants `mode` to `user`, to the members of `group` and
// to those of `groups` (each optional, "" for none).
struct AccessRecord {
  std::string user;
  std::string group;
  std::string groups;
  std::string mode;
};

// A configured calendar or address book with its access entries, in configuration order.
struct CollectionRecord {
  std::string owner;
  std::string path;
  std::string name;
  std::string color;  // calendars only
  std::vector<AccessRecord> access;
};

struct ConfigurationCopy {
  std::vector<UserRecord> users;
  std::vector<CollectionRecord> calendars;
  std::vector<CollectionRecord> addressBooks;
};

// Copies the configuration into the database in one transaction and a fixed number of
// statements, however many users it names: users upserted by name, collections by path (an
// existing one keeps its id and objects), each collection's grants replaced as a whole. The
// access entries are expanded into grants by the database: an entry reaches its user, then the
// members of `group`, then those of `groups`; of several entries of one collection reaching one
// user, the last decides. Of users or collections named twice the last counts. Rows that already
// hold what the copy would write are left alone, so that copying an unchanged configuration
// writes nothing. Nothing is deleted; stored users, calendars and address books that the copy
// does not name are logged as "WARNING: Orphaned user found in database: %s" (and the calendar
// and address book forms). Fails, changing nothing, with "owner %s not found: %v", "access user
// %s not found: %v" or the database's error.
core::Result<void> CopyConfiguration(pg::Pool& pool, const ConfigurationCopy& copy);

}  // namespace store
