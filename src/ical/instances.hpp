#pragma once

// Internal to src/ical: reading the recurrence properties of an item, stepping through one RRULE
// with libical, and walking the instances of a recurrence set (master, RDATE, EXDATE and the
// components that override single instances). Used by HasEnded, the query matching, the
// expansion and free-busy.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/component.hpp"
#include "ical/query.hpp"
#include "ical/time.hpp"
#include "ical/time_value.hpp"

struct icalrecur_iterator_impl;

namespace ical::detail {

// RFC 5545 3.8.5.3 wants one RRULE. A rule whose BY parts never match costs libical up to a
// couple of seconds to find out, so an item with more rules than this is not expanded.
inline constexpr size_t kMaxRules = 4;

// The length of every occurrence, taken from the first (RFC 5545 3.8.5.3): DTEND - DTSTART is
// exact, DURATION nominal, a DATE start without either lasts one day.
struct Length {
  enum { Exact, Nominal } kind;
  std::chrono::seconds exact{0};
  Duration nominal;

  Instant endOf(const TimeValue& start) const {
    return kind == Exact ? start.at + exact : addDuration(start, nominal);
  }
};

// The comma-separated values of a list-valued property.
std::vector<std::string_view> splitList(std::string_view value);
// The TZID parameter, or nullptr.
const std::string* tzidOf(const Property& p);
// The VALUE parameter, or "".
std::string_view valueTypeOf(const Property& p);
// Every property of that name (upper case), or nullptr.
const PropertyList* listOf(const Component& c, const char* name);

// The instances of one RRULE (RFC 5545 3.3.10) from `start` on, in order, on the local clock of
// `start`. UNTIL is compared here rather than by libical: libical iterates on the local clock
// of DTSTART, while a UTC UNTIL names an instant.
class RuleIterator {
 public:
  RuleIterator(const std::string& rruleText, const TimeValue& start);
  ~RuleIterator();
  RuleIterator(const RuleIterator&) = delete;
  RuleIterator& operator=(const RuleIterator&) = delete;

  // False for a rule that cannot be read, one with RSCALE, and one that is not expanded: a
  // SECONDLY, MINUTELY or HOURLY rule with BY parts, which libical answers by stepping one unit
  // at a time and testing the parts (a part that matches rarely or never, such as BYMONTH=12 in
  // January, makes one call take years of steps).
  // A rule whose BYMONTH and BYMONTHDAY no day satisfies is usable and has no instances.
  bool usable() const { return it_ != nullptr || empty_; }
  // Whether the rule has UNTIL or COUNT, or no instance at all.
  bool bounded() const { return bounded_; }
  // The next instance, or nullopt after the last one.
  std::optional<TimeValue> next();

