#pragma once

#include <chrono>
#include <optional>

#include "ical/component.hpp"

namespace ical {

using Instant = std::chrono::sys_seconds;

// A DATE or DATE-TIME property turned into a point in time:
//   VALUE=DATE with yyyymmdd              -> midnight UTC at the start of that day
//   yyyymmddThhmmssZ                      -> that instant
//   yyyymmddThhmmss with TZID             -> that local time in the zone (system tz database);
//                                            an unknown zone, or a TZID that starts with "/" or
//                                            contains "..", gives nullopt
//   yyyymmddThhmmss without Z or TZID     -> floating, taken as UTC
//   anything else                         -> nullopt
std::optional<Instant> PropertyTime(const Property& p);

// Whether an event or task has really ended at `now` (the future-only feed's test):
// its end is DTEND; else DTSTART plus DURATION; else, for a DATE DTSTART, the end of that day;
// else DTSTART. A task with DUE never counts as ended. With RRULE/RDATE the end of the last
// occurrence counts (a rule without UNTIL or COUNT never ends). An unreadable value counts as
// no end (not ended). Ended means: end strictly before `now`.
bool HasEnded(const Component& item, Instant now);

}  // namespace ical
