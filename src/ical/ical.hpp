#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ical/component.hpp"

namespace ical {

// Reads one iCalendar object (RFC 5545 3.4): a single top-level VCALENDAR component. Lines end
// in CR LF or a bare LF and are unfolded (a line break followed by one space or tab is removed
// with it); a leading UTF-8 byte order mark and blank lines are skipped. Component, property and
// parameter names are upper-cased; parameter values are split at commas outside double quotes
// and lose their quotes; values are kept raw. BEGIN/END must nest (at most 32 deep), and nothing
// but blank lines may follow the END of the calendar. Errors are plain errors of the form
// "ical: line N: <what>", N being the physical line where the faulty content line starts.
core::Result<ComponentPtr> ParseCalendar(std::string_view text);

// What one object may hold when it is read; 0 is no limit. Properties are the content lines
// other than BEGIN and END; parameter values are counted on their own against the same number;
// components are the BEGIN lines, the top component's included.
struct ParseLimits {
  std::size_t maxProperties = 0;
  std::size_t maxComponents = 0;
};

// The outcome of a read under limits: the object, or the error; `overLimit` when reading stopped
// because the object holds more than a limit allows (the error then reads "<prefix>: line N:
// more than M properties", "... parameter values" or "... components", N being the line that
// passed the limit). Nothing after that line is read.
struct LimitedParse {
  core::Result<ComponentPtr> object;
  bool overLimit = false;
};

LimitedParse ParseCalendarWithin(std::string_view text, const ParseLimits& limits);

// Reads the first vCard (RFC 6350) of the text with the same content-line rules; the text must
// start with BEGIN:VCARD and whatever follows its END is not read. Parameters without a value,
// as vCard 2.1 and 3.0 writers send them ("TEL;WORK;VOICE:", "PHOTO;BASE64:"), are read as the
// values they stand for: an encoding as ENCODING (BASE64 and B as "b"), anything else as a TYPE.
// Errors read "vcard: line N: <what>".
core::Result<ComponentPtr> ParseVCard(std::string_view text);
// The same for a body a client sends, which holds exactly one card (RFC 6352 5.1): anything
// after its END is refused.
LimitedParse ParseVCardWithin(std::string_view text, const ParseLimits& limits);

// Writes a calendar after checking each component as it goes (see WriteCalendarPartial).
core::Result<std::string> WriteCalendar(const Component& cal);

// Appends `cal` to `out`: BEGIN line, properties in ascending order of name (several of one
// name in stored order), parameters in ascending order of name (a value holding ";", ":" or ","
// in double quotes), children, END line; CR LF line ends, no folding. The calendar is checked
// before anything is written, and each child with everything inside it just before that child
// is written. Refused (plain errors, "ical: ..."): a calendar without children; a VEVENT or
// VTODO without exactly one UID and one DTSTAMP; DTEND beside DURATION in a VEVENT; DUE beside
// DURATION, or DURATION without DTSTART, in a VTODO; anything but VALARM inside a VEVENT or
// VTODO; a value holding CR or LF; a parameter value holding a double quote. On refusal `out`
// holds what it held before plus, for a refused child, the calendar's head and every child
// before it, each complete.
core::Result<void> WriteCalendarPartial(const Component& cal, std::string& out);

// Writes a part of a calendar that a client selected (RFC 4791 9.6.1): components that lack
// what RFC 5545 requires of them (a VEVENT without DTSTAMP, say) are written as they are; only
// what no content line may hold is refused (a value holding CR or LF, a parameter value holding
// a double quote).
core::Result<std::string> WriteSelection(const Component& cal);

// Appends a published feed document as WriteCalendarPartial does, with the same checks and the
// same state of `out` on refusal, except that a calendar without children is written too (its
// head and END line): a feed with nothing to show is still an iCalendar object.
core::Result<void> WriteFeedPartial(const Component& cal, std::string& out);

// WriteFeedPartial in its three steps, for a feed written while its objects are read: the head
// (the BEGIN line and the calendar's own properties, checked first; its children are not
// written), each child (checked with everything inside it; on refusal nothing is appended) and
// the END line.
core::Result<void> WriteFeedHead(const Component& cal, std::string& out);
core::Result<void> WriteFeedChild(const Component& child, std::string& out);
void WriteFeedEnd(const Component& cal, std::string& out);

// Writes a vCard: BEGIN:VCARD, VERSION, the other properties by name, END:VCARD, in the same
// line layout. Refuses a card without VERSION with "vcard: VERSION field missing", and values or
// parameter values that would break the line as the calendar writer does ("vcard: ...").
core::Result<std::string> WriteVCard(const Component& card);

// RFC 5545 3.3.11 TEXT escaping: "\" ";" "," get a backslash, a line break becomes "\n".
std::string EscapeText(std::string_view text);
// The reverse; "\N" is read as a line break as well. A backslash before any other character is
// no escape and stays, so that nothing is lost.
std::string UnescapeText(std::string_view text);

}  // namespace ical
