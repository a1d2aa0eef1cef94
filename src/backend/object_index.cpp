#include "backend/object_index.hpp"

#include <functional>
#include <string_view>

#include "ical/ical.hpp"

namespace backend {

namespace {

constexpr std::int64_t kFillBatch = 500;

constexpr std::string_view kSelectUnindexedCalendarObjects =
    "SELECT id, data FROM calendar_objects WHERE uid IS NULL ORDER BY id LIMIT $1";
constexpr std::string_view kSetCalendarObjectUid =
    "UPDATE calendar_objects SET uid = CASE WHEN EXISTS (SELECT 1 FROM calendar_objects o "
    "WHERE o.calendar_id = calendar_objects.calendar_id AND o.uid = $2) THEN '' ELSE $2 END "
    "WHERE id = $1";
constexpr std::string_view kClearCalendarObjectUid =
    "UPDATE calendar_objects SET uid = '' WHERE id = $1";

constexpr std::string_view kSelectUnindexedContacts =
    "SELECT id, data FROM addressbook_objects WHERE uid IS NULL ORDER BY id LIMIT $1";
constexpr std::string_view kSetContactUid =
    "UPDATE addressbook_objects SET uid = CASE WHEN EXISTS (SELECT 1 FROM addressbook_objects o "
    "WHERE o.addressbook_id = addressbook_objects.addressbook_id AND o.uid = $2) THEN '' "
    "ELSE $2 END WHERE id = $1";
constexpr std::string_view kClearContactUid =
    "UPDATE addressbook_objects SET uid = '' WHERE id = $1";

struct FillStatements {
  std::string_view select;
  std::string_view set;
  std::string_view clear;
  std::function<std::string(std::string_view)> uidOf;  // "" when the text does not read
};

core::Result<void> fill(pg::Pool& pool, const FillStatements& sql) {
  for (;;) {
    auto rows = pool.query(sql.select, {kFillBatch});
    if (!rows) return core::fail(std::move(rows).error());
    for (const pg::Row& row : rows->rows) {
      const std::int64_t id = row.int64(0);
      // Another instance starting at the same time may take the UID first: then this row
      // takes no part in the check either.
      if (!pool.exec(sql.set, {id, sql.uidOf(row.text(1))})) {
        if (auto cleared = pool.exec(sql.clear, {id}); !cleared)
          return core::fail(std::move(cleared).error());
      }
    }
    if (rows->rows.size() < static_cast<std::size_t>(kFillBatch)) return core::ok();
  }
}

}  // namespace

std::string CalendarObjectUid(const ical::Component& cal) {
  for (const ical::ComponentPtr& child : cal.children) {
    if (child && child->name != "VTIMEZONE") return child->value("UID");
  }
  return "";
}

std::string ContactUid(const ical::Component& card) { return card.value("UID"); }

core::Result<void> FillObjectUids(pg::Pool& pool) {
  const FillStatements calendars{kSelectUnindexedCalendarObjects, kSetCalendarObjectUid,
                                 kClearCalendarObjectUid, [](std::string_view text) {
                                   auto cal = ical::ParseCalendar(text);
                                   return cal && *cal ? CalendarObjectUid(**cal) : "";
                                 }};
  const FillStatements contacts{kSelectUnindexedContacts, kSetContactUid, kClearContactUid,
                                [](std::string_view text) {
                                  auto card = ical::ParseVCard(text);
                                  return card && *card ? ContactUid(**card) : "";
                                }};
  if (auto r = fill(pool, calendars); !r) return r;
  return fill(pool, contacts);
}

}  // namespace backend
