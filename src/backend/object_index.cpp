/*
 * Reads UIDs out of stored calendar and vCard text, so that the object tables can fill them in for
 * their rows.
 */
#include "backend/object_index.hpp"

#include "ical/ical.hpp"
#include "store/object_table.hpp"

namespace backend {

namespace {

std::string calendarTextUid(const std::string& text) {
  auto cal = ical::ParseCalendar(text);
  // Text that does not parse gives "", since the callback returns a plain string and cannot report
  // an error.
  return cal && *cal ? CalendarObjectUid(**cal) : "";
}

std::string contactTextUid(const std::string& text) {
  auto card = ical::ParseVCard(text);
  return card && *card ? ContactUid(**card) : "";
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
  // A failure here returns before the contacts are touched.
  if (auto r = store::ObjectTable::CalendarObjects().fillUids(pool, calendarTextUid); !r) return r;
  return store::ObjectTable::Contacts().fillUids(pool, contactTextUid);
}

}  // namespace backend
