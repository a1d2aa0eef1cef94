#pragma once

#include <cctz/time_zone.h>

#include <vector>

#include "core/result.hpp"
#include "ical/component.hpp"
#include "ical/query.hpp"

namespace ical {

// RFC 5545 3.2.9 FBTYPE values that a free-busy answer carries.
enum class BusyType { Busy, BusyUnavailable, BusyTentative };

struct BusyPeriod {
  Instant start;
  Instant end;
  BusyType type;
};

// RFC 4791 7.10: the busy time of the calendars (already filtered for the requester's view) in
// `range`. Every instance of a VEVENT that overlaps the range (recurrence sets as
// MatchesCalendarFilter expands them, each override by its own properties) is busy: BUSY,
// BUSY-TENTATIVE with STATUS:TENTATIVE, none with STATUS:CANCELLED or TRANSP:TRANSPARENT or
// without length. FREEBUSY periods of VFREEBUSY components count by their FBTYPE (BUSY when
// absent or unknown, none for FREE). Periods are clipped to the range, and overlapping or
// adjacent periods of one type merged; the result is ordered by type, then start. An event that
// cannot be placed or expanded is refused (422); one with more instances than are walked (more
// than kMaxInstances in reach, or past the request's WorkBudget) is busy in the instances found
// until then.
core::Result<std::vector<BusyPeriod>> BusyPeriods(const std::vector<ComponentPtr>& calendars,
                                                  const TimeRange& range,
                                                  const cctz::time_zone& floatingZone);

// The answer of a free-busy-query: a VCALENDAR (VERSION, PRODID) holding one VFREEBUSY with
// DTSTAMP `now` and the range as DTSTART and DTEND (each where the range has it), and per busy
// type one FREEBUSY;FBTYPE=... property listing its periods as UTC start/end, in the order
// given.
ComponentPtr FreeBusyCalendar(const std::vector<BusyPeriod>& periods, const TimeRange& range,
                              Instant now);

}  // namespace ical
