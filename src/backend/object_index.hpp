#pragma once

#include <string>

#include "core/result.hpp"
#include "ical/component.hpp"
#include "pg/pg.hpp"

namespace backend {

// What is stored beside an object's text so that the store can answer without reading it.

// The UID that a calendar object is known by: that of its first component other than VTIMEZONE
// (the checks on PUT make every component share it); "" when there is none.
std::string CalendarObjectUid(const ical::Component& cal);

// The UID property of a vCard; "" when there is none.
std::string ContactUid(const ical::Component& card);

// Fills the uid columns of rows stored before they existed, with the UIDs read from their text
// (see store::ObjectTable::fillUids; a row whose text does not read gets "").
core::Result<void> FillObjectUids(pg::Pool& pool);

}  // namespace backend
