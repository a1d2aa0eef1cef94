#include "store/account.hpp"

#include <string_view>

namespace store {

namespace {

constexpr std::string_view kSelectCalendarMemberships =
    "SELECT c.path, COALESCE(c.name, ''), COALESCE(c.color, ''), u.name, g.mode "
    "FROM calendars c JOIN users u ON c.owner_id = u.id "
    "LEFT JOIN calendar_access g ON g.calendar_id = c.id "
    "AND g.user_id = (SELECT id FROM users WHERE name = $1) "
    "WHERE u.name = $1 OR g.mode IS NOT NULL ORDER BY u.name <> $1, c.path";

constexpr std::string_view kSelectAddressBookMemberships =
    "SELECT b.path, COALESCE(b.name, ''), '', u.name, g.mode "
    "FROM addressbooks b JOIN users u ON b.owner_id = u.id "
    "LEFT JOIN addressbook_access g ON g.addressbook_id = b.id "
    "AND g.user_id = (SELECT id FROM users WHERE name = $1) "
    "WHERE u.name = $1 OR g.mode IS NOT NULL ORDER BY u.name <> $1, b.path";

// The objects whose indexed attendees hold the address, found by the attendees' index: the
// cost is that of the address's objects, not of all users' objects.
constexpr std::string_view kSelectInvitationCandidates =
    "SELECT o.path, u.name, o.data FROM calendar_objects o "
    "JOIN calendars c ON o.calendar_id = c.id JOIN users u ON c.owner_id = u.id "
    "WHERE o.attendees @> ARRAY[$2]::text[] AND u.name <> $1 "
    "ORDER BY COALESCE(o.last_end < EXTRACT(EPOCH FROM now()), false), o.first_start NULLS LAST, "
    "o.path LIMIT $3";

core::Result<std::vector<Membership>> memberships(pg::Pool& pool, std::string_view sql,
                                                  const std::string& userName) {
  auto rows = pool.query(sql, {userName});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<Membership> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) {
    out.push_back({row.text(0), row.text(1), row.text(2), row.text(3),
                   row.isNull(4) ? std::nullopt : std::optional<std::string>(row.text(4))});
  }
  return out;
}

}  // namespace

core::Result<std::vector<Membership>> CalendarMemberships(pg::Pool& pool,
                                                          const std::string& userName) {
  return memberships(pool, kSelectCalendarMemberships, userName);
}

core::Result<std::vector<Membership>> AddressBookMemberships(pg::Pool& pool,
                                                             const std::string& userName) {
  return memberships(pool, kSelectAddressBookMemberships, userName);
}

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
