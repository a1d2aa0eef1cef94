#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The zone of a TZID or time zone name in the system time zone database; nullopt for names that
// are not plain zone names (a leading "/", "..", other characters) and for zones it lacks.
std::optional<cctz::time_zone> ZoneNamed(std::string_view name);

// An instant as an RFC 5545 3.3.5 UTC DATE-TIME: yyyymmddThhmmssZ.
std::string FormatUtc(Instant t);

// An RFC 5545 3.3.6 DURATION: weeks and days are nominal (they follow the local clock of the
// time they are added to), hours, minutes and seconds are exact. Both parts carry the sign.
struct Duration {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
};

// "P1W", "P2DT3H", "-PT15M", "+P1D", ... (letters in either case; weeks may be combined with
// days and times, as some producers write them). Anything else gives nullopt.
std::optional<Duration> ParseDuration(std::string_view text);

// Occurrences of one item's recurrence rules that HasEnded examines at most, all rules together.
inline constexpr int kMaxInstances = 100000;

// Whether an event or task has really ended at `now` (the future-only feed's test):
// its end is DTEND; else DTSTART plus DURATION; else, for a DATE DTSTART, the end of that day;
// else DTSTART. A task with DUE never counts as ended. With RRULE/RDATE the end of the last
// occurrence counts (a rule without UNTIL or COUNT never ends); EXDATE removes occurrences,
// every occurrence lasts as long as the first (DTEND - DTSTART exactly, or DURATION nominally),
// and an RDATE period carries its own end. The rules are expanded for at most kMaxInstances
// occurrences in all: an item whose rules have more counts as not ended, and so
// does one with more than four RRULEs or a SECONDLY, MINUTELY or HOURLY rule with BY parts. An
// unreadable value counts as no end (not ended). Ended means: end strictly before `now`.
bool HasEnded(const Component& item, Instant now);

// When HasEnded turns true: the item has ended at every instant after this one. nullopt when
// it never does (no end, or one that cannot be told within the bounds above).
std::optional<Instant> EndOf(const Component& item);

// EndOf for `item` as a child of `calendar`: a sibling of the same name and UID with
// RECURRENCE-ID;RANGE=THISANDFUTURE moves the later instances, so that the series ends with the
// last instance as moved (nullopt when that cannot be told). Without such a sibling, EndOf.
std::optional<Instant> SeriesEndOf(const Component& calendar, const Component& item);

}  // namespace ical
