/*
 * Builds the index kept beside an object's text from its parsed component, and fills it in for
 * stored rows that need it. The backfill functions parse the text and then call the same public
 * builders, so an object gets the same index either way. Text that does not parse becomes an index
 * marked unreadable, not an error.
 */
#include "view/object_index.hpp"

#include "ical/ical.hpp"
#include "ical/object.hpp"
#include "ical/privacy.hpp"
#include "ical/span.hpp"

namespace view {

namespace {

std::optional<std::int64_t> seconds(const std::optional<ical::Instant>& t) {
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

store::ObjectIndex unreadable() {
  store::ObjectIndex index;
  index.readable = false;
  return index;
}

// The parse may fail or give a null pointer, so both are tested before the component is
// dereferenced.
store::ObjectIndex calendarTextIndex(const std::string& text) {
  auto cal = ical::ParseCalendar(text);
  return cal && *cal ? CalendarObjectIndex(**cal) : unreadable();
}

store::ObjectIndex contactTextIndex(const std::string& text) {
  auto card = ical::ParseVCard(text);
  return card && *card ? ContactIndex(**card) : unreadable();
}

}  // namespace

store::ObjectIndex CalendarObjectIndex(const ical::Component& cal) {
  const ical::Span span = ical::ObjectSpan(cal);
  return store::ObjectIndex{.uid = ical::CalendarObjectUid(cal),
                            .readable = true,
                            .components = ical::ComponentNames(cal),
                            .readerClass = ical::ReaderClass(cal),
                            .firstStart = seconds(span.first),
                            .lastEnd = seconds(span.last),
                            .attendees = ical::AttendeeAddresses(cal)};
}

store::ObjectIndex ContactIndex(const ical::Component& card) {
  store::ObjectIndex index;
  index.uid = card.value("UID");
  index.components = card.name;
  return index;
}

// The two tables are filled in turn; a failure on calendar objects returns at once, before
// contacts are touched.
core::Result<void> FillObjectIndex(pg::Pool& pool) {
  if (auto r = store::ObjectTable::CalendarObjects().fillIndex(pool, calendarTextIndex); !r)
    return r;
  return store::ObjectTable::Contacts().fillIndex(pool, contactTextIndex);
}

}  // namespace view
