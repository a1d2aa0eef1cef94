/*
 * Selects the messages whose change record has outlived the keeping time, by one query that
 * deletes nothing, and hands them to the caller as plain values.
 */
#include "store/inbox_expiry.hpp"

#include <string_view>

namespace store {

namespace {

// Every store of a message records its change, so the change's time is the message's age.
constexpr std::string_view kSelectExpired =
    "SELECT o.calendar_id, o.path, o.etag FROM calendar_objects o "
    "JOIN calendars c ON c.id = o.calendar_id "
    "JOIN calendar_changes x ON x.calendar_id = o.calendar_id AND x.path = o.path "
    "WHERE c.path = ANY($1::text[]) AND x.changed_at < now() - make_interval(days => $2::integer) "
    "ORDER BY x.changed_at LIMIT $3";

}  // namespace

// A message without a change record drops out of the inner join, so it is not returned however old
// it is.
core::Result<std::vector<ExpiredMessage>> ExpiredMessages(
    pg::Pool& pool, const std::vector<std::string>& inboxPaths, int keepDays, std::int64_t limit) {
  auto rows = pool.query(kSelectExpired, {pg::TextArray(inboxPaths), keepDays, limit});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<ExpiredMessage> out;
  out.reserve(rows->rows.size());
  // Columns are read by position, so these numbers must follow the SELECT list.
  for (const pg::Row& row : rows->rows) out.push_back({row.int64(0), row.text(1), row.text(2)});
  return out;
}

}  // namespace store
