#pragma once

#include <string_view>

#include "ical/component.hpp"

namespace ical {

// What another user may see of one stored calendar object, decided by CLASS:
// PUBLIC items whole, CONFIDENTIAL items as a redacted copy (UID, DTSTAMP, DTSTART, DTEND,
// DURATION, CLASS, DUE, COMPLETED, STATUS, PRIORITY, PERCENT-COMPLETE, RRULE, RDATE, EXDATE,
// RECURRENCE-ID, TRANSP, and SUMMARY set to `redactionText`), everything else left out.
// The class is the first CLASS value upper-cased, or `defaultClass` when there is none.
// Every top-level component is judged so (VJOURNAL, VFREEBUSY and unknown ones too) except
// VTIMEZONE, which passes unchanged. Returns `original` itself when `userName` equals
// `ownerName` (an empty name never does) or `mode` is "owner" or "read-write"; nullptr when
// nothing but time zones is left to show. The result shares the input's children
// that pass whole (the same objects, sub-components included); its calendar-level properties
// and the redacted copies' properties are copies of the input's (the tree holds property lists
// by value), and `original` itself is left unchanged.
ComponentPtr FilterCalendar(std::string_view userName, std::string_view ownerName,
                            std::string_view mode, const ComponentPtr& original,
                            std::string_view defaultClass, std::string_view redactionText);

// What FilterCalendar leaves of `original` to somebody who does not see it whole.
ComponentPtr RedactCalendar(const ComponentPtr& original, std::string_view defaultClass,
                            std::string_view redactionText);

// Whether FilterCalendar passes objects whole to `userName`: the owner, and "owner" or
// "read-write" modes.
bool SeesWhole(std::string_view userName, std::string_view ownerName, std::string_view mode);

// The class that decides whether anybody else sees anything of the object, so that it can be
// stored beside the text: the CLASS of its top-level components other than VTIMEZONE, upper-cased,
// "" for one without CLASS ("X-" for an empty value). Of several, PUBLIC or CONFIDENTIAL come
// before "", which comes before any other value; an object without such components gives "PRIVATE".
std::string ReaderClass(const Component& vcalendar);

// Whether FilterCalendar leaves anything of an object of that ReaderClass to somebody who does
// not see it whole.
bool ClassShown(std::string_view readerClass, std::string_view defaultClass);

}  // namespace ical
