/*
 * Runs calendar and card queries against small iCalendar and vCard objects and compares the
 * answers with results worked out by hand. Builders turn content lines into text and put it
 * through the parser, so the tests work on parsed component trees. Two maps of named objects are
 * built on first use and shared by the tests that follow, so nothing may change a component in
 * them. The table-driven suites run a filter over a whole map and expect an exact set of names:
 * adding an object there can change the expected set of many rows. The remaining tests build their
 * own calendars and check that filtering, expansion, free-busy and the stored span agree about the
 * same items.
 */
#include "ical/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ical/budget.hpp"
#include "ical/expand.hpp"
#include "ical/freebusy.hpp"
#include "ical/ical.hpp"
#include "ical/span.hpp"
#include "ical_test_util.hpp"

namespace ical {
namespace {

using Names = std::set<std::string>;

// Reads the text as the value of a DTSTART, so the expected times pass through PropertyTime as
// well. Unreadable text records a failure and yields a default Instant, so the caller goes on with
// a usable value instead of stopping.
Instant at(std::string_view utc) {
  auto t = PropertyTime(Property{"DTSTART", {}, std::string(utc)});
  EXPECT_TRUE(t) << utc;
  return t.value_or(Instant{});
}

// "" leaves that end of the range open.
TimeRange range(std::string_view start, std::string_view end) {
  TimeRange r;
  if (!start.empty()) r.start = at(start);
  if (!end.empty()) r.end = at(end);
  return r;
}

// cctz leaves the zone at UTC when the name cannot be loaded. The recorded failure is what tells a
// machine without that zone's data from a wrong result further on.
cctz::time_zone zone(const std::string& name) {
  cctz::time_zone tz;
  EXPECT_TRUE(cctz::load_time_zone(name, &tz)) << name;
  return tz;
}

// Returns null after recording the failure, so a caller that dereferences the result at once
// relies on its text being well formed.
ComponentPtr parse(std::string_view text) {
  auto cal = ParseCalendar(text);
  // The message is streamed only when the check fails, so error() is not touched on a successful
  // parse.
  EXPECT_TRUE(cal) << cal.error().text();
  return cal ? *cal : nullptr;
}

// A calendar of the given components, each written as its content lines.
ComponentPtr calendar(std::initializer_list<std::vector<std::string>> components) {
  // VERSION and PRODID make up the header. The components follow in the order given, which is also
  // the order of the parsed children that several tests depend on.
  std::string body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  for (const auto& lines : components) {
    // Lines are joined with CRLF and not folded. They must already hold their own BEGIN and END,
    // which event() supplies.
    for (const std::string& l : lines) body += l + "\r\n";
  }
  return parse(body + "END:VCALENDAR\r\n");
}

// Wraps the given lines in a component of the given kind, with a UID and a fixed DTSTAMP. Passing
// the same uid for several components of one calendar makes them one series: the one without
// RECURRENCE-ID is the master, the others its overrides.
std::vector<std::string> event(std::string uid, std::vector<std::string> lines,
                               std::string kind = "VEVENT") {
  std::vector<std::string> out = {"BEGIN:" + kind, "UID:" + uid, "DTSTAMP:20240101T000000Z"};
  out.insert(out.end(), lines.begin(), lines.end());
  out.push_back("END:" + kind);
  return out;
}

// The fixture objects, by name. Times in the comments are UTC.
const std::map<std::string, ComponentPtr>& fixture() {
  // Built once, on the first call. The VTIMEZONE in "berlin" defines only standard time at +0100,
  // by which 10:00 would be 09:00 UTC. The ZonedHour row expects 08:00-09:00 UTC, summer time at
  // +0200, so the zone has to be found by its name and not read from that definition. An object
  // that fails to parse stays in the map as null.
  static const std::map<std::string, ComponentPtr> objects = {
      // 10 June 08:00-09:00; its zone first, as clients write it.
      {"berlin",
       calendar(
           {{"BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:STANDARD", "DTSTART:19701025T030000",
             "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "END:STANDARD", "END:VTIMEZONE"},
            event("berlin", {"DTSTART;TZID=Europe/Berlin:20240610T100000",
                             "DTEND;TZID=Europe/Berlin:20240610T110000", "SUMMARY:Planning meeting",
                             "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org"})})},
      // 12 June, all day on the calendar's clock.
      {"allday",
       calendar({event("allday", {"DTSTART;VALUE=DATE:20240612", "SUMMARY:Feiertag im Café"})})},
      // 11 June 22:00-23:00 on the calendar's clock; no SUMMARY.
      {"floating",
       calendar({event("floating", {"DTSTART:20240611T220000", "DTEND:20240611T230000"})})},
      // 13 June 15:00, no length.
      {"point", calendar({event("point", {"DTSTART:20240613T150000Z", "SUMMARY:Launch"})})},
      // Weekly at 13:00-14:00 from 3 June, five times: 10 June removed, 17 June moved to
      // 19 June, 24 June moved to 8 July; 3 June and 1 July as the rule says.
      {"series",
       calendar({event("series",
                       {"DTSTART;TZID=America/New_York:20240603T090000",
                        "DTEND;TZID=America/New_York:20240603T100000", "RRULE:FREQ=WEEKLY;COUNT=5",
                        "EXDATE;TZID=America/New_York:20240610T090000", "SUMMARY:Standup",
                        "ATTENDEE:mailto:carol@example.org"}),
                 event("series",
                       {"RECURRENCE-ID;TZID=America/New_York:20240617T090000",
                        "DTSTART;TZID=America/New_York:20240619T090000",
                        "DTEND;TZID=America/New_York:20240619T100000", "SUMMARY:Standup (moved)"}),
                 event("series", {"RECURRENCE-ID;TZID=America/New_York:20240624T090000",
                                  "DTSTART;TZID=America/New_York:20240708T090000",
                                  "DTEND;TZID=America/New_York:20240708T100000",
                                  "SUMMARY:Standup (moved)"})})},
      // 25 June 10:00-11:00; alarm at 09:30, 09:40 and 09:50.
      {"alarmed", calendar({{"BEGIN:VEVENT", "UID:alarmed", "DTSTAMP:20240101T000000Z",
                             "DTSTART:20240625T100000Z", "DTEND:20240625T110000Z", "SUMMARY:Review",
                             "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT30M", "REPEAT:2",
                             "DURATION:PT10M", "END:VALARM", "END:VEVENT"}})},
      // 1 to 10 July 08:00-09:00; alarm at 09:15 after each.
      {"daily", calendar({{"BEGIN:VEVENT", "UID:daily", "DTSTAMP:20240101T000000Z",
                           "DTSTART:20240701T080000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY;COUNT=10",
                           "SUMMARY:Gym", "BEGIN:VALARM", "ACTION:DISPLAY",
                           "TRIGGER;RELATED=END:PT15M", "END:VALARM", "END:VEVENT"}})},
      // Every day at 12:00-13:00 since 2020, without end.
      {"endless", calendar({event("endless", {"DTSTART:20200101T120000Z", "DURATION:PT1H",
                                              "RRULE:FREQ=DAILY", "SUMMARY:Lunch"})})},
      // The rows of the VTODO table of RFC 4791 9.9.
      {"todo-duration",
       calendar({event("todo-duration", {"DTSTART:20240614T100000Z", "DURATION:PT2H"}, "VTODO")})},
      {"todo-due", calendar({event("todo-due", {"DTSTART:20240615T100000Z", "DUE:20240616T100000Z"},
                                   "VTODO")})},
      {"todo-start", calendar({event("todo-start", {"DTSTART:20240617T100000Z"}, "VTODO")})},
      {"todo-only-due", calendar({event("todo-only-due", {"DUE:20240618T100000Z"}, "VTODO")})},
      {"todo-done-created",
       calendar({event("todo-done-created",
                       {"CREATED:20240601T000000Z", "COMPLETED:20240619T100000Z"}, "VTODO")})},
      {"todo-done", calendar({event("todo-done", {"COMPLETED:20240620T100000Z"}, "VTODO")})},
      {"todo-created", calendar({event("todo-created", {"CREATED:20240621T100000Z"}, "VTODO")})},
      {"todo-bare", calendar({event("todo-bare", {"SUMMARY:Someday"}, "VTODO")})},
      // 21 June, as a day.
      {"journal",
       calendar({event("journal", {"DTSTART;VALUE=DATE:20240621", "SUMMARY:Notes"}, "VJOURNAL")})},
  };
  return objects;
}

// A filter tree starts at the calendar object, so filters for events, tasks and journals go one
// level down. With an empty list it asks only for a VCALENDAR, which any calendar satisfies.
CompFilter top(std::vector<CompFilter> comps) {
  return CompFilter{.name = "VCALENDAR", .comps = std::move(comps)};
}

// The nested filters apply to components inside the one that the range selects, such as a VALARM
// in a VEVENT. The range on the outer component does not restrict the inner one, which carries a
// range of its own where needed.
CompFilter inRange(std::string name, TimeRange r, std::vector<CompFilter> comps = {}) {
  return CompFilter{.name = std::move(name), .timeRange = r, .comps = std::move(comps)};
}

CompFilter withProps(std::string name, std::vector<PropFilter> props) {
  return CompFilter{.name = std::move(name), .props = std::move(props)};
}

// The plain time-range search used throughout: one component name and one range below the
// calendar.
CompFilter events(TimeRange r) { return top({inRange("VEVENT", r)}); }
CompFilter todos(TimeRange r) { return top({inRange("VTODO", r)}); }

// Leaves the collation and the match type at their defaults. The rows AsciiIsTheDefault and
// SummaryContains depend on those being the ASCII case map and a substring match.
TextMatch contains(std::string text, bool negate = false) {
  return TextMatch{.text = std::move(text), .negate = negate};
}

// One row of the calendar filter tables. The wanted names are the complete answer, so objects that
// must not match are tested by being left out.
struct FilterCase {
  const char* name;
  CompFilter filter;
  Names want;
  // The zone in which dates and floating times are read. Times ending in Z or carrying a TZID do
  // not depend on it, so only the rows about "allday" and "floating" set it.
  const char* zone = "UTC";
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure;
// without it the struct would be shown as raw bytes. It has to stay in the namespace of FilterCase
// to be found.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class CalendarFilterTest : public ::testing::TestWithParam<FilterCase> {};

// Runs one filter over the whole map. Comparing sets reports a missed object and a surplus one in
// the same failure.
TEST_P(CalendarFilterTest, MatchesTheFixtureObjects) {
  const FilterCase& c = GetParam();
  const cctz::time_zone tz = zone(c.zone);
  Names got;
  for (const auto& [name, cal] : fixture()) {
    // An assertion and not an expectation, because the next statement dereferences the pointer and
    // a failed parse leaves null in the map.
    ASSERT_NE(cal, nullptr) << name;
    if (MatchesCalendarFilter(*cal, c.filter, tz)) got.insert(name);
  }
  EXPECT_EQ(got, c.want);
}

// The names of the VTODO objects, which is what a task filter without any range must return. A
// task added to the map belongs here too.
const Names kTodos = {"todo-duration",     "todo-due",  "todo-start",   "todo-only-due",
                      "todo-done-created", "todo-done", "todo-created", "todo-bare"};

// An event overlaps when it starts before the range's end and ends after its start; one without
// length matches when start <= time < end, so "point" at 15:00 is in 15:00-15:00:01 but not in
// 14:00-15:00. OpenEnd from 2 July still finds "series", whose rule ends on 1 July, only because
// its 24 June instance was moved to 8 July. The lambda names the tests after their rows, so row
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Events, CalendarFilterTest,
    ::testing::Values(
        FilterCase{"ZonedHour", events(range("20240610T080000Z", "20240610T090000Z")), {"berlin"}},
        // The end of an event and of a range is not in it; 10 June of the series is excluded.
        FilterCase{"TouchingEnds", events(range("20240610T090000Z", "20240610T120000Z")), {}},
        FilterCase{"TouchingStart", events(range("20240610T070000Z", "20240610T080000Z")), {}},
        FilterCase{"AllDayLastHourInUtc",
                   events(range("20240612T230000Z", "20240613T000000Z")),
                   {"allday"}},
        // On New York's clock 12 June runs from 04:00 to 04:00 the next day.
        FilterCase{"AllDayInCalendarZone",
                   events(range("20240613T030000Z", "20240613T033000Z")),
                   {"allday"},
                   "America/New_York"},
        FilterCase{"AllDayOverInUtc", events(range("20240613T030000Z", "20240613T033000Z")), {}},
        FilterCase{
            "FloatingInUtc", events(range("20240611T220000Z", "20240611T223000Z")), {"floating"}},
        FilterCase{"FloatingInCalendarZone",
                   events(range("20240612T020000Z", "20240612T023000Z")),
                   {"floating"},
                   "America/New_York"},
        FilterCase{"FloatingElsewhere",
                   events(range("20240611T220000Z", "20240611T223000Z")),
                   {},
                   "America/New_York"},
        FilterCase{
            "PointAtRangeStart", events(range("20240613T150000Z", "20240613T150001Z")), {"point"}},
        FilterCase{"PointAtRangeEnd", events(range("20240613T140000Z", "20240613T150000Z")), {}},
        FilterCase{
            "FirstInstance", events(range("20240603T133000Z", "20240603T133100Z")), {"series"}},
        FilterCase{"ExcludedInstance", events(range("20240610T130000Z", "20240610T140000Z")), {}},
        FilterCase{"OverriddenSlot", events(range("20240617T130000Z", "20240617T140000Z")), {}},
        FilterCase{
            "OverrideMovedIn", events(range("20240619T133000Z", "20240619T140000Z")), {"series"}},
        FilterCase{"OverrideMovedOut", events(range("20240624T130000Z", "20240624T140000Z")), {}},
        FilterCase{"OverrideMovedPastTheLastInstance",
                   events(range("20240708T130000Z", "20240708T140000Z")),
                   {"series"}},
        FilterCase{
            "LastInstance", events(range("20240701T130000Z", "20240701T130001Z")), {"series"}},
        FilterCase{"AfterTheSeries", events(range("20240715T130000Z", "20240715T140000Z")), {}},
        FilterCase{"EndlessRuleFarAhead",
                   events(range("20300101T123000Z", "20300101T123100Z")),
                   {"endless"}},
        FilterCase{
            "OpenEnd", events(range("20240702T000000Z", "")), {"series", "daily", "endless"}},
        FilterCase{"OpenStart", events(range("", "20240603T130001Z")), {"series", "endless"}},
        FilterCase{"JournalDay",
                   top({inRange("VJOURNAL", range("20240621T230000Z", "20240621T233000Z"))}),
                   {"journal"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// RFC 4791 9.9, the VTODO table row by row.
INSTANTIATE_TEST_SUITE_P(Tasks, CalendarFilterTest,
                         ::testing::Values(
                             // DTSTART+DURATION: a range starting at the end still overlaps.
                             FilterCase{"AtEndOfDuration",
                                        todos(range("20240614T120000Z", "20240614T130000Z")),
                                        {"todo-duration", "todo-done-created", "todo-bare"}},
                             FilterCase{"JustBeforeDue",
                                        todos(range("20240616T095959Z", "20240616T100000Z")),
                                        {"todo-due", "todo-done-created", "todo-bare"}},
                             FilterCase{"EndingAtStartWithDue",
                                        todos(range("20240615T090000Z", "20240615T100000Z")),
                                        {"todo-done-created", "todo-bare"}},
                             FilterCase{"StartOnly",
                                        todos(range("20240617T100000Z", "20240617T100001Z")),
                                        {"todo-start", "todo-done-created", "todo-bare"}},
                             // DUE alone: the range may end at the due time.
                             FilterCase{"EndingAtDue",
                                        todos(range("20240618T090000Z", "20240618T100000Z")),
                                        {"todo-only-due", "todo-done-created", "todo-bare"}},
                             FilterCase{"CompletedAndCreated",
                                        todos(range("20240620T100000Z", "20240622T000000Z")),
                                        {"todo-done", "todo-created", "todo-bare"}},
                             FilterCase{"BeforeEverything",
                                        todos(range("20240501T000000Z", "20240502T000000Z")),
                                        {"todo-bare"}},
                             FilterCase{"NoRange", top({CompFilter{.name = "VTODO"}}), kTodos}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The alarm of "alarmed" first rings at 10:00 - 30 min = 09:30 and repeats twice at steps of 10
// minutes: 09:40 and 09:50. A range of 09:45-09:46 falls between two rings and matches nothing,
// since an alarm is a series of moments and not a period. For "daily" the trigger counts from the
// end of an instance: 7 July 08:00 + 1 h + 15 min = 09:15. The last ring is on 10 July, so the
// 11th is empty.
INSTANTIATE_TEST_SUITE_P(
    Alarms, CalendarFilterTest,
    ::testing::Values(
        FilterCase{"BetweenRepetitions",
                   top({CompFilter{.name = "VEVENT",
                                   .comps = {inRange("VALARM", range("20240625T094500Z",
                                                                     "20240625T094600Z"))}}}),
                   {}},
        FilterCase{"LastRepetition",
                   top({CompFilter{.name = "VEVENT",
                                   .comps = {inRange("VALARM", range("20240625T095000Z",
                                                                     "20240625T095100Z"))}}}),
                   {"alarmed"}},
        // The event itself runs then, its alarm does not.
        FilterCase{"DuringTheEvent",
                   top({CompFilter{.name = "VEVENT",
                                   .comps = {inRange("VALARM", range("20240625T100000Z",
                                                                     "20240625T110000Z"))}}}),
                   {}},
        FilterCase{"RelatedToEndOfAnInstance",
                   top({CompFilter{.name = "VEVENT",
                                   .comps = {inRange("VALARM", range("20240707T091500Z",
                                                                     "20240707T091600Z"))}}}),
                   {"daily"}},
        FilterCase{"AfterTheLastInstance",
                   top({CompFilter{.name = "VEVENT",
                                   .comps = {inRange("VALARM", range("20240711T091500Z",
                                                                     "20240711T091600Z"))}}}),
                   {}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The parts of a component filter must hold for the same component. SummaryNegated finds "series"
// through its master, "Standup", although both overrides contain "moved". In
// EventWithoutAlarmInRange, "alarmed" and "daily" overlap 25 June to 2 July but hold an alarm,
// which leaves "series" with 1 July and "endless". RangeOnCalendarAfterTheEvents starts at 13:00,
// just when that day's instance of "endless" ends, so only tasks remain: the one without dates and
// the one created on 21 June and not completed.
INSTANTIATE_TEST_SUITE_P(
    Properties, CalendarFilterTest,
    ::testing::Values(
        FilterCase{"SummaryContains",
                   top({withProps("VEVENT", {PropFilter{.name = "SUMMARY",
                                                        .textMatch = contains("MEETING")}})}),
                   {"berlin"}},
        // A negated match still needs the property; overrides are components of their own.
        FilterCase{"SummaryNegated",
                   top({withProps("VEVENT", {PropFilter{.name = "SUMMARY",
                                                        .textMatch = contains("moved", true)}})}),
                   {"berlin", "allday", "point", "series", "alarmed", "daily", "endless"}},
        FilterCase{
            "SummaryMissing",
            top({withProps("VEVENT", {PropFilter{.name = "summary", .isNotDefined = true}})}),
            {"floating"}},
        FilterCase{
            "ParamMatches",
            top({withProps("VEVENT", {PropFilter{.name = "ATTENDEE",
                                                 .params = {ParamFilter{
                                                     .name = "PARTSTAT",
                                                     .textMatch = contains("accepted")}}}})}),
            {"berlin"}},
        FilterCase{
            "ParamMissing",
            top({withProps("VEVENT", {PropFilter{.name = "ATTENDEE",
                                                 .params = {ParamFilter{.name = "PARTSTAT",
                                                                        .isNotDefined = true}}}})}),
            {"series"}},
        FilterCase{"DateTimePropertyInRange",
                   top({withProps("VEVENT", {PropFilter{.name = "DTSTART",
                                                        .timeRange = range("20240613T000000Z",
                                                                           "20240614T000000Z")}})}),
                   {"point"}},
        FilterCase{"DatePropertyCoversItsDay",
                   top({withProps("VEVENT", {PropFilter{.name = "DTSTART",
                                                        .timeRange = range("20240612T120000Z",
                                                                           "20240612T130000Z")}})}),
                   {"allday"}},
        FilterCase{"NoTodo",
                   top({CompFilter{.name = "VTODO", .isNotDefined = true}}),
                   {"berlin", "allday", "floating", "point", "series", "alarmed", "daily",
                    "endless", "journal"}},
        FilterCase{"EventWithoutAlarmInRange",
                   top({inRange("VEVENT", range("20240625T000000Z", "20240702T000000Z"),
                                {CompFilter{.name = "VALARM", .isNotDefined = true}})}),
                   {"series", "endless"}},
        FilterCase{"RangeAndText",
                   top({CompFilter{.name = "VEVENT",
                                   .timeRange = range("20240601T000000Z", "20240701T000000Z"),
                                   .props = {PropFilter{.name = "SUMMARY",
                                                        .textMatch = contains("standup")}}}}),
                   {"series"}},
        // A range on the calendar itself: the same as on the components in it (some clients
        // send a plain search so); a task without dates is in every range (RFC 4791 9.9).
        FilterCase{"RangeOnCalendarMatchesItsComponents",
                   CompFilter{.name = "VCALENDAR",
                              .timeRange = range("20240619T133000Z", "20240619T140000Z")},
                   {"series", "todo-bare"}},
        FilterCase{"RangeOnCalendarAfterTheEvents",
                   CompFilter{.name = "VCALENDAR",
                              .timeRange = range("20240715T130000Z", "20240715T140000Z")},
                   {"todo-bare", "todo-created"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Pairs each costly item with a cheaper twin, so that a filter matching everything would fail too.
// None of the four has an instance in March that a complete walk over a bounded rule could find: a
// match here means that the walk stopped before it could decide.
TEST(CalendarFilter, AnItemWhoseRulesExceedTheBudgetMatches) {
  // A rule of one instance per second from 1 January reaches kMaxInstances within two days.
  auto endless = calendar({event("s", {"DTSTART:20240101T000000Z", "RRULE:FREQ=SECONDLY"})});
  // Ten seconds on 1 January are walked to the end, so the answer for March is a definite no.
  auto bounded =
      calendar({event("s", {"DTSTART:20240101T000000Z", "RRULE:FREQ=SECONDLY;COUNT=10"})});
  // Two rules of 60000 instances each are more than the budget together.
  auto two = calendar({event("s", {"DTSTART:20240101T000000Z", "RRULE:FREQ=SECONDLY;COUNT=60000",
                                   "RRULE:FREQ=SECONDLY;COUNT=60000;INTERVAL=2"})});
  // 60000 seconds are 16 hours 40 minutes. One such rule is walked to its end on 1 January and
  // decides the item, whereas the two rules above count 120000 together.
  auto one =
      calendar({event("s", {"DTSTART:20240101T000000Z", "RRULE:FREQ=SECONDLY;COUNT=60000"})});
  const CompFilter march = events(range("20240301T000000Z", "20240302T000000Z"));
  const cctz::time_zone utc = cctz::utc_time_zone();
  EXPECT_TRUE(MatchesCalendarFilter(*endless, march, utc));
  EXPECT_FALSE(MatchesCalendarFilter(*bounded, march, utc));
  EXPECT_TRUE(MatchesCalendarFilter(*two, march, utc));
  EXPECT_FALSE(MatchesCalendarFilter(*one, march, utc));
  // Expansion cannot answer "maybe": where the filter lets the item through, ExpandCalendar
  // refuses the request with a status of 507 instead of returning part of the instances.
  auto expanded = ExpandCalendar(*endless, range("20240301T000000Z", "20240302T000000Z"), utc);
  ASSERT_FALSE(expanded);
  // The error carries a status only in some cases, so its presence is asserted before it is read.
  ASSERT_TRUE(expanded.error().status());
  EXPECT_EQ(expanded.error().status()->status, 507);
}

// A recurring task with DUE and no DTSTART recurs from its DUE (RFC 4791 9.9, the row of DUE
// alone, for each instance): in queries, in the expansion and in the indexed span.
TEST(CalendarFilter, ARecurringTaskWithoutStartRecursFromItsDue) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  auto cal = calendar(
      {event("t", {"DUE:20240105T100000Z", "RRULE:FREQ=DAILY;COUNT=5", "SUMMARY:Water"}, "VTODO")});
  struct Case {
    const char* start;
    const char* end;
    bool matches;
  };
  // The instances are due at 10:00 on 5 to 9 January. A due time counts when start < DUE <= end,
  // the reverse of the rule for an event without length, which counts at the start of a range and
  // not at its end. The fourth range lies between the due times of the 8th and 9th, the fifth
  // begins after the last one, and the last, open at its start, ends exactly at the first.
  for (const Case& c : {Case{"20240108T090000Z", "20240108T110000Z", true},
                        Case{"20240108T100000Z", "20240108T110000Z", false},  // starts at DUE
                        Case{"20240108T090000Z", "20240108T100000Z", true},   // ends at DUE
                        Case{"20240108T120000Z", "20240109T090000Z", false},
                        Case{"20240110T000000Z", "", false}, Case{"", "20240105T100000Z", true}}) {
    // Adds the range to any failure below, since the loop body has the same lines for each case.
    SCOPED_TRACE(std::string(c.start) + "/" + c.end);
    EXPECT_EQ(MatchesCalendarFilter(*cal, todos(range(c.start, c.end)), utc), c.matches);
  }
  // The window covers 7 and 8 January whole, so two of the five instances are written.
  auto expanded = ExpandCalendar(*cal, range("20240107T000000Z", "20240109T000000Z"), utc);
  ASSERT_TRUE(expanded) << expanded.error().text();
  std::vector<std::string> dues;
  for (const ComponentPtr& t : (*expanded)->children) {
    // An instance must not gain a DTSTART that its task does not have; its DUE takes that role,
    // and so the RECURRENCE-ID repeats the DUE.
    EXPECT_EQ(t->prop("DTSTART"), nullptr);
    EXPECT_EQ(t->value("RECURRENCE-ID"), t->value("DUE"));
    dues.push_back(t->value("DUE"));
  }
  EXPECT_EQ(dues, (std::vector<std::string>{"20240107T100000Z", "20240108T100000Z"}));
  const Span span = ObjectSpan(*cal);
  // Both ends are optional and dereferenced below. For this series of five neither may be open.
  ASSERT_TRUE(span.first && span.last);
  // The index's span holds every DUE (with its margin) and ends with the series.
  EXPECT_LE(*span.first, at("20240105T100000Z"));
  EXPECT_GE(*span.last, at("20240109T100000Z"));
  // The last DUE is 9 January 10:00, which leaves room for a margin of less than 62 hours. An end
  // that ignored COUNT would fail here.
  EXPECT_LT(*span.last, at("20240112T000000Z"));
}

// A rule that no day satisfies (30 February, 31 April) has no instance: the item is its DTSTART,
// found at once rather than after libical searched every year it knows.
TEST(CalendarFilter, RulesThatNoDaySatisfiesHaveNoInstances) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  // The first rule names 30 February; its COUNT=3 could not be used up, so counting instances
  // would not end the search. In the second, -31 is the 31st day from the end of the month, which
  // April and June with their 30 days do not have.
  auto cal = calendar({event("n", {"DTSTART:20240101T100000Z", "DTEND:20240101T110000Z",
                                   "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=3",
                                   "RRULE:FREQ=YEARLY;BYMONTH=4,6;BYMONTHDAY=-31"})});
  // The item's own DTSTART still counts as an instance: 10:00-11:00 overlaps 10:30-10:40.
  EXPECT_TRUE(
      MatchesCalendarFilter(*cal, events(range("20240101T103000Z", "20240101T104000Z")), utc));
  // With an open end, any instance produced by either rule in any later year would show up here.
  EXPECT_FALSE(MatchesCalendarFilter(*cal, events(range("20240102T000000Z", "")), utc));
  const Span span = ObjectSpan(*cal);
  ASSERT_TRUE(span.first && span.last);
  EXPECT_LT(*span.last, at("20240105T000000Z"));
  // HasEnded takes the event and not the calendar. The first child is the event because this
  // calendar has no VTIMEZONE before it.
  EXPECT_TRUE(HasEnded(*cal->children.front(), at("20240102T000000Z")));
  // A month that has the day keeps the rule going.
  auto leap = calendar(
      {event("l", {"DTSTART:20240101T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=2,4;BYMONTHDAY=29"})});
  // 2025 has no 29 February, so this match has to come from 29 April. A check that rejected the
  // rule because one of its months lacks the day in some years would lose it.
  EXPECT_TRUE(
      MatchesCalendarFilter(*leap, events(range("20250429T000000Z", "20250430T000000Z")), utc));
}

// A request's budget bounds the work of all the items it reads: past it, an item whose rules
// still need walking no longer matches (the caller says that the answer stopped short) and
// counts as not ended, text-matches fail, and WorkSpent names what ran out. Inner budgets are
// ignored; without one nothing is counted.
TEST(WorkBudget, BoundsTheWorkOfAllItemsTogether) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  // 2000 daily instances from 1 January 2020 end on 22 June 2025. Deciding about 2030 means
  // walking the whole rule, so one query costs a known 2000 instances.
  auto daily = calendar({event(
      "d", {"DTSTART:20200101T100000Z", "DTEND:20200101T110000Z", "RRULE:FREQ=DAILY;COUNT=2000"})});
  const CompFilter late = events(range("20300101T000000Z", "20300102T000000Z"));
  const CompFilter soon = events(range("20200105T000000Z", "20200106T000000Z"));
  // Without a budget the walk completes and the answer is a real no. The same false below can mean
  // "undecided", so the tests look at WorkSpent to tell the two apart.
  EXPECT_FALSE(MatchesCalendarFilter(*daily, late, utc));
  {
    // The budget holds for as long as this object lives, and the calls below find it without being
    // passed it; hence the inner block.
    const WorkBudget budget(WorkLimits{.instances = 3000});
    // The first walk takes 2000 of the 3000 and is decided in full, so nothing is reported as
    // spent.
    EXPECT_FALSE(MatchesCalendarFilter(*daily, late, utc));
    EXPECT_EQ(WorkSpent(), "");
    // A second walk would reach 4000 and is cut short at the limit. This differs from an item that
    // exceeds its own limit with no request budget in force, which does match.
    EXPECT_FALSE(MatchesCalendarFilter(*daily, late, utc)) << "spent: undecided, no match";
    EXPECT_EQ(WorkSpent(), "more than 3000 recurrence instances");
    // The range holds the instance of 5 January 2020 and matches once the budget is gone, as the
    // check after the block shows. A spent budget thus stays spent, even for a query that needs
    // only a few instances.
    EXPECT_FALSE(MatchesCalendarFilter(*daily, soon, utc));
    // The series ended in 2025, but without walking it that cannot be known, and the cautious
    // answer is that it has not ended. After the block the same call gives true.
    EXPECT_FALSE(HasEnded(*daily->children.front(), at("20300101T000000Z")));
    // Its larger limit must neither replace nor reset the count of the outer budget.
    const WorkBudget inner(WorkLimits{.instances = 1000000});
    EXPECT_NE(WorkSpent(), "") << "an inner budget is ignored";
  }
  // Leaving the block ends the budget, and with it the record of what ran out.
  EXPECT_EQ(WorkSpent(), "");
  EXPECT_TRUE(MatchesCalendarFilter(*daily, soon, utc));
  EXPECT_TRUE(HasEnded(*daily->children.front(), at("20300101T000000Z")));

  const TextMatch lunch{.text = "lunch"};
  {
    // Two comparisons fit into 30 bytes and a third does not. That agrees with charging 10 bytes
    // for the value and 5 for the searched text: 15, 30, then 45. A text match that fails for this
    // reason looks like an ordinary mismatch, so WorkSpent has to be asked.
    const WorkBudget budget(WorkLimits{.comparedBytes = 30});
    EXPECT_TRUE(MatchesText("Team lunch", lunch));
    EXPECT_TRUE(MatchesText("Team lunch", lunch));
    EXPECT_FALSE(MatchesText("Team lunch", lunch)) << "the third comparison passes 30 bytes";
    EXPECT_EQ(WorkSpent(), "more than 30 bytes of text compared");
  }
  {
    const WorkBudget budget(WorkLimits{.expandedBytes = 100});
    // The limit itself is still allowed: 100 of 100 bytes leaves nothing to report, and one byte
    // more trips it.
    EXPECT_TRUE(SpendExpandedBytes(100));
    EXPECT_EQ(WorkSpent(), "");
    EXPECT_FALSE(SpendExpandedBytes(1));
    EXPECT_EQ(WorkSpent(), "more than 100 bytes of expanded data");
  }
}

TEST(CalendarFilter, ItemsThatCannotBePlacedMatchAndRefuseExpansion) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  const CompFilter june = events(range("20240601T000000Z", "20240602T000000Z"));
  // One flaw in each: an unknown zone, a malformed duration, an unknown frequency and a malformed
  // RDATE. The start is in January and the range in June, so a match can only come from the item
  // being undecidable.
  for (const std::vector<std::string>& lines :
       std::vector<std::vector<std::string>>{{"DTSTART;TZID=Mars/Olympus_Mons:20240101T100000"},
                                             {"DTSTART:20240101T100000Z", "DURATION:one hour"},
                                             {"DTSTART:20240101T100000Z", "RRULE:FREQ=FORTNIGHTLY"},
                                             {"DTSTART:20240101T100000Z", "RDATE:soon"}}) {
    SCOPED_TRACE(lines.back());
    // The parser accepts these values, so calendar() reports no failure. They fail later, when the
    // item's times are worked out.
    auto cal = calendar({event("x", lines)});
    EXPECT_TRUE(MatchesCalendarFilter(*cal, june, utc));
    auto expanded = ExpandCalendar(*cal, range("20240601T000000Z", "20240602T000000Z"), utc);
    ASSERT_FALSE(expanded);
    ASSERT_TRUE(expanded.error().status());
    // Unreadable data gives 422, while an item too costly to walk gives 507. The two must stay
    // apart, since only the first says that the object itself is at fault.
    EXPECT_EQ(expanded.error().status()->status, 422);
    // The message has to name the UID, so that the offending item can be found among many in one
    // request.
    EXPECT_NE(expanded.error().text().find("UID x"), std::string::npos);
  }
}

// What a store keeps of each object must never lose a match: whenever a time-range on the
// object's items matches, in whatever zone floating times are read, the stored span overlaps
// it. Ranges of an hour, a day and a month slide over the fixture's weeks and beyond (the
// endless series, whose span is open, is left to the next test: walking it from 2020 for every
// range takes long).
TEST(ObjectSpan, HoldsEveryRangeTheObjectMatches) {
  const Instant from = at("20240515T000000Z");
  const Instant to = at("20240801T000000Z");
  // Fourteen hours ahead of UTC and eleven behind, next to UTC itself. The floating event at 22:00
  // on 11 June begins at 08:00 UTC that day in Kiritimati and at 09:00 UTC on the 12th in Pago
  // Pago. ObjectSpan is not told a zone, so one span has to cover both readings.
  for (const char* zoneName : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    const cctz::time_zone tz = zone(zoneName);
    for (const auto& [name, cal] : fixture()) {
      if (name == "endless") continue;
      SCOPED_TRACE(std::string(zoneName) + " " + name);
      const Span span = ObjectSpan(*cal);
      // An object may begin with its VTIMEZONE, as "berlin" does. The first other child gives the
      // component name that the filter below must ask for.
      const auto item = std::find_if(cal->children.begin(), cal->children.end(),
                                     [](const ComponentPtr& c) { return c->name != "VTIMEZONE"; });
      ASSERT_NE(item, cal->children.end());
      const std::string kind = (*item)->name;
      int matched = 0;
      for (auto length : {std::chrono::hours(1), std::chrono::hours(24), std::chrono::hours(720)}) {
        // Steps of 5 hours share no factor with 24, so within five days the ranges have begun at
        // each hour of the day. That brings the one-hour ranges up against the edges of an
        // instance from different sides.
        for (Instant start = from; start < to; start += std::chrono::hours(5)) {
          const TimeRange r{start, start + length};
          // Only one direction is required: a match must lie within the span. A span that is too
          // wide costs a needless look at the object, so ranges that do not match are skipped.
          if (!MatchesCalendarFilter(*cal, top({inRange(kind, r)}), tz)) continue;
          ++matched;
          // An unset end of the span is open and holds anything. Equality is accepted, as a range
          // that only touches the span still overlaps it in the sense needed here.
          EXPECT_TRUE(!span.first || *span.first <= *r.end) << FormatUtc(start);
          EXPECT_TRUE(!span.last || *span.last >= *r.start) << FormatUtc(start);
        }
      }
      // Without a match the checks above would not have run, and the test would pass without
      // having tested the object.
      EXPECT_GT(matched, 0);
    }
  }
}

// The span is open only where the items are: rules without end, tasks that match every range.
TEST(ObjectSpan, IsOpenOnlyWhereTheItemsAre) {
  struct Case {
    const char* name;
    bool openFirst;
    bool openLast;
  };
  // A task with only CREATED matches from that time onwards, so its span is open at the end, and
  // one without any dates is open at both ends. "series" and "daily" have a COUNT and must come
  // out closed.
  for (const Case& c :
       {Case{"berlin", false, false}, Case{"series", false, false}, Case{"daily", false, false},
        Case{"endless", false, true}, Case{"todo-created", false, true},
        Case{"todo-bare", true, true}, Case{"journal", false, false}}) {
    SCOPED_TRACE(c.name);
    // at() throws for a name that is not in the map, so a misspelt row fails and is not passed
    // over.
    const Span span = ObjectSpan(*fixture().at(c.name));
    EXPECT_EQ(!span.first, c.openFirst);
    EXPECT_EQ(!span.last, c.openLast);
  }
  // The moved instance of 8 July is the series' last; the fixture's earliest instance is its own.
  const Span series = ObjectSpan(*fixture().at("series"));
  // The instance of 8 July runs 09:00-10:00 in New York, which is 13:00-14:00 UTC. By the rule
  // alone the series would end on 1 July, so this fails if the overrides are left out.
  EXPECT_GE(*series.last, at("20240708T140000Z"));
  // Leaves 58 hours for the margin after the last instance.
  EXPECT_LT(*series.last, at("20240711T000000Z"));
  EXPECT_LE(*ObjectSpan(*fixture().at("endless")).first, at("20200101T120000Z"));
  // An RDATE before DTSTART starts the series; a rule too long to walk leaves the end open.
  const Span early = ObjectSpan(*calendar(
      {event("e", {"DTSTART:20240601T100000Z", "RRULE:FREQ=DAILY", "RDATE:20230101T100000Z"})}));
  EXPECT_LE(*early.first, at("20230101T100000Z"));
  // 200000 seconds are a little over two days, so the series does end, but its count is above what
  // is walked. An end taken from the last instance reached would be too early and would hide
  // matches, hence an open one.
  EXPECT_FALSE(ObjectSpan(*calendar({event("s", {"DTSTART:20240101T000000Z",
                                                 "RRULE:FREQ=SECONDLY;COUNT=200000"})}))
                   .last);
  const Span unreadable =
      ObjectSpan(*calendar({event("u", {"DTSTART:20240101T100000Z", "RRULE:FREQ=FORTNIGHTLY"})}));
  // An item with an unreadable rule matches any range when filtered, so its span has to be open on
  // both sides for the query to reach it.
  EXPECT_FALSE(unreadable.first);
  EXPECT_FALSE(unreadable.last);
}

// Checks the two shortcuts that spare reading an object: deciding from the list of component names
// kept for it, and taking a component and a range out of the filter to narrow the search.
TEST(FilterBounds, NamesDecideOnlyFiltersOfComponentNames) {
  struct Case {
    const char* name;
    CompFilter filter;
    // An empty optional means that names cannot settle the filter and the object has to be read.
    // It is a different answer from false, which settles it as no match.
    std::optional<bool> event;  // MatchesByNames for "VEVENT"
    std::optional<bool> mixed;  // for "VEVENT,VTODO"
  };
  const TimeRange june = range("20240601T000000Z", "20240701T000000Z");
  const CompFilter noTodo{.name = "VTODO", .isNotDefined = true};
  // Names compare without regard to case, as "vevent" shows. NoTasks turns false once VTODO is in
  // the list. A range or a property needs the content of the object. So does asking for VTIMEZONE,
  // because the list of names leaves time zones out. A filter whose top is not VCALENDAR is
  // decided at once: no calendar fits it.
  const Case cases[] = {
      {"Everything", top({}), true, true},
      {"Events", top({CompFilter{.name = "vevent"}}), true, true},
      {"Tasks", top({CompFilter{.name = "VTODO"}}), false, true},
      {"NoTasks", top({noTodo}), true, false},
      {"TimeRange", events(june), std::nullopt, std::nullopt},
      {"Property", top({withProps("VEVENT", {PropFilter{.name = "SUMMARY"}})}), std::nullopt,
       std::nullopt},
      {"TimeZones", top({CompFilter{.name = "VTIMEZONE"}}), std::nullopt, std::nullopt},
      {"NotACalendar", CompFilter{.name = "VCARD"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two functions must agree: NamesDecide is true exactly where MatchesByNames gives an
    // answer.
    EXPECT_EQ(NamesDecide(c.filter), c.event.has_value());
    EXPECT_EQ(MatchesByNames(c.filter, "VEVENT"), c.event);
    EXPECT_EQ(MatchesByNames(c.filter, "VEVENT,VTODO"), c.mixed);
  }
  EXPECT_EQ(BoundsOf(events(june)).component, "VEVENT");
  EXPECT_EQ(BoundsOf(events(june)).range->end, june.end);
  // The filter asking that VTODO be absent gives no component to search for and is passed over;
  // the one after it does, and its name comes back in upper case.
  EXPECT_EQ(BoundsOf(top({noTodo, CompFilter{.name = "vtodo"}})).component, "VTODO");
  EXPECT_EQ(BoundsOf(top({})).component, "");
  // The two events are listed once, and the VTIMEZONE is left out.
  EXPECT_EQ(ComponentNames(*calendar({{"BEGIN:VTIMEZONE", "TZID:X", "END:VTIMEZONE"},
                                      event("a", {}),
                                      event("a", {}, "VTODO"),
                                      event("b", {})})),
            "VEVENT,VTODO");
}

// One row of the collation table: a property value, the match applied to it and the expected
// answer, with negation already taken into account.
struct TextCase {
  const char* name;
  const char* value;
  TextMatch match;
  bool want;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextMatchTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextMatchTest, FoldsByCollation) {
  EXPECT_EQ(MatchesText(GetParam().value, GetParam().match), GetParam().want);
}

// The collation comes right after the text because the rows are about it. Note the order of the
// last two: the parameters are type and then negate, while TextMatch takes negate first.
TextMatch match(std::string t, std::string_view collation, MatchType type = MatchType::Contains,
                bool negate = false) {
  return TextMatch{std::move(t), std::string(collation), negate, type};
}

// The ASCII map folds only A to Z, so "é" and "É" stay different; the Unicode map folds them, and
// also the final "ς" together with "Σ". In BrokenUtf8KeptAsBytes the literal is split after \xff,
// because a following "b" would be read as another hex digit. An unknown collation gives false
// with and without negation: inverting the result would turn a search that cannot be carried out
// into a match for everything.
INSTANTIATE_TEST_SUITE_P(
    Collations, TextMatchTest,
    ::testing::Values(
        TextCase{"AsciiFoldsLetters", "The PLANNING meeting", match("planning", kAsciiCasemap),
                 true},
        TextCase{"AsciiLeavesOtherLetters", "Café", match("CAFÉ", kAsciiCasemap), false},
        TextCase{"AsciiIsTheDefault", "Café au lait", contains("CAFÉ AU"), false},
        TextCase{"OctetComparesBytes", "Planning", match("planning", kOctet), false},
        TextCase{"OctetSubstring", "xPlanningx", match("Planning", kOctet), true},
        TextCase{"UnicodeLatin", "Café", match("CAFÉ", kUnicodeCasemap), true},
        TextCase{"UnicodeGreekFinalSigma", "Οδυσσέας", match("ΟΔΥΣΣΈΑΣ", kUnicodeCasemap), true},
        TextCase{"UnicodeCyrillicEquals", "Юлия", match("ЮЛИЯ", kUnicodeCasemap, MatchType::Equals),
                 true},
        TextCase{"UnicodeLatinExtended", "Łódź", match("ŁÓDŹ", kUnicodeCasemap, MatchType::Equals),
                 true},
        TextCase{"UnicodeStartsWith", "Åström, Björn",
                 match("åSTRÖM", kUnicodeCasemap, MatchType::StartsWith), true},
        TextCase{"UnicodeEndsWith", "Åström, Björn",
                 match("BJÖRN", kUnicodeCasemap, MatchType::EndsWith), true},
        TextCase{"EqualsIsWhole", "Åström, Björn",
                 match("åström", kUnicodeCasemap, MatchType::Equals), false},
        TextCase{"StartsWithIsAtStart", "Åström, Björn",
                 match("björn", kUnicodeCasemap, MatchType::StartsWith), false},
        TextCase{"BrokenUtf8KeptAsBytes",
                 "a\xff"
                 "b",
                 match("A\xff", kUnicodeCasemap), true},
        TextCase{"EmptyTextIsInEverything", "x", match("", kAsciiCasemap), true},
        TextCase{"NegateInverts", "Standup",
                 match("lunch", kAsciiCasemap, MatchType::Contains, true), true},
        TextCase{"NegateOfAMatch", "Standup",
                 match("STAND", kAsciiCasemap, MatchType::Contains, true), false},
        TextCase{"UnknownCollationNeverMatches", "abc", match("abc", "i;basic"), false},
        TextCase{"UnknownCollationNegated", "abc", match("x", "i;basic", MatchType::Contains, true),
                 false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Collation names compare without regard to case, but otherwise in full: a language prefix in
// front of a known name makes it another, unsupported collation.
TEST(TextMatch, KnowsItsCollations) {
  for (std::string_view name : {"i;ascii-casemap", "i;octet", "i;unicode-casemap", "I;OCTET"}) {
    EXPECT_TRUE(IsSupportedCollation(name)) << name;
  }
  for (std::string_view name : {"", "i;basic", "en;unicode-casemap", "i;ascii-numeric"}) {
    EXPECT_FALSE(IsSupportedCollation(name)) << name;
  }
}

// What one expanded instance shows of its times.
struct Shown {
  // The texts are kept as written, so a test sees whether a time came out in UTC, floating or as a
  // date, which comparing instants would hide.
  std::string rid, start, end;
  // Equality over the three members lets whole lists be compared in one expectation.
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.rid << " " << s.start << " " << s.end << "}";
}

// Keeps the order of the children, so the lists below also fix the order in which ExpandCalendar
// writes: instances of the master first, in time order, then the overrides.
std::vector<Shown> shown(const Component& cal) {
  std::vector<Shown> out;
  for (const ComponentPtr& c : cal.children) {
    // Without DTEND the third text is "DURATION " followed by the component's duration. If it has
    // neither, only that word and its space remain, as in the all-day rows of the override tests.
    out.push_back(Shown{c->value("RECURRENCE-ID"), c->value("DTSTART"),
                        c->prop("DTEND") ? c->value("DTEND") : "DURATION " + c->value("DURATION")});
  }
  return out;
}

TEST(Expand, WritesOneInstancePerOverlapInUtc) {
  const ComponentPtr& series = fixture().at("series");
  // A calendar holding only a VTIMEZONE, to which the series is added, so that there is a time
  // zone for the expansion to drop.
  auto cal = parse(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTIMEZONE\r\n"
      "TZID:America/New_York\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n");
  cal->children.insert(cal->children.end(), series->children.begin(), series->children.end());
  auto got =
      ExpandCalendar(*cal, range("20240601T000000Z", "20240801T000000Z"), cctz::utc_time_zone());
  ASSERT_TRUE(got) << got.error().text();
  // 10 June is absent through its EXDATE. The moved instances keep their original slot in
  // RECURRENCE-ID: the last row belongs to 24 June 13:00 UTC though it now takes place on 8 July.
  // The master must not write the slots of 17 and 24 June a second time.
  EXPECT_EQ(shown(**got), (std::vector<Shown>{
                              {"20240603T130000Z", "20240603T130000Z", "20240603T140000Z"},
                              {"20240701T130000Z", "20240701T130000Z", "20240701T140000Z"},
                              {"20240617T130000Z", "20240619T130000Z", "20240619T140000Z"},
                              {"20240624T130000Z", "20240708T130000Z", "20240708T140000Z"},
                          }));
  auto text = WriteCalendar(**got);
  ASSERT_TRUE(text) << text.error().text();
  // The instances stand for themselves. A rule left in one would make a reader repeat it, and a
  // TZID would refer to a zone that is no longer in the calendar.
  for (const char* gone : {"RRULE", "EXDATE", "TZID", "VTIMEZONE"}) {
    EXPECT_EQ(text->find(gone), std::string::npos) << gone << " in\n" << *text;
  }
  EXPECT_NE(text->find("PRODID:-//test//EN"), std::string::npos);

  // A window holding only the moved override: the original slots of both overrides are empty.
  got =
      ExpandCalendar(*series, range("20240615T000000Z", "20240630T000000Z"), cctz::utc_time_zone());
  ASSERT_TRUE(got) << got.error().text();
  // The slot of 24 June lies within the window, but its instance now takes place on 8 July and is
  // left out. What counts is where an instance happens.
  EXPECT_EQ(shown(**got),
            (std::vector<Shown>{{"20240617T130000Z", "20240619T130000Z", "20240619T140000Z"}}));
}

TEST(Expand, KeepsDatesAndFloatingTimesAndGivesPeriodsTheirLength) {
  auto cal = calendar(
      {event("days", {"DTSTART;VALUE=DATE:20240301", "DTEND;VALUE=DATE:20240303",
                      "RRULE:FREQ=WEEKLY;COUNT=3"}),
       event("float",
             {"DTSTART:20240301T090000", "DURATION:PT1H",
              "RDATE;VALUE=PERIOD:20240302T100000/PT3H,20240303T100000/20240303T100500"})});
  auto got =
      ExpandCalendar(*cal, range("20240301T000000Z", "20240311T000000Z"), cctz::utc_time_zone());
  ASSERT_TRUE(got) << got.error().text();
  // The weekly dates fall on 1, 8 and 15 March, and the range ends before the third. A period in
  // RDATE brings its own length: 10:00 with PT3H ends at 13:00, and the explicit end gives five
  // minutes. These two therefore have a DTEND, while the instance from DTSTART keeps the DURATION
  // of its master.
  EXPECT_EQ(shown(**got), (std::vector<Shown>{
                              {"20240301", "20240301", "20240303"},
                              {"20240308", "20240308", "20240310"},
                              {"20240301T090000", "20240301T090000", "DURATION PT1H"},
                              {"20240302T100000", "20240302T100000", "20240302T130000"},
                              {"20240303T100000", "20240303T100000", "20240303T100500"},
                          }));
  // The default type of RECURRENCE-ID is a date with a time, so a plain date is only valid with
  // VALUE=DATE.
  EXPECT_EQ((*got)->children[0]->prop("RECURRENCE-ID")->param("VALUE"), "DATE");
  EXPECT_TRUE(WriteCalendar(**got));
}

TEST(Expand, LimitRecurrenceSetKeepsMasterAndOverridesOfTheRange) {
  const ComponentPtr& series = fixture().at("series");
  // Lists what is left after limiting. The overrides appear under their local RECURRENCE-ID, as
  // here the components are kept as they were and not rewritten in UTC.
  auto kept = [&](TimeRange r) {
    std::vector<std::string> out;
    const ComponentPtr limited = LimitRecurrenceSet(*series, r, cctz::utc_time_zone());
    for (const ComponentPtr& c : limited->children) {
      out.push_back(c->prop("RECURRENCE-ID") ? c->value("RECURRENCE-ID") : "master");
    }
    return out;
  };
  // 17 June moved into the range; 24 June's slot is in it though the instance moved out.
  EXPECT_EQ(kept(range("20240615T000000Z", "20240630T000000Z")),
            (std::vector<std::string>{"master", "20240617T090000", "20240624T090000"}));
  // 24 June is kept because it now takes place on 8 July; 17 June has neither its slot nor its new
  // time in the range. The master stays although its last unmoved instance was on 1 July, since
  // the overrides depend on it.
  EXPECT_EQ(kept(range("20240702T000000Z", "20240731T000000Z")),
            (std::vector<std::string>{"master", "20240624T090000"}));
}

// RFC 5545 3.8.4.4: an override with RANGE=THISANDFUTURE moves its instance and every later one
// (by the start its rules give it) by its DTSTART less its RECURRENCE-ID, with its own length
// where that differs; an override of one later instance still stands for it. The tables are
// worked out by hand.
ComponentPtr movedSeries() {
  return calendar({
      event("standup", {"DTSTART:20240610T090000Z", "DTEND:20240610T100000Z",
                        "RRULE:FREQ=DAILY;COUNT=6", "SUMMARY:Standup"}),
      // From the 12th on: a week and two hours later, lasting 90 minutes.
      event("standup", {"RECURRENCE-ID;RANGE=THISANDFUTURE:20240612T090000Z",
                        "DTSTART:20240619T110000Z", "DTEND:20240619T123000Z"}),
      event("standup", {"RECURRENCE-ID:20240614T090000Z", "DTSTART:20240614T150000Z",
                        "DTEND:20240614T160000Z"}),
  });
}

TEST(RangeOverride, MovesLaterInstancesInQueriesExpansionFreeBusyAndTheSpan) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  const ComponentPtr cal = movedSeries();
  auto got = ExpandCalendar(*cal, range("20240601T000000Z", "20240701T000000Z"), utc);
  ASSERT_TRUE(got) << got.error().text();
  // The shift is 19 June 11:00 less 12 June 09:00, that is 7 days and 2 hours. So the 13th goes to
  // 20 June 11:00 and the 15th to 22 June 11:00, both with the override's 90 minutes. The 10th and
  // 11th come before it and stay. The 14th has its own override and is not shifted.
  EXPECT_EQ(shown(**got), (std::vector<Shown>{
                              {"20240610T090000Z", "20240610T090000Z", "20240610T100000Z"},
                              {"20240611T090000Z", "20240611T090000Z", "20240611T100000Z"},
                              {"20240613T090000Z", "20240620T110000Z", "20240620T123000Z"},
                              {"20240615T090000Z", "20240622T110000Z", "20240622T123000Z"},
                              {"20240612T090000Z", "20240619T110000Z", "20240619T123000Z"},
                              {"20240614T090000Z", "20240614T150000Z", "20240614T160000Z"},
                          }));

  struct Case {
    const char* start;
    const char* end;
    bool matches;
  };
  // The second range begins at 12:00 on 20 June, when an instance with the master's one hour would
  // already be over, so it tests the new length. The third covers the time to which the 14th would
  // have been shifted. The last two meet at 12:30 on 22 June, the end of the last instance.
  for (const Case& c :
       {Case{"20240613T090000Z", "20240613T100000Z", false},  // slot left empty
        Case{"20240620T120000Z", "20240620T130000Z", true},   // its longer end
        Case{"20240621T110000Z", "20240621T130000Z", false},  // the 14th stays
        Case{"20240622T121500Z", "20240622T123000Z", true}, Case{"20240622T123000Z", "", false}}) {
    SCOPED_TRACE(std::string(c.start) + "/" + c.end);
    EXPECT_EQ(MatchesCalendarFilter(*cal, events(range(c.start, c.end)), utc), c.matches);
  }

  auto busy = BusyPeriods({cal}, range("20240610T000000Z", "20240701T000000Z"), utc);
  ASSERT_TRUE(busy) << busy.error().text();
  std::vector<std::string> periods;
  for (const BusyPeriod& p : *busy) periods.push_back(FormatUtc(p.start) + "/" + FormatUtc(p.end));
  // Unlike the expansion, the periods come in time order whether they stem from the master or from
  // an override.
  EXPECT_EQ(periods,
            (std::vector<std::string>{
                "20240610T090000Z/20240610T100000Z", "20240611T090000Z/20240611T100000Z",
                "20240614T150000Z/20240614T160000Z", "20240619T110000Z/20240619T123000Z",
                "20240620T110000Z/20240620T123000Z", "20240622T110000Z/20240622T123000Z"}));

  // The index keeps the last moved instance, more than its margin after the unmoved series.
  const Span span = ObjectSpan(*cal);
  // By its rule the series would be over on 15 June at 10:00, a week before the last moved
  // instance.
  ASSERT_TRUE(span.first && span.last);
  EXPECT_GE(*span.last, at("20240622T123000Z"));

  // A range after the override's own time still wants it, as the instances it moved are there.
  const ComponentPtr limited =
      LimitRecurrenceSet(*cal, range("20240620T000000Z", "20240623T000000Z"), utc);
  std::vector<std::string> kept;
  for (const ComponentPtr& c : limited->children) {
    kept.push_back(c->prop("RECURRENCE-ID") ? c->value("RECURRENCE-ID") : "master");
  }
  // The override of 14 June is dropped, as both its slot and its new time lie before the range.
  EXPECT_EQ(kept, (std::vector<std::string>{"master", "20240612T090000Z"}));
}

TEST(RangeOverride, MovesOnTheClockOfItsStart) {
  struct Case {
    const char* name;
    ComponentPtr cal;
    const char* start;
    const char* end;
    std::vector<Shown> want;
  };
  // In the first case 30 March 09:00 is 08:00 UTC and moves by one day on the local clock to 31
  // March 09:00, now summer time and 07:00 UTC; adding 24 hours would give 10:00 local. In
  // "Earlier" the shift is minus 2 days 21 hours: 7 June 09:00 becomes 4 June 12:00, inside the
  // range, while the 8th lands on 5 June 12:00, outside. In the last case 3 June follows the first
  // override by two hours, and 5 June follows the second, unshifted but 150 minutes long.
  const Case cases[] = {
      // Saturday to Sunday across the change to summer time: 09:00 local stays 09:00.
      {"AcrossDaylightSaving",
       calendar(
           {event("w", {"DTSTART;TZID=Europe/Berlin:20240316T090000",
                        "DTEND;TZID=Europe/Berlin:20240316T100000", "RRULE:FREQ=WEEKLY;COUNT=4"}),
            event("w", {"RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20240323T090000",
                        "DTSTART;TZID=Europe/Berlin:20240324T090000",
                        "DTEND;TZID=Europe/Berlin:20240324T100000"})}),
       "20240301T000000Z",
       "20240501T000000Z",
       {{"20240316T080000Z", "20240316T080000Z", "20240316T090000Z"},
        {"20240330T080000Z", "20240331T070000Z", "20240331T080000Z"},
        {"20240406T070000Z", "20240407T070000Z", "20240407T080000Z"},
        {"20240323T080000Z", "20240324T080000Z", "20240324T090000Z"}}},
      // All-day instances a day later.
      {"Dates",
       calendar({event("d", {"DTSTART;VALUE=DATE:20240301", "RRULE:FREQ=WEEKLY;COUNT=3"}),
                 event("d", {"RECURRENCE-ID;RANGE=THISANDFUTURE;VALUE=DATE:20240308",
                             "DTSTART;VALUE=DATE:20240309"})}),
       "20240301T000000Z",
       "20240401T000000Z",
       {{"20240301", "20240301", "DURATION "},
        {"20240315", "20240316", "DURATION "},
        {"20240308", "20240309", "DURATION "}}},
      // Almost three days earlier: the 7th comes into a range that ends before its own time.
      {"Earlier",
       calendar(
           {event("e", {"DTSTART:20240601T090000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY;COUNT=10"}),
            event("e", {"RECURRENCE-ID;RANGE=THISANDFUTURE:20240606T090000Z",
                        "DTSTART:20240603T120000Z", "DURATION:PT1H"})}),
       "20240601T000000Z",
       "20240605T000000Z",
       {{"20240601T090000Z", "20240601T090000Z", "DURATION PT1H"},
        {"20240602T090000Z", "20240602T090000Z", "DURATION PT1H"},
        {"20240603T090000Z", "20240603T090000Z", "DURATION PT1H"},
        {"20240604T090000Z", "20240604T090000Z", "DURATION PT1H"},
        {"20240607T090000Z", "20240604T120000Z", "DURATION PT1H"},
        {"20240606T090000Z", "20240603T120000Z", "DURATION PT1H"}}},
      // From a later such override on, that one moves them (here: only longer).
      {"ALaterOneTakesOver",
       calendar({event("l", {"DTSTART:20240601T090000Z", "DTEND:20240601T100000Z",
                             "RRULE:FREQ=DAILY;COUNT=5"}),
                 event("l", {"RECURRENCE-ID;RANGE=THISANDFUTURE:20240602T090000Z",
                             "DTSTART:20240602T110000Z", "DTEND:20240602T120000Z"}),
                 event("l", {"RECURRENCE-ID;RANGE=THISANDFUTURE:20240604T090000Z",
                             "DTSTART:20240604T090000Z", "DTEND:20240604T113000Z"})}),
       "20240601T000000Z",
       "20240610T000000Z",
       {{"20240601T090000Z", "20240601T090000Z", "20240601T100000Z"},
        {"20240603T090000Z", "20240603T110000Z", "20240603T120000Z"},
        {"20240605T090000Z", "20240605T090000Z", "20240605T113000Z"},
        {"20240602T090000Z", "20240602T110000Z", "20240602T120000Z"},
        {"20240604T090000Z", "20240604T090000Z", "20240604T113000Z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExpandCalendar(*c.cal, range(c.start, c.end), cctz::utc_time_zone());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(shown(**got), c.want);
  }
}

// Moving instances far back walks the rules further, within the same bounds as ever.
TEST(RangeOverride, TheWorkBoundsStillHold) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  // The override moves its instances 300 years back. One that lands in March 2024 would have its
  // slot around 2324, roughly 109,600 daily steps away, so the walk hits its limit before it can
  // settle the range.
  auto cal = calendar({event("far", {"DTSTART:20240101T090000Z", "RRULE:FREQ=DAILY"}),
                       event("far", {"RECURRENCE-ID;RANGE=THISANDFUTURE:20240102T090000Z",
                                     "DTSTART:17240102T090000Z"})});
  const TimeRange march = range("20240301T000000Z", "20240302T000000Z");
  auto expanded = ExpandCalendar(*cal, march, utc);
  ASSERT_FALSE(expanded);
  ASSERT_TRUE(expanded.error().status());
  EXPECT_EQ(expanded.error().status()->status, 507);
  // Under a request's budget the same item no longer matches, and WorkSpent is what shows that the
  // answer is incomplete.
  const WorkBudget budget(WorkLimits{.instances = 1000});
  EXPECT_FALSE(MatchesCalendarFilter(*cal, events(march), utc));
  EXPECT_NE(WorkSpent(), "");
}

TEST(FreeBusy, MergesBusyTimeByTypeWithinTheRange) {
  // In range, "daily" adds only the rest of 10 June's instance, 09:15-09:30, as the 11th is
  // excluded. "a" and "b" overlap and "c" starts just when "b" ends, so the three become
  // 10:00-12:30. The cancelled event, the transparent one and the one without length add no busy
  // time.
  auto events = calendar({
      event("daily", {"DTSTART:20240609T090000Z", "DTEND:20240609T093000Z",
                      "RRULE:FREQ=DAILY;COUNT=5", "EXDATE:20240611T090000Z"}),
      event("a", {"DTSTART:20240610T100000Z", "DTEND:20240610T110000Z"}),
      event("b", {"DTSTART:20240610T103000Z", "DTEND:20240610T120000Z", "STATUS:CONFIRMED"}),
      event("c", {"DTSTART:20240610T120000Z", "DURATION:PT30M"}),
      event("maybe", {"DTSTART:20240610T130000Z", "DTEND:20240610T140000Z", "STATUS:TENTATIVE"}),
      event("off", {"DTSTART:20240610T150000Z", "DTEND:20240610T160000Z", "STATUS:CANCELLED"}),
      event("free", {"DTSTART:20240610T160000Z", "DTEND:20240610T170000Z", "TRANSP:TRANSPARENT"}),
      event("moment", {"DTSTART:20240610T170000Z"}),
  });
  // Published busy time is taken in next to events, with its own types. The FREE period is left
  // out, and the one crossing midnight is cut off at the end of the range.
  auto published = calendar({{"BEGIN:VFREEBUSY", "DTSTAMP:20240101T000000Z",
                              "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20240610T180000Z/PT1H",
                              "FREEBUSY;FBTYPE=FREE:20240610T190000Z/PT1H",
                              "FREEBUSY:20240611T230000Z/20240612T010000Z", "END:VFREEBUSY"}});
  const TimeRange r = range("20240610T091500Z", "20240612T000000Z");
  auto got = BusyPeriods({events, published}, r, cctz::utc_time_zone());
  ASSERT_TRUE(got) << got.error().text();
  // The time stamp is passed in, so the answer can be compared as a whole text.
  auto answer = WriteCalendar(*FreeBusyCalendar(*got, r, at("20240615T080000Z")));
  ASSERT_TRUE(answer) << answer.error().text();
  // Periods are merged only within one type, and each type gets a line of its own. DTSTART and
  // DTEND repeat the requested range, not the first and last busy time.
  EXPECT_EQ(*answer, testing::Crlf(
                         {"BEGIN:VCALENDAR", "PRODID:-//velmorin//Free Busy//EN", "VERSION:2.0",
                          "BEGIN:VFREEBUSY", "DTEND:20240612T000000Z", "DTSTAMP:20240615T080000Z",
                          "DTSTART:20240610T091500Z",
                          "FREEBUSY;FBTYPE=BUSY:20240610T091500Z/20240610T093000Z,20240610T100000Z/"
                          "20240610T123000Z,20240611T230000Z/20240612T000000Z",
                          "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20240610T180000Z/20240610T190000Z",
                          "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20240610T130000Z/20240610T140000Z",
                          "END:VFREEBUSY", "END:VCALENDAR"}));
}

// An event with more instances than are walked costs the answer nothing but its own unknown
// instances: it is busy in those found, and the other events count as ever.
TEST(FreeBusy, ACostlyEventIsBusyInItsKnownInstances) {
  auto cal = calendar({
      event("costly",
            {"DTSTART:20240101T000000Z", "DTEND:20240101T000001Z", "RRULE:FREQ=SECONDLY"}),
      event("lunch", {"DTSTART:20240301T120000Z", "DTEND:20240301T130000Z"}),
  });
  // Near its start the costly event has ten instances of one second that touch one another and
  // merge into a single period. In March they are beyond what is walked, so only the lunch
  // remains. The request succeeds in both cases, where expanding such a rule gives an error.
  for (const auto& [name, r, want] :
       {std::tuple{"WithinReach", range("20240101T000000Z", "20240101T000010Z"),
                   std::vector<std::pair<std::string, std::string>>{
                       {"20240101T000000Z", "20240101T000010Z"}}},
        std::tuple{"PastReach", range("20240301T000000Z", "20240302T000000Z"),
                   std::vector<std::pair<std::string, std::string>>{
                       {"20240301T120000Z", "20240301T130000Z"}}}}) {
    SCOPED_TRACE(name);
    auto got = BusyPeriods({cal}, r, cctz::utc_time_zone());
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::pair<std::string, std::string>> periods;
    for (const BusyPeriod& p : *got) periods.emplace_back(FormatUtc(p.start), FormatUtc(p.end));
    EXPECT_EQ(periods, want);
  }
}

TEST(FreeBusy, AnOverrideCountsByItsOwnStatus) {
  // The override keeps the time of its slot and differs only in STATUS, so the 11th can be missing
  // for no other reason. Applying the master's status to it would give three periods.
  auto cal = calendar({
      event("s",
            {"DTSTART:20240610T090000Z", "DTEND:20240610T100000Z", "RRULE:FREQ=DAILY;COUNT=3"}),
      event("s", {"RECURRENCE-ID:20240611T090000Z", "DTSTART:20240611T090000Z",
                  "DTEND:20240611T100000Z", "STATUS:CANCELLED"}),
  });
  auto got =
      BusyPeriods({cal}, range("20240610T000000Z", "20240613T000000Z"), cctz::utc_time_zone());
  ASSERT_TRUE(got) << got.error().text();
  // Asserted and not merely expected, because the next two lines index into the result.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].start, at("20240610T090000Z"));
  EXPECT_EQ((*got)[1].start, at("20240612T090000Z"));
}

// The counterpart of calendar() for one vCard: the given lines go between header and END, and a
// failed parse is recorded and returned as null.
ComponentPtr card(std::initializer_list<std::string_view> lines) {
  std::string body = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
  for (std::string_view l : lines) body += std::string(l) + "\r\n";
  auto c = ParseVCard(body + "END:VCARD\r\n");
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

// Shared by the card rows. "anna" has three EMAIL properties, of types work and home and one in a
// group without a type, which is what separates conditions on a single property from conditions on
// the whole card.
const std::map<std::string, ComponentPtr>& cards() {
  static const std::map<std::string, ComponentPtr> all = {
      {"anna", card({"FN:Anna Müller", "N:Müller;Anna;;;", "EMAIL;TYPE=work:anna@example.org",
                     "EMAIL;TYPE=home:anna.m@mail.example", "TEL;TYPE=cell:+49 170 1234567",
                     "item1.EMAIL:anna@groups.example", "item1.X-ABLABEL:Club"})},
      {"bjorn",
       card({"FN:Björn Åström", "EMAIL:bjorn@example.com", "TEL;TYPE=work,voice:+46 8 123 45"})},
      {"yulia", card({"FN:Юлия Смирнова", "NICKNAME:Юля", "TEL:+7 495 000 00 00"})},
      {"sofia", card({"FN:Σοφία Παπαδοπούλου", "EMAIL;TYPE=WORK:SOFIA@EXAMPLE.GR"})},
  };
  return all;
}

// Uses the Unicode case map, as the names in the cards hold letters beyond ASCII that the ASCII
// map leaves unfolded.
TextMatch cardText(std::string t, MatchType type = MatchType::Contains, bool negate = false) {
  return TextMatch{std::move(t), std::string(kUnicodeCasemap), negate, type};
}

// Equality applies to one value of the parameter at a time: in TYPE=work,voice both "work" and
// "VOICE" are found.
ParamFilter typeIs(std::string value) {
  return ParamFilter{.name = "TYPE", .textMatch = cardText(std::move(value), MatchType::Equals)};
}

struct CardCase {
  const char* name;
  CardFilter filter;
  Names want;
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class CardFilterTest : public ::testing::TestWithParam<CardCase> {};

// Runs one filter over the whole map of cards and, as for calendars, compares the full set of
// names.
TEST_P(CardFilterTest, MatchesTheFixtureCards) {
  Names got;
  for (const auto& [name, c] : cards()) {
    ASSERT_NE(c, nullptr) << name;
    if (MatchesCardFilter(*c, GetParam().filter)) got.insert(name);
  }
  EXPECT_EQ(got, GetParam().want);
}

// A filter with a single property condition. The test between properties stays at its default,
// which makes no difference with one; AnyOfFilter shows that with two the default is any of them.
CardFilter one(CardPropFilter f) { return CardFilter{.props = {std::move(f)}}; }

// The conditions of one property filter are tried on a single property at a time. In
// AllOfNeedsOneProperty Anna has an address at example.org and one of type home, but they are two
// properties, so nothing matches. EMAIL also finds "item1.EMAIL", while a name written with its
// group finds only that group. A negated parameter match needs the parameter to exist and no value
// to match, so Björn's work,voice and Yulia's TEL without TYPE both fail. An empty filter matches
// all cards.
INSTANTIATE_TEST_SUITE_P(
    Cards, CardFilterTest,
    ::testing::Values(
        CardCase{"Everything", CardFilter{}, {"anna", "bjorn", "yulia", "sofia"}},
        CardCase{
            "UnicodeContains", one({.name = "FN", .textMatches = {cardText("MÜLLER")}}), {"anna"}},
        CardCase{"AsciiCasemapLeavesUmlauts",
                 one({.name = "FN", .textMatches = {match("MÜLLER", kAsciiCasemap)}}),
                 {}},
        CardCase{"CyrillicEquals",
                 one({.name = "fn", .textMatches = {cardText("юлия смирнова", MatchType::Equals)}}),
                 {"yulia"}},
        CardCase{"GreekStartsWith",
                 one({.name = "FN", .textMatches = {cardText("ΣΟΦΊΑ", MatchType::StartsWith)}}),
                 {"sofia"}},
        CardCase{"EndsWith",
                 one({.name = "FN", .textMatches = {cardText("ÅSTRÖM", MatchType::EndsWith)}}),
                 {"bjorn"}},
        CardCase{"AnyEmail",
                 one({.name = "EMAIL", .textMatches = {cardText("@example.")}}),
                 {"anna", "bjorn", "sofia"}},
        CardCase{"GroupedProperty",
                 one({.name = "EMAIL",
                      .textMatches = {cardText("@groups.example", MatchType::EndsWith)}}),
                 {"anna"}},
        CardCase{"GroupNamed",
                 one({.name = "item1.X-ABLABEL", .textMatches = {cardText("club")}}),
                 {"anna"}},
        CardCase{"NotDefined", one({.name = "EMAIL", .isNotDefined = true}), {"yulia"}},
        // Some EMAIL of Anna's does not contain it.
        CardCase{"NegatedPerProperty",
                 one({.name = "EMAIL",
                      .textMatches = {cardText("example.org", MatchType::Contains, true)}}),
                 {"anna", "bjorn", "sofia"}},
        CardCase{
            "ParamEquals", one({.name = "EMAIL", .params = {typeIs("work")}}), {"anna", "sofia"}},
        CardCase{"ParamOneOfSeveralValues",
                 one({.name = "TEL", .params = {typeIs("VOICE")}}),
                 {"bjorn"}},
        // Björn's TEL has TYPE=work among its values; Yulia's has no TYPE at all.
        CardCase{
            "ParamNegated",
            one({.name = "TEL",
                 .params = {ParamFilter{.name = "TYPE",
                                        .textMatch = cardText("work", MatchType::Equals, true)}}}),
            {"anna"}},
        CardCase{
            "ParamNotDefined",
            one({.name = "EMAIL", .params = {ParamFilter{.name = "TYPE", .isNotDefined = true}}}),
            {"anna", "bjorn"}},
        CardCase{"AllOfOnOneProperty",
                 one({.name = "EMAIL",
                      .test = FilterTest::AllOf,
                      .textMatches = {cardText("anna")},
                      .params = {typeIs("home")}}),
                 {"anna"}},
        CardCase{"AllOfNeedsOneProperty",
                 one({.name = "EMAIL",
                      .test = FilterTest::AllOf,
                      .textMatches = {cardText("example.org")},
                      .params = {typeIs("home")}}),
                 {}},
        CardCase{
            "AnyOfOnOneProperty",
            one({.name = "EMAIL", .textMatches = {cardText("bjorn")}, .params = {typeIs("home")}}),
            {"anna", "bjorn"}},
        CardCase{
            "AllOfFilter",
            CardFilter{.test = FilterTest::AllOf,
                       .props = {{.name = "EMAIL", .isNotDefined = true}, {.name = "NICKNAME"}}},
            {"yulia"}},
        CardCase{"AnyOfFilter",
                 CardFilter{.props = {{.name = "NICKNAME"},
                                      {.name = "EMAIL", .textMatches = {cardText("sofia")}}}},
                 {"yulia", "sofia"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace ical
