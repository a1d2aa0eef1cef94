#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace store {

// A scheduling message that has been kept long enough.
struct ExpiredMessage {
  std::int64_t calendarId = 0;
  std::string path;
  std::string etag;
};

// The messages in the calendars at `inboxPaths` last stored more than `keepDays` days ago, at
// most `limit` of them (the oldest first), so that each clean-up removes a bounded batch.
core::Result<std::vector<ExpiredMessage>> ExpiredMessages(
    pg::Pool& pool, const std::vector<std::string>& inboxPaths, int keepDays, std::int64_t limit);

}  // namespace store
