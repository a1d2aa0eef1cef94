#include <algorithm>

#include "backend/db.hpp"
#include "core/path.hpp"

namespace backend {

namespace {

constexpr std::string_view kSelectCalendarOwner =
    "SELECT c.id, u.name FROM calendars c JOIN users u ON c.owner_id = u.id WHERE c.path = $1";

constexpr std::string_view kSelectGrantMode =
    "SELECT mode FROM calendar_access WHERE calendar_id = $1 "
    "AND user_id = (SELECT id FROM users WHERE name = $2)";

constexpr std::string_view kModeOwner = "owner";
constexpr std::string_view kModeReadWrite = "read-write";
constexpr std::string_view kRequireWrite = "write";

}  // namespace

core::Result<CalendarRow> DBBackend::findCalendar(const std::string& calendarPath) const {
  auto rows = pool->query(kSelectCalendarOwner, {calendarPath});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return core::statusError(404, "calendar not found");
  const pg::Row& row = rows->rows.front();
  return CalendarRow{row.int64(0), row.text(1)};
}

bool DBBackend::canViewAggregate(const std::string& userName, const std::string& aggPath) const {
  auto it = userAggs.find(userName);
  if (it == userAggs.end()) return false;
  return std::find(it->second.begin(), it->second.end(), aggPath) != it->second.end();
}

core::Result<Grant> DBBackend::checkAccess(const core::Context& ctx, std::string calendarPath,
                                           std::string_view requiredMode) const {
  const std::string userName = getUsername(ctx);
  calendarPath = core::WithTrailingSlash(std::move(calendarPath));

  auto cal = findCalendar(calendarPath);
  if (!cal) return core::fail(std::move(cal).error());
  // Ownership is decided by name alone; a grant the owner may also hold is never consulted.
  if (cal->ownerName == userName) return Grant{cal->id, std::string(kModeOwner), cal->ownerName};

  auto grant = pool->query(kSelectGrantMode, {cal->id, userName});
  if (!grant) return core::fail(std::move(grant).error());
  if (grant->rows.empty()) return core::statusError(403, "access denied");
  std::string mode = grant->rows.front().text(0);

  if (requiredMode == kRequireWrite && mode != kModeReadWrite) {
    return core::statusError(403, "read-only access");
  }
  return Grant{cal->id, std::move(mode), std::move(cal->ownerName)};
}

}  // namespace backend
