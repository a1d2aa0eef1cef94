#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ical/component.hpp"

// What a stored calendar object is known by besides its text.
namespace ical {

// A calendar user address for comparisons: lower case, then without a leading "mailto:".
std::string NormalizeAddress(std::string_view value);

// The UID that a calendar object is known by: that of its first component other than VTIMEZONE
// (the checks on PUT make every component share it); "" when there is none.
std::string CalendarObjectUid(const Component& cal);

// The addresses the ATTENDEE properties of the object's components name (NormalizeAddress),
// each once, in order.
std::vector<std::string> AttendeeAddresses(const Component& cal);

}  // namespace ical
