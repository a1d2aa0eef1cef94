#pragma once

#include <cctz/time_zone.h>

#include "core/result.hpp"
#include "ical/component.hpp"
#include "ical/query.hpp"

namespace ical {

// RFC 4791 9.6.5 CALDAV:expand: a new VCALENDAR with the calendar's properties and one component
// per instance of each VEVENT, VTODO and VJOURNAL that overlaps `range` (the instances and
// overlap rules of MatchesCalendarFilter). An instance of a recurring master is a copy of it
// without RRULE, RDATE, EXDATE and EXRULE, with DTSTART, RECURRENCE-ID and DTEND (in a VTODO
// DUE; DURATION kept where it gives the instance's length, else replaced by an end) set to the
// instance's times (RECURRENCE-ID to the start its rules give it, which a RANGE=THISANDFUTURE
// override may have moved); an overriding component stands for its instance, judged by its own
// times. Values with a TZID are written in UTC and lose the TZID; DATEs and floating times stay as
// they are (they refer to no zone), floating ones read on the clock of `floatingZone`.
// VTIMEZONEs are dropped; other components are kept unchanged. Instances come in order of
// start. Refused: a component that cannot be placed in time or expanded (422, naming its UID),
// and one whose rules have more than kMaxInstances instances in reach (507).
core::Result<ComponentPtr> ExpandCalendar(const Component& vcalendar, const TimeRange& range,
                                          const cctz::time_zone& floatingZone);

// RFC 4791 9.6.6 CALDAV:limit-recurrence-set: the calendar with every component except the
// overriding ones (RECURRENCE-ID) that neither overlap `range` nor have their RECURRENCE-ID in
// it (or, with RANGE=THISANDFUTURE, before its end). Masters, VTIMEZONEs and everything else stay;
// one that cannot be read is kept. The result shares the input's children.
ComponentPtr LimitRecurrenceSet(const Component& vcalendar, const TimeRange& range,
                                const cctz::time_zone& floatingZone);

}  // namespace ical
