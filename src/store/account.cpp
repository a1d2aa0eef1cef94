#include "store/account.hpp"

#include <string_view>

namespace store {

namespace {

// The objects whose indexed attendees hold the address, found by the attendees' index: the
// cost is that of the address's objects, not of all users' objects.
constexpr std::string_view kSelectInvitationCandidates =
    "SELECT o.path, u.name, o.data FROM calendar_objects o "
    "JOIN calendars c ON o.calendar_id = c.id JOIN users u ON c.owner_id = u.id "
    "WHERE o.attendees @> ARRAY[$2]::text[] AND u.name <> $1 "
    "ORDER BY COALESCE(o.last_end < EXTRACT(EPOCH FROM now()), false), o.first_start NULLS LAST, "
    "o.path LIMIT $3";

}  // namespace

core::Result<std::vector<InvitationCandidate>> InvitationCandidates(pg::Pool& pool,
                                                                    const std::string& userName,
                                                                    const std::string& address,
                                                                    std::int64_t limit) {
  auto rows = pool.query(kSelectInvitationCandidates, {userName, address, limit});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<InvitationCandidate> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) out.push_back({row.text(0), row.text(1), row.text(2)});
  return out;
}

}  // namespace store
