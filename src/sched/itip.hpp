#pragma once

// The scheduling messages (RFC 5546 iTIP) that a store of an organizer's or an attendee's copy
// of an event gives rise to, and the attendee's copy that a delivery leaves behind (RFC 6638
// 3.2): pure functions of parsed calendars, so that they can be checked without a database.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/component.hpp"
#include "ical/freebusy.hpp"

namespace sched {

// What an attendee sees of the events of `cal` (every VEVENT, by RECURRENCE-ID): its properties
// without DTSTAMP, LAST-MODIFIED, CREATED and X- properties, without alarms, and its attendees
// without PARTSTAT, RSVP and the SCHEDULE- parameters (each attendee's answer is their own,
// and comes back by a REPLY), compared by address. Two texts are equal exactly when nothing an
// attendee sees differs: a client that stores an alarm acknowledgement changes nothing here.
std::string SeenByAttendees(const ical::Component& cal);

// Whether the time or the recurrence of the event with that RECURRENCE-ID ("" for the master)
// differs between the two calendars (DTSTART, DTEND, DURATION, DUE, RRULE, RDATE, EXDATE); an
// event that one of them lacks counts as changed.
bool TimeChanged(const ical::Component& before, const ical::Component& after,
                 std::string_view recurrenceId);

// The attendees of the calendar's events, normalised, each once, in the order first met.
std::vector<std::string> AttendeesOf(const ical::Component& cal);

// Whether `attendee` (normalised) is to be scheduled by the server: its SCHEDULE-AGENT is absent
// or SERVER in every event that lists it; CLIENT or NONE leave it to somebody else.
bool ServerSchedules(const ical::Component& cal, std::string_view attendee);

// Whether an event lists `attendee` with SCHEDULE-FORCE-SEND=REQUEST.
bool ForcedRequest(const ical::Component& cal, std::string_view attendee);

// Whether every event of the calendar is STATUS:CANCELLED.
bool Cancelled(const ical::Component& cal);

// The iTIP REQUEST of an organizer's copy (RFC 5546 3.2.2): METHOD:REQUEST, the zones and
// events without the organizer's alarms and without the SCHEDULE-STATUS and
// SCHEDULE-FORCE-SEND parameters of the attendees.
ical::ComponentPtr Request(const ical::Component& organizerCopy);

// The iTIP CANCEL (RFC 5546 3.2.5) of the calendar's events for `attendees` (normalised; every
// attendee when empty): METHOD:CANCEL, each event with STATUS:CANCELLED, SEQUENCE one more than
// it had, and only those attendees.
ical::ComponentPtr Cancel(const ical::Component& organizerCopy,
                          const std::vector<std::string>& attendees);

// The iTIP REPLY (RFC 5546 3.2.3) of `attendee` (normalised) from their copy: METHOD:REPLY, per
// event UID, RECURRENCE-ID, SEQUENCE, DTSTART, DTEND or DURATION, SUMMARY, ORGANIZER, a DTSTAMP
// of `dtstamp` (yyyymmddThhmmssZ) and the one ATTENDEE entry of the attendee with `status`.
// nullopt when no event lists the attendee.
std::optional<ical::ComponentPtr> Reply(const ical::Component& attendeeCopy,
                                        std::string_view attendee, std::string_view status,
                                        const std::string& dtstamp);

// The attendee's PARTSTAT in the first event that lists them, "" when none does.
std::string StatusOf(const ical::Component& cal, std::string_view attendee);

// A copy of `cal` in which every entry of `attendee` (normalised) answers `status`.
ical::ComponentPtr WithAnswer(const ical::Component& cal, std::string_view attendee,
                              const std::string& status);

// The attendee's copy after a delivery of `request` (the organizer's REQUEST): the request's
// events without METHOD, keeping from `existing` (the attendee's copy, when there is one) per
// event what is the attendee's own: their PARTSTAT (unless the time or the recurrence of that
// event changed), their alarms and TRANSP. A new copy, or one whose time changed, has the
// attendee's PARTSTAT NEEDS-ACTION.
ical::ComponentPtr MergeAttendeeCopy(const ical::Component& request,
                                     const ical::Component* existing, std::string_view attendee);

// The attendee's copy after a CANCEL: what they have, each cancelled event STATUS:CANCELLED with
// the CANCEL's SEQUENCE.
ical::ComponentPtr CancelledCopy(const ical::Component& existing, const ical::Component& cancel);

// A busy-time answer to a VFREEBUSY REQUEST (RFC 6638 5.2): FreeBusyCalendar with METHOD:REPLY
// and the request's UID, ORGANIZER and the one recipient as ATTENDEE in its VFREEBUSY.
ical::ComponentPtr FreeBusyReply(const std::vector<ical::BusyPeriod>& periods,
                                 const ical::TimeRange& range, ical::Instant now,
                                 const std::string& uid, const std::string& organizer,
                                 const std::string& attendee);

}  // namespace sched
