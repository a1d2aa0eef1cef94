#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/component.hpp"
#include "ical/query.hpp"
#include "ical/time.hpp"

// What can be told of a stored calendar object without reading it again: the kinds of its
// components and the time its items occupy, so that a store can pre-select the objects a
// calendar-query may match.
namespace ical {

// The names of the top-level components other than VTIMEZONE, each once, in the order they
// first appear, joined by ","; "" when there is none.
std::string ComponentNames(const Component& vcalendar);

// The time in which the object's VEVENT, VTODO and VJOURNAL items lie (RFC 4791 9.9, every
// instance of a recurring item and every override included): a time-range that one of them
// matches, with floating times and DATEs read in any time zone, overlaps [first, last] (both
// ends included). nullopt stands for an open end: an item without start or end that matches
// every range, a rule without end, one whose instances are cut off or cannot be read, and any
// other top-level component but VTIMEZONE.
struct Span {
  std::optional<Instant> first;
  std::optional<Instant> last;
};
Span ObjectSpan(const Component& vcalendar);

// What a calendar-query filter (its top comp-filter names VCALENDAR) demands of any object it
// matches, by the measures above: a top-level component named `component` ("" for no
// demand), whose time overlaps `range` when that is set.
struct FilterBounds {
  std::string component;
  std::optional<TimeRange> range;
};
FilterBounds BoundsOf(const CompFilter& top);

// Whether the ComponentNames of an object decide whether it matches the filter: the filter asks
// only for top-level components other than VTIMEZONE that are present or absent, by name.
bool NamesDecide(const CompFilter& top);

// Whether an object with these ComponentNames matches the filter; nullopt when the names do not
// decide it.
std::optional<bool> MatchesByNames(const CompFilter& top, std::string_view componentNames);

}  // namespace ical
