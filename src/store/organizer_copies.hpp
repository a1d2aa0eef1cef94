#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

// A stored calendar object that may be an organizer's copy of an event.
struct StoredCopy {
  std::int64_t calendarId = 0;
  std::string path;
  std::string data;
  std::string etag;
};

// The id of the user named `name` or `address`.
core::Result<std::optional<std::int64_t>> UserIdByNameOrAddress(pg::Pool& pool,
                                                                const std::string& name,
                                                                const std::string& address);

// The objects in the calendars of user `ownerId` whose text contains `uid` (a rough
// pre-selection: the caller compares the UID exactly), read whole before any is written.
core::Result<std::vector<StoredCopy>> CopiesMentioning(pg::Pool& pool, std::int64_t ownerId,
                                                       const std::string& uid);

// Replaces the text and tag of the object if its tag is still `was.etag` (compare-and-swap):
// false when it changed meanwhile or is gone.
core::Result<bool> ReplaceIfUnchanged(pg::Pool& pool, const StoredCopy& was,
                                      const std::string& data, const std::string& etag);

// The object as stored now; nullopt when it is gone.
core::Result<std::optional<StoredCopy>> Reread(pg::Pool& pool, std::int64_t calendarId,
                                               const std::string& path);

}  // namespace store
