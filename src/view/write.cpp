/*
 * Sends an object to the table that fits the opened view, together with the index built from the
 * parsed object; an aggregate ends in an error.
 */
#include "view/write.hpp"

#include "view/object_index.hpp"

namespace view {

core::Result<store::PutResult> Writer::put(const View& opened, const std::string& path,
                                           const ical::Component& object, const std::string& text,
                                           const std::string& tag,
                                           const store::WriteConditions& when,
                                           const std::vector<store::OutboxJob>& jobs, bool withUid,
                                           store::ScheduleTag scheduleTag) const {
  if (const auto* cal = std::get_if<CalendarView>(&opened)) {
    store::ObjectIndex index = CalendarObjectIndex(object);
    // Cleared after the index is built, so its other fields are stored as usual.
    if (!withUid) index.uid.clear();
    const bool readerSees = privacy_.shown(index.readerClass);
    return store::ObjectTable::CalendarObjects().put(pool_, cal->id, path, text, tag, index,
                                                     readerSees, when, jobs, scheduleTag);
  }
  if (const auto* book = std::get_if<AddressBookView>(&opened)) {
    // Contacts count as shown to readers, hence the fixed true; withUid and scheduleTag have no
    // effect on this branch.
    return store::ObjectTable::Contacts().put(pool_, book->id, path, text, tag,
                                              ContactIndex(object), true, when, jobs);
  }
  return core::plainError("aggregates store nothing of their own");
}

}  // namespace view
