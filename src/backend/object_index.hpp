#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "ical/component.hpp"
#include "pg/pg.hpp"
#include "store/object_table.hpp"

namespace backend {

// What is stored beside an object's text so that the store can answer without reading it.

// The UID that a calendar object is known by: that of its first component other than VTIMEZONE
// (the checks on PUT make every component share it); "" when there is none.
std::string CalendarObjectUid(const ical::Component& cal);

// The addresses the ATTENDEE properties of the object's components name (sched::NormalizeAddress),
// each once, in order.
std::vector<std::string> AttendeeAddresses(const ical::Component& cal);

// The index of a calendar object: its UID, component names, reader class, span and attendees.
store::ObjectIndex CalendarObjectIndex(const ical::Component& cal);

// The index of a vCard: its UID property ("" when there is none).
store::ObjectIndex ContactIndex(const ical::Component& card);

// Fills the index of rows stored before it existed from their text (see
// store::ObjectTable::fillIndex; a row whose text does not read is marked so, with uid "").
core::Result<void> FillObjectIndex(pg::Pool& pool);

}  // namespace backend
