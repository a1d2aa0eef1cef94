#pragma once

#include <cctz/time_zone.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/component.hpp"
#include "ical/time.hpp"

namespace ical {

// The collations of RFC 4790 that text matching knows: "i;ascii-casemap" folds the ASCII
// letters only, "i;octet" compares bytes, "i;unicode-casemap" folds the case of UTF-8 text
// (simple lower-casing of the letters of Latin-1, Latin Extended-A, Latin Extended Additional,
// Greek, Cyrillic and Armenian and of the full-width Latin letters, with final sigma and long s
// folded; no decomposition; bytes that are not UTF-8 compare as they are). Names are compared
// without regard to ASCII case. A request naming any other collation is to be answered 403 with
// the supported-collation precondition (RFC 4791 7.5.1, RFC 6352 8.3).
inline constexpr std::string_view kAsciiCasemap = "i;ascii-casemap";
inline constexpr std::string_view kOctet = "i;octet";
inline constexpr std::string_view kUnicodeCasemap = "i;unicode-casemap";
bool IsSupportedCollation(std::string_view name);

// RFC 6352 10.5.4 match-type; CalDAV text-match (RFC 4791 9.7.5) is always a substring test.
enum class MatchType { Equals, Contains, StartsWith, EndsWith };

// RFC 4791 9.7.5 / RFC 6352 10.5.4. The CalDAV default collation is i;ascii-casemap; a CardDAV
// request without one means i;unicode-casemap, which its parser sets.
struct TextMatch {
  std::string text;
  std::string collation = std::string(kAsciiCasemap);
  bool negate = false;
  MatchType matchType = MatchType::Contains;
};

// Whether `value` matches: `text` compared by the match type after both are folded by the
// collation, the answer inverted by `negate`. An unsupported collation matches nothing, negated
// or not.
bool MatchesText(std::string_view value, const TextMatch& match);

// RFC 4791 9.9: an absent start is the beginning of time, an absent end its end.
struct TimeRange {
  std::optional<Instant> start = std::nullopt;
  std::optional<Instant> end = std::nullopt;
};

// RFC 4791 9.7.3.
struct ParamFilter {
  std::string name;
  bool isNotDefined = false;
  std::optional<TextMatch> textMatch = std::nullopt;
};

// RFC 4791 9.7.2.
struct PropFilter {
  std::string name;
  bool isNotDefined = false;
  std::optional<TimeRange> timeRange = std::nullopt;
  std::optional<TextMatch> textMatch = std::nullopt;
  std::vector<ParamFilter> params = {};
};

// RFC 4791 9.7.1.
struct CompFilter {
  std::string name;
  bool isNotDefined = false;
  std::optional<TimeRange> timeRange = std::nullopt;
  std::vector<PropFilter> props = {};
  std::vector<CompFilter> comps = {};
};

// RFC 4791 9.7: whether a stored calendar object matches the filter whose top names VCALENDAR.
// A comp-filter matches when some child component of its name matches its time-range, all its
// prop-filters and all its comp-filters (is-not-defined: when no child has that name). A
// prop-filter matches when some property of its name matches its time-range, its text-match
// (on the unescaped value) and all its param-filters (is-not-defined: when there is none). A
// param-filter matches when the property has the parameter and, with a text-match, one of its
// values matches (with negate-condition: none does); is-not-defined when it lacks it.
//
// Time ranges follow RFC 4791 9.9. VEVENT, VTODO and VJOURNAL overlap when one of their
// instances does: RRULE, RDATE (dates and periods), EXDATE, and the components of the same
// name and UID with a RECURRENCE-ID, which replace the instance they name and are judged by
// their own times. VFREEBUSY by DTSTART/DTEND or its FREEBUSY periods; VALARM by its trigger
// times (absolute, or relative to the start or end of every instance of its parent, with
// REPEAT and DURATION); VCALENDAR when one of those inside it does. A time-range on a property
// tests each of its DATE-TIME values as a point, DATE values as their day and PERIOD values as
// their span; a value of another type matches nothing. A time-range on any other component never
// matches (RFC 4791 allows it on those five only; callers refuse it elsewhere).
//
// Floating times and DATEs are read on the clock of `floatingZone` (the calendar's zone, UTC
// when none is known). An item that cannot be placed in time, whose instances cannot be
// expanded (an unreadable value or rule, a rule that is not expanded, more than four rules), or
// whose rules have more than kMaxInstances instances before the range is decided, matches: a
// query answers too much rather than silently too little. Once the thread's WorkBudget is spent
// (see ical/budget.hpp) an item left undecided does not match, and text-matches fail: the
// caller tells the client that the answer stopped short.
bool MatchesCalendarFilter(const Component& vcalendar, const CompFilter& top,
                           const cctz::time_zone& floatingZone);

// RFC 6352 10.5 test attribute.
enum class FilterTest { AnyOf, AllOf };

// RFC 6352 10.5.1.
struct CardPropFilter {
  std::string name;
  FilterTest test = FilterTest::AnyOf;
  bool isNotDefined = false;
  std::vector<TextMatch> textMatches = {};
  std::vector<ParamFilter> params = {};
};

// RFC 6352 10.5.
struct CardFilter {
  FilterTest test = FilterTest::AnyOf;
  std::vector<CardPropFilter> props = {};
};

// RFC 6352 10.5: whether a vCard matches. A filter without prop-filters matches every card;
// otherwise any (anyof) or all (allof) of its prop-filters must match. A prop-filter matches
// when some property of its name (with any group prefix: "item1.EMAIL" is an EMAIL) passes
// any (anyof) or all (allof) of its text-matches (on the unescaped value) and param-filters, or,
// having neither, exists at all; is-not-defined when the card has no such property.
bool MatchesCardFilter(const Component& vcard, const CardFilter& filter);

}  // namespace ical
