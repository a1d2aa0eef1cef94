#pragma once

#include "core/result.hpp"
#include "ical/component.hpp"
#include "pg/pg.hpp"
#include "store/object_table.hpp"

// What is stored beside an object's text so that a view can answer without reading it.
namespace view {

// The index of a calendar object: its UID, component names, reader class, span and attendees.
store::ObjectIndex CalendarObjectIndex(const ical::Component& cal);

// The index of a vCard: its UID property ("" when there is none).
store::ObjectIndex ContactIndex(const ical::Component& card);

// Fills the index of rows stored before it existed from their text (see
// store::ObjectTable::fillIndex; a row whose text does not read is marked so, with uid "").
core::Result<void> FillObjectIndex(pg::Pool& pool);

}  // namespace view