 private:
  icalrecur_iterator_impl* it_ = nullptr;
  TimeValue start_;
  bool bounded_ = false;
  bool done_ = false;
  bool empty_ = false;  // no day satisfies the rule
  bool hasUntil_ = false;
  bool untilIsDate_ = false;
  std::optional<Instant> untilInstant_;
  cctz::civil_second untilLocal_;
};

// Spends one instance of the thread's WorkBudget; false once it is spent (always true without
// one).
bool spendInstance();
// Whether any part of the thread's WorkBudget is spent.
bool workSpent();

// Whether an RRULE value has UNTIL or COUNT, or no instance at all; false for one that cannot be
// read.
bool ruleEnds(const std::string& rruleText);

// What gave an item the length of its instances; DueOnly: a recurring VTODO without DTSTART,
// whose instances are its DUE and those of its rules from there.
enum class EndBy { None, DtEnd, Duration, Due, Day, DueOnly };

// Whether `item` is a VTODO without DTSTART that recurs (RRULE or RDATE) from its DUE.
bool recursFromDue(const Component& item);

// The first instance of an item and the length of every instance.
struct Placement {
  TimeValue start;
  Length length;
  EndBy endBy;
};

// One instance: its start and end, and the start its rules give it (what a RECURRENCE-ID names;
// the start too unless an override with RANGE=THISANDFUTURE moved it).
struct Occurrence {
  TimeValue start;
  Instant end;
  TimeValue recurrenceId;
};

enum class Walk {
  Complete,    // every instance in reach was visited
  Stopped,     // the visitor asked to stop
  CutOff,      // the rules have more than kMaxInstances instances in reach
  Unreadable,  // DTSTART, the end, an RDATE or an RRULE cannot be read or is not expanded
};

// Returns true to stop the walk.
using Visit = std::function<bool(const Occurrence&)>;

// Visits the instances of `item` (a VEVENT, VTODO or VJOURNAL that is a child of `calendar`),
// floating values and DATEs read on the clock of `floating`. The length comes from DTEND
// (exact; a DATE end against a DATE start in whole days), else DURATION (nominal), else DUE in a
// VTODO (exact), else a DATE start of a VEVENT or VJOURNAL lasts one day, else instances have
// no length; an end before the start counts as none.
// An item with RECURRENCE-ID, or with neither RRULE nor RDATE, is one instance; an item
// without DTSTART has none, but for a VTODO that recurs from its DUE (recursFromDue). A recurring
// item is its DTSTART, every RDATE (a PERIOD with its own end) and every RRULE instance, less those
// EXDATE names (unreadable EXDATE values remove nothing) and those that a sibling of the same name
// and UID with a RECURRENCE-ID replaces. A sibling with RECURRENCE-ID;RANGE=THISANDFUTURE
// (RFC 5545 3.8.4.4) also moves every later instance (by the start its rules give it) by its
// DTSTART less its RECURRENCE-ID, on the clock of its DTSTART (its DUE for a task that recurs from
// its DUE), and gives them its own length where that differs from the item's; from a later such
// sibling on, that one moves them; one whose start or length cannot be read makes the walk
// Unreadable. Instances starting more than a day after `until` are not visited, and a rule stops
// there (later by as much as a sibling moves instances earlier); instances may come out of order
// across RDATE and rules, and one may come twice. The rules together are expanded for at most
// kMaxInstances instances; more than kMaxRules RRULEs count as Unreadable.
Walk walkInstances(const Component& calendar, const Component& item,
                   const cctz::time_zone& floating, std::optional<Instant> until,
                   const Visit& visit);

// walkInstances up to the end of `range`, visiting only the instances that overlap it by
// RFC 4791 9.9: for a VTODO the rows of DTSTART with DURATION, with DUE, or alone; for a VEVENT
// or VJOURNAL the instance's span, an instance without length as a point in time.
Walk walkOverlapping(const Component& calendar, const Component& item,
                     const cctz::time_zone& floating, const TimeRange& range, const Visit& visit);

// The DUE, COMPLETED and CREATED of a VTODO, each absent when the property is; nullopt when a
// value cannot be read.
struct TodoTimes {
  std::optional<Instant> due;
  std::optional<Instant> completed;
  std::optional<Instant> created;
};
std::optional<TodoTimes> todoTimes(const Component& todo, const cctz::time_zone& floating);

// RFC 4791 9.9 for a VTODO without DTSTART: DUE, else COMPLETED and CREATED. nullopt when a
// value cannot be read.
std::optional<bool> todoWithoutStartOverlaps(const Component& todo, const TimeRange& range,
                                             const cctz::time_zone& floating);

// "UID <uid>" of an item for messages, or "<component> without UID".
std::string describe(const Component& item);

// A PERIOD (RFC 5545 3.3.9), start/end or start/duration, or nullopt; both times are read with
// `tzid` as readTime reads a DATE-TIME.
struct Period {
  TimeValue start;
  Instant end;
};
std::optional<Period> readPeriod(std::string_view value, const std::string* tzid,
                                 const cctz::time_zone& floating);

}  // namespace ical::detail
