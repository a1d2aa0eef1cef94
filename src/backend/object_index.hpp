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

// Fills the uid column of rows stored before it existed, a bounded batch at a time. A row whose
// text does not read, or whose UID an earlier row of its collection already holds, gets "" (it
// takes no part in the conflict check), so that start-up never fails on data written earlier.
core::Result<void> FillObjectUids(pg::Pool& pool);

}  // namespace backend
