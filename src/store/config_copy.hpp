#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

struct UserRecord {
  std::string name;
  std::string passwordHash;
};

// A configured calendar or address book with its grants resolved to users.
struct CollectionRecord {
  std::string owner;
  std::string path;
  std::string name;
  std::string color;                          // calendars only
  std::map<std::string, std::string> grants;  // user name -> mode
};

struct ConfigurationCopy {
  std::vector<UserRecord> users;
  std::vector<CollectionRecord> calendars;
  std::vector<CollectionRecord> addressBooks;
};

// Copies the configuration into the database in one transaction: users upserted by name,
// collections by path (an existing one keeps its id and objects), each collection's grants
// replaced as a whole. Nothing is deleted; stored users, calendars and address books that the
// copy does not name are logged as "WARNING: Orphaned user found in database: %s" (and the
// calendar and address book forms). Fails, changing nothing, with "owner %s not found: %v",
// "access user %s not found: %v" or the database's error.
core::Result<void> CopyConfiguration(pg::Pool& pool, const ConfigurationCopy& copy);

}  // namespace store
