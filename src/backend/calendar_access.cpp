#include <optional>

#include "backend/db.hpp"
#include "core/path.hpp"

namespace backend {

namespace {

constexpr std::string_view kSelectCalendarOwner =
    "SELECT c.id, u.name FROM calendars c JOIN users u ON c.owner_id = u.id WHERE c.path = $1";

constexpr std::string_view kSelectGrantMode =
    "SELECT mode FROM calendar_access WHERE calendar_id = $1 "
    "AND user_id = (SELECT id FROM users WHERE name = $2)";

}  // namespace

core::Result<CalendarRow> DBBackend::findCalendar(const std::string& calendarPath) const {
  auto rows = pool->query(kSelectCalendarOwner, {calendarPath});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return core::statusError(404, "calendar not found");
  const pg::Row& row = rows->rows.front();
  return CalendarRow{row.int64(0), row.text(1)};
}

core::Result<Grant> DBBackend::checkAccess(const core::Context& ctx, std::string calendarPath,
                                           acl::Need need) const {
  const std::string userName = getUsername(ctx);
  calendarPath = core::WithTrailingSlash(std::move(calendarPath));

  auto cal = findCalendar(calendarPath);
  if (!cal) return core::fail(std::move(cal).error());
  std::optional<std::string> granted;
  if (cal->ownerName != userName) {
    auto grant = pool->query(kSelectGrantMode, {cal->id, userName});
    if (!grant) return core::fail(std::move(grant).error());
    if (!grant->rows.empty()) granted = grant->rows.front().text(0);
  }
  auto mode = acl::Decide(userName, cal->ownerName, granted, need);
  if (!mode) return core::fail(std::move(mode).error());
  return Grant{cal->id, std::move(*mode), std::move(cal->ownerName)};
}

}  // namespace backend
