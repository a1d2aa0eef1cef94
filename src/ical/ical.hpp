#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ical/component.hpp"

namespace ical {

// Reads one iCalendar object (RFC 5545): a single top-level component, normally VCALENDAR.
// Lines are unfolded (CRLF or LF followed by a space or tab), names upper-cased, parameter
// values unquoted and split at commas, values kept raw. Errors name the line number.
core::Result<ComponentPtr> ParseCalendar(std::string_view text);

// Reads the first vCard (RFC 6350) of the text with the same content-line rules.
core::Result<ComponentPtr> ParseVCard(std::string_view text);

// Writes a calendar after checking each component as it goes (see WriteCalendarPartial).
core::Result<std::string> WriteCalendar(const Component& cal);

// Writes `cal` into `out`: BEGIN line, properties in ascending order of name (several of one
// name in stored order), parameters in ascending order of name (a value holding ";", ":" or ","
// in double quotes), children, END line; CR LF line ends, no folding. Each component is checked
// just before it is written; on refusal `out` holds everything written before that component
// and the error says why.
core::Result<void> WriteCalendarPartial(const Component& cal, std::string& out);

// Writes a vCard: BEGIN:VCARD, VERSION, the other properties by name, END:VCARD.
// Refuses a card without VERSION with "vcard: VERSION field missing".
core::Result<std::string> WriteVCard(const Component& card);

// RFC 5545 3.3.11 TEXT escaping: "\" ";" "," get a backslash, a line break becomes "\n".
std::string EscapeText(std::string_view text);
// The reverse; "\N" is read as a line break as well.
std::string UnescapeText(std::string_view text);

}  // namespace ical
