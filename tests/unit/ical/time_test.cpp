/*
 * Tests how calendar times are read and how an item is judged to be over. Single values go through
 * PropertyTime and ParseDuration; whole calendar texts go through ParseCalendar, and the component
 * found there goes to HasEnded or SeriesEndOf. Most checks are rows of parameterised tables, built
 * with the utc and prop helpers, and the current time is always passed in or fixed, so no verdict
 * depends on the wall clock. One rule runs through the HasEnded tests: an item whose end cannot be
 * worked out, or would cost too much to work out, counts as not ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ical/ical.hpp"
#include "ical/time.hpp"
#include "ical_test_util.hpp"

namespace ical {
namespace {

using namespace std::chrono;
using testing::EventCalendar;

// Builds the expected instants from plain UTC numbers without touching the code under test, so a
// table row does not check a conversion against itself. Omitted time parts are zero: utc(2024, 3,
// 15) is midnight UTC at the start of that day.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// Makes the property directly, without the calendar parser, so malformed values and odd TZID texts
// reach PropertyTime exactly as written in the row. The name is DTSTART in every row; only the
// value and the parameters vary.
Property prop(std::string value, std::initializer_list<std::pair<std::string, std::string>> ps) {
  Property p{"DTSTART", {}, std::move(value)};
  for (const auto& [k, v] : ps) p.setParam(k, v);
  return p;
}

struct TimeCase {
  // Becomes the suffix of the generated test name, so it has to be unique within its table and
  // consist of letters, digits and underscores, as googletest requires.
  const char* name;
  Property prop;
  // An empty optional means that PropertyTime must refuse the property rather than fall back to
  // some guess.
  std::optional<Instant> want;
};

class PropertyTimeTest : public ::testing::TestWithParam<TimeCase> {};

// One comparison of optionals covers both outcomes: two empty ones are equal, an empty and a
// filled one are not, and two filled ones compare by instant.
TEST_P(PropertyTimeTest, ConvertsByTheTable) {
  EXPECT_EQ(PropertyTime(GetParam().prop), GetParam().want);
}

// The rows fix the order of precedence. VALUE=DATE gives midnight UTC and disregards TZID; a
// trailing Z beats TZID; otherwise the zone decides, and a value with neither is read as UTC.
// 10:15 in Berlin is 09:15 UTC in March but 08:15 in July. In the skipped hour 02:30 takes the
// earlier offset +1 and gives 01:30 UTC; in the repeated hour it takes +2 and gives 00:30. Second
// 60 rolls over into the next minute, here into the new year. A TZID written as a path is refused
// even when it ends in a real zone name.
INSTANTIATE_TEST_SUITE_P(
    Table, PropertyTimeTest,
    ::testing::Values(
        TimeCase{"Date", prop("20240315", {{"VALUE", "DATE"}}), utc(2024, 3, 15)},
        TimeCase{"DateLowerCaseType", prop("20240315", {{"VALUE", "date"}}), utc(2024, 3, 15)},
        TimeCase{"DateIgnoresTzid", prop("20240315", {{"VALUE", "DATE"}, {"TZID", "Asia/Tokyo"}}),
                 utc(2024, 3, 15)},
        TimeCase{"Utc", prop("20240315T101500Z", {}), utc(2024, 3, 15, 10, 15)},
        TimeCase{"UtcWinsOverTzid", prop("20240315T101500Z", {{"TZID", "Europe/Berlin"}}),
                 utc(2024, 3, 15, 10, 15)},
        TimeCase{"ExplicitDateTime", prop("20240315T101500Z", {{"VALUE", "DATE-TIME"}}),
                 utc(2024, 3, 15, 10, 15)},
        TimeCase{"LeapSecond", prop("20161231T235960Z", {}), utc(2017, 1, 1)},
        TimeCase{"ZoneWinter", prop("20240315T101500", {{"TZID", "Europe/Berlin"}}),
                 utc(2024, 3, 15, 9, 15)},
        TimeCase{"ZoneSummer", prop("20240715T101500", {{"TZID", "Europe/Berlin"}}),
                 utc(2024, 7, 15, 8, 15)},
        TimeCase{"ZoneWest", prop("20240715T101500", {{"TZID", "America/New_York"}}),
                 utc(2024, 7, 15, 14, 15)},
        // RFC 5545 3.3.5: a skipped local time uses the offset from before the gap, a repeated
        // one means its first occurrence.
        TimeCase{"SkippedLocalTime", prop("20240331T023000", {{"TZID", "Europe/Berlin"}}),
                 utc(2024, 3, 31, 1, 30)},
        TimeCase{"RepeatedLocalTime", prop("20241027T023000", {{"TZID", "Europe/Berlin"}}),
                 utc(2024, 10, 27, 0, 30)},
        TimeCase{"Floating", prop("20240315T101500", {}), utc(2024, 3, 15, 10, 15)},
        TimeCase{"UnknownZone", prop("20240315T101500", {{"TZID", "Mars/Olympus_Mons"}}),
                 std::nullopt},
        TimeCase{"WindowsZoneName", prop("20240315T101500", {{"TZID", "W. Europe Standard Time"}}),
                 std::nullopt},
        TimeCase{"AbsoluteTzid",
                 prop("20240315T101500", {{"TZID", "/mozilla.org/20050126_1/Europe/Berlin"}}),
                 std::nullopt},
        TimeCase{"AbsolutePath", prop("20240315T101500", {{"TZID", "/etc/localtime"}}),
                 std::nullopt},
        TimeCase{"DotDot", prop("20240315T101500", {{"TZID", "Europe/../Europe/Berlin"}}),
                 std::nullopt},
        TimeCase{"ColonPrefix", prop("20240315T101500", {{"TZID", ":Europe/Berlin"}}),
                 std::nullopt},
        TimeCase{"ServerLocalTime", prop("20240315T101500", {{"TZID", "localtime"}}), std::nullopt},
        TimeCase{"EmptyTzid", prop("20240315T101500", {{"TZID", ""}}), std::nullopt},
        TimeCase{"DateWithoutValueDate", prop("20240315", {}), std::nullopt},
        TimeCase{"DateTimeWithValueDate", prop("20240315T101500Z", {{"VALUE", "DATE"}}),
                 std::nullopt},
        TimeCase{"OtherValueType", prop("20240315T101500Z", {{"VALUE", "PERIOD"}}), std::nullopt},
        TimeCase{"MonthThirteen", prop("20241315T101500Z", {}), std::nullopt},
        TimeCase{"FebruaryThirtieth", prop("20240230", {{"VALUE", "DATE"}}), std::nullopt},
        TimeCase{"Hour25", prop("20240315T251500Z", {}), std::nullopt},
        TimeCase{"Short", prop("20240315T1015Z", {}), std::nullopt},
        TimeCase{"Iso8601Punctuation", prop("2024-03-15T10:15:00Z", {}), std::nullopt},
        TimeCase{"LowerCaseT", prop("20240315t101500Z", {}), std::nullopt},
        TimeCase{"Empty", prop("", {}), std::nullopt}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct DurationCase {
  const char* name;
  const char* text;
  // Days and seconds stay apart because a day is not always 24 hours on a local clock. Weeks fold
  // into days, so P1W2D is {9, 0}; hours, minutes and seconds fold into seconds, so P15DT5H0M20S
  // is {15, 18020}. A leading minus carries over to the stored number: -PT15M is {0, -900}.
  std::optional<Duration> want;
};

class ParseDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(ParseDurationTest, ReadsRfc5545Durations) {
  auto got = ParseDuration(GetParam().text);
  // Has to be fatal: if only one side held a value, the lines below would dereference an empty
  // optional.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  // Both sides are empty here, so the refusal was expected and there is nothing left to compare.
  if (!got) return;
  EXPECT_EQ(got->days, GetParam().want->days);
  EXPECT_EQ(got->seconds, GetParam().want->seconds);
}

// RFC 5545 3.3.6.
INSTANTIATE_TEST_SUITE_P(
    Rfc5545, ParseDurationTest,
    ::testing::Values(
        DurationCase{"Week", "P1W", Duration{7, 0}},
        DurationCase{"DaysAndTime", "P15DT5H0M20S", Duration{15, 5 * 3600 + 20}},
        DurationCase{"HoursMinutes", "PT1H30M", Duration{0, 5400}},
        DurationCase{"Negative", "-PT15M", Duration{0, -900}},
        DurationCase{"NegativeDays", "-P2D", Duration{-2, 0}},
        DurationCase{"Plus", "+P1D", Duration{1, 0}}, DurationCase{"Zero", "PT0S", Duration{0, 0}},
        DurationCase{"LowerCase", "p1dt1h", Duration{1, 3600}},
        DurationCase{"WeeksWithDays", "P1W2D", Duration{9, 0}},
        DurationCase{"Empty", "", std::nullopt}, DurationCase{"OnlyP", "P", std::nullopt},
        DurationCase{"OnlyPT", "PT", std::nullopt}, DurationCase{"TrailingT", "P1DT", std::nullopt},
        DurationCase{"HoursWithoutT", "P1H", std::nullopt},
        DurationCase{"DaysInTime", "PT1D", std::nullopt},
        DurationCase{"Months", "P1M", std::nullopt},
        DurationCase{"WrongOrder", "PT1M1H", std::nullopt},
        DurationCase{"RepeatedUnit", "PT1H1H", std::nullopt},
        DurationCase{"NoNumber", "PTH", std::nullopt},
        DurationCase{"NumberWithoutUnit", "PT15", std::nullopt},
        DurationCase{"TooManyDigits", "P1234567890D", std::nullopt},
        DurationCase{"Garbage", "1 hour", std::nullopt}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct EndedCase {
  const char* name;
  // Content lines of the component without line endings; the test adds the CRLF and the BEGIN and
  // END lines around them.
  std::vector<std::string> lines;
  Instant now;
  // False covers two situations: the item is still running or yet to come, or its end cannot be
  // determined, as with an unknown zone or an unreadable DTSTART.
  bool ended;
  // Comes last with a default so that event rows can leave it out; only the task rows name VTODO.
  const char* kind = "VEVENT";
};

class HasEndedTest : public ::testing::TestWithParam<EndedCase> {};

// Goes through the real parser instead of building components by hand, so parameters and
// comma-separated lists arrive in the form HasEnded meets after parsing. The component is the only
// one in the calendar, hence child 0.
TEST_P(HasEndedTest, JudgesTheRealEnd) {
  const EndedCase& c = GetParam();
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:" + std::string(c.kind) + "\r\n";
  for (const auto& l : c.lines) text += l + "\r\n";
  text += "END:" + std::string(c.kind) + "\r\nEND:VCALENDAR\r\n";
  auto cal = ParseCalendar(text);
  // Stops the test before the calendar is dereferenced, and prints the parser's own message for
  // the failing row.
  ASSERT_TRUE(cal) << cal.error().text();
  EXPECT_EQ(HasEnded(*(*cal)->children.at(0), c.now), c.ended);
}

// Noon UTC on 1 June 2024, the reference time for rows and tests that need no special moment.
// Dates in those rows are chosen around it, so changing it can flip their expected results.
const Instant kNow = utc(2024, 6, 1, 12);

// The end must lie strictly before now: an end at 12:00:00 is not over at noon, one at 11:59:59
// is. Without DTEND or DURATION a timed event ends at its start, while a DATE start lasts until
// the next midnight UTC. For the Berlin pair, 30 March 12:00 is 11:00 UTC; P1D leads to 12:00
// summer time, 10:00 UTC, which is past at 10:30, whereas PT24H leads to 11:00 UTC, which is not.
// A task with DUE is not reported as ended even when that date has passed.
INSTANTIATE_TEST_SUITE_P(
    Single, HasEndedTest,
    ::testing::Values(
        EndedCase{"EndIsNow", {"DTSTART:20240601T100000Z", "DTEND:20240601T120000Z"}, kNow, false},
        EndedCase{
            "EndedASecondAgo", {"DTSTART:20240601T100000Z", "DTEND:20240601T115959Z"}, kNow, true},
        EndedCase{
            "StillRunning", {"DTSTART:20240601T100000Z", "DTEND:20240601T130000Z"}, kNow, false},
        EndedCase{"DurationOver", {"DTSTART:20240601T100000Z", "DURATION:PT1H"}, kNow, true},
        EndedCase{"DurationRunning", {"DTSTART:20240601T100000Z", "DURATION:PT3H"}, kNow, false},
        // P1D is a day on the local clock: 23 hours across the start of summer time.
        EndedCase{"NominalDayAcrossDst",
                  {"DTSTART;TZID=Europe/Berlin:20240330T120000", "DURATION:P1D"},
                  utc(2024, 3, 31, 10, 30),
                  true},
        EndedCase{"ExactHoursAcrossDst",
                  {"DTSTART;TZID=Europe/Berlin:20240330T120000", "DURATION:PT24H"},
                  utc(2024, 3, 31, 10, 30),
                  false},
        EndedCase{"AllDayRunsToMidnight", {"DTSTART;VALUE=DATE:20240601"}, kNow, false},
        EndedCase{"AllDayOver", {"DTSTART;VALUE=DATE:20240531"}, kNow, true},
        EndedCase{
            "AllDayEndsAtMidnightUtc", {"DTSTART;VALUE=DATE:20240531"}, utc(2024, 6, 1), false},
        EndedCase{"StartOnly", {"DTSTART:20240601T115959Z"}, kNow, true},
        EndedCase{"StartOnlyNow", {"DTSTART:20240601T120000Z"}, kNow, false},
        EndedCase{"NoTimes", {"SUMMARY:x"}, kNow, false},
        EndedCase{"UnknownZoneInDtend",
                  {"DTSTART:20200101T100000Z", "DTEND;TZID=Nowhere/Land:20200101T110000"},
                  kNow,
                  false},
        EndedCase{"UnreadableDtstart", {"DTSTART:yesterday"}, kNow, false},
        EndedCase{"UnreadableDuration", {"DTSTART:20200101T100000Z", "DURATION:1h"}, kNow, false},
        EndedCase{"TaskWithPastDue",
                  {"DTSTART:20200101T100000Z", "DUE:20200102T100000Z"},
                  kNow,
                  false,
                  "VTODO"},
        EndedCase{
            "TaskWithoutDue", {"DTSTART:20200101T100000Z", "DURATION:PT1H"}, kNow, true, "VTODO"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The latest end among the remaining occurrences decides. WEEKLY with COUNT=3 from 1 January gives
// 1, 8 and 15 January; excluding the 15th moves the end to 8 January 11:00, so the series is over
// on the 10th, while excluding the 8th changes nothing. If every occurrence is excluded, the item
// is over even before its start date. An RDATE period brings its own length: 08:00 with PT2H is
// past at noon, 08:00 to 13:00 is not. 200000 secondly occurrences pass the cap and give false
// although all lie in the year 2000; 90000 are still examined.
INSTANTIATE_TEST_SUITE_P(
    Recurring, HasEndedTest,
    ::testing::Values(
        EndedCase{
            "CountLastRunning",
            {"DTSTART:20240101T100000Z", "DTEND:20240101T110000Z", "RRULE:FREQ=WEEKLY;COUNT=3"},
            utc(2024, 1, 15, 10, 30),
            false},
        EndedCase{
            "CountAllOver",
            {"DTSTART:20240101T100000Z", "DTEND:20240101T110000Z", "RRULE:FREQ=WEEKLY;COUNT=3"},
            utc(2024, 1, 15, 11, 0, 1),
            true},
        // The first occurrence has ended long ago; later ones have not.
        EndedCase{
            "FirstOverLaterNot",
            {"DTSTART:20240101T100000Z", "DTEND:20240101T110000Z", "RRULE:FREQ=MONTHLY;COUNT=12"},
            kNow,
            false},
        // UNTIL in UTC against a zoned start: the last occurrence is 5 January 10:00 Berlin.
        EndedCase{
            "UtcUntilWithZonedStartRunning",
            {"DTSTART;TZID=Europe/Berlin:20240101T100000",
             "DTEND;TZID=Europe/Berlin:20240101T110000", "RRULE:FREQ=DAILY;UNTIL=20240105T090000Z"},
            utc(2024, 1, 5, 9, 30),
            false},
        EndedCase{
            "UtcUntilWithZonedStartOver",
            {"DTSTART;TZID=Europe/Berlin:20240101T100000",
             "DTEND;TZID=Europe/Berlin:20240101T110000", "RRULE:FREQ=DAILY;UNTIL=20240105T090000Z"},
            utc(2024, 1, 5, 10, 0, 1),
            true},
        EndedCase{"DateUntilIsInclusive",
                  {"DTSTART;VALUE=DATE:20240101", "RRULE:FREQ=DAILY;UNTIL=20240103"},
                  utc(2024, 1, 3, 23, 59, 59),
                  false},
        EndedCase{"DateUntilOver",
                  {"DTSTART;VALUE=DATE:20240101", "RRULE:FREQ=DAILY;UNTIL=20240103"},
                  utc(2024, 1, 4, 0, 0, 1),
                  true},
        EndedCase{"ExdateRemovesTheLast",
                  {"DTSTART:20240101T100000Z", "DTEND:20240101T110000Z",
                   "RRULE:FREQ=WEEKLY;COUNT=3", "EXDATE:20240115T100000Z"},
                  utc(2024, 1, 10),
                  true},
        EndedCase{"WithoutThatExdate",
                  {"DTSTART:20240101T100000Z", "DTEND:20240101T110000Z",
                   "RRULE:FREQ=WEEKLY;COUNT=3", "EXDATE:20240108T100000Z"},
                  utc(2024, 1, 10),
                  false},
        EndedCase{"ZonedExdateList",
                  {"DTSTART;TZID=Europe/Berlin:20240101T100000", "DURATION:PT1H",
                   "RRULE:FREQ=DAILY;COUNT=3",
                   "EXDATE;TZID=Europe/Berlin:20240102T100000,20240103T100000"},
                  utc(2024, 1, 2),
                  true},
        EndedCase{"EveryOccurrenceExcluded",
                  {"DTSTART:20240101T100000Z", "RRULE:FREQ=DAILY;COUNT=2",
                   "EXDATE:20240101T100000Z,20240102T100000Z"},
                  utc(2023, 12, 1),
                  true},
        EndedCase{"UnboundedRule",
                  {"DTSTART:20000101T100000Z", "DTEND:20000101T110000Z", "RRULE:FREQ=YEARLY"},
                  kNow,
                  false},
        EndedCase{"UnboundedRuleBesideABoundedOne",
                  {"DTSTART:20000101T100000Z", "RRULE:FREQ=DAILY;COUNT=2", "RRULE:FREQ=YEARLY"},
                  kNow,
                  false},
        EndedCase{"UnreadableRule",
                  {"DTSTART:20000101T100000Z", "RRULE:FREQ=SOMETIMES;COUNT=2"},
                  kNow,
                  false},
        EndedCase{"RuleWithoutStart",
                  {"DTEND:20000101T100000Z", "RRULE:FREQ=DAILY;COUNT=2"},
                  kNow,
                  false},
        EndedCase{"TooManyOccurrencesToExamine",
                  {"DTSTART:20000101T000000Z", "RRULE:FREQ=SECONDLY;COUNT=200000"},
                  kNow,
                  false},
        EndedCase{"ManyOccurrencesBelowTheCap",
                  {"DTSTART:20000101T000000Z", "RRULE:FREQ=SECONDLY;COUNT=90000"},
                  kNow,
                  true},
        EndedCase{"RdateInTheFuture",
                  {"DTSTART:20240101T100000Z", "DURATION:PT1H", "RDATE:20240701T100000Z"},
                  kNow,
                  false},
        EndedCase{"RdatesAllPast",
                  {"DTSTART:20240101T100000Z", "DURATION:PT1H",
                   "RDATE:20240201T100000Z,20240301T100000Z"},
                  kNow,
                  true},
        EndedCase{
            "RdateDate", {"DTSTART;VALUE=DATE:20240101", "RDATE;VALUE=DATE:20240601"}, kNow, false},
        EndedCase{"RdatePeriodWithEnd",
                  {"DTSTART:20240101T100000Z", "DURATION:PT1H",
                   "RDATE;VALUE=PERIOD:20240601T080000Z/20240601T130000Z"},
                  kNow,
                  false},
        EndedCase{"RdatePeriodWithDuration",
                  {"DTSTART:20240101T100000Z", "DURATION:PT1H",
                   "RDATE;VALUE=PERIOD:20240601T080000Z/PT2H"},
                  kNow,
                  true},
        EndedCase{"UnreadableRdate", {"DTSTART:20240101T100000Z", "RDATE:soon"}, kNow, false},
        EndedCase{"RecurringTaskWithDue",
                  {"DTSTART:20200101T100000Z", "DUE:20200101T110000Z", "RRULE:FREQ=DAILY;COUNT=2"},
                  kNow,
                  false,
                  "VTODO"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A sibling with RANGE=THISANDFUTURE moves the rest of a series: the master ends with its last
// moved instance, not where its own rule ends; a plain override moves only itself.
TEST(SeriesEndOf, CountsTheInstancesThatASiblingMovedLater) {
  // By its own rule the series runs on 1, 2 and 3 May and ends on 3 May at 11:00 UTC.
  const std::string master =
      "BEGIN:VEVENT\r\nUID:s\r\nDTSTART:20240501T100000Z\r\nDTEND:20240501T110000Z\r\n"
      "RRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n";
  // Moves the 2 May instance to 2 July, 61 days later. The range text is placed directly after the
  // property name, so it must be empty or bring its own leading semicolon.
  const auto override = [](const std::string& range) {
    return "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID" + range +
           ":20240502T100000Z\r\nDTSTART:20240702T100000Z\r\nDTEND:20240702T110000Z\r\n"
           "END:VEVENT\r\n";
  };
  struct Case {
    std::string siblings;
    std::optional<Instant> end;
  };
  // With THISANDFUTURE the shift of 61 days also applies to the 3 May instance, which lands on 3
  // July and ends there at 11:00. The plain override leaves the result at 3 May, although the
  // moved instance itself ends on 2 July.
  for (const Case& c : {Case{"", utc(2024, 5, 3, 11)}, Case{override(""), utc(2024, 5, 3, 11)},
                        Case{override(";RANGE=THISANDFUTURE"), utc(2024, 7, 3, 11)}}) {
    SCOPED_TRACE(c.siblings);
    auto cal = ParseCalendar("BEGIN:VCALENDAR\r\n" + master + c.siblings + "END:VCALENDAR\r\n");
    ASSERT_TRUE(cal);
    // The whole calendar is passed along with the component because the siblings that can shift
    // the series are found there. The master is written first, so it is child 0.
    EXPECT_EQ(SeriesEndOf(**cal, *(*cal)->children.at(0)), c.end);
  }
}

// The budget of kMaxInstances occurrences holds for the item, not for each rule: otherwise every
// further RRULE line of one stored object would cost another full expansion on each feed request.
TEST(HasEnded, RulesOfOneItemShareTheExpansionBudget) {
  // Just over half the budget: one such rule fits and two do not. With a budget of 10 each rule
  // would have 6 occurrences, together 12.
  const std::string rule = "RRULE:FREQ=MINUTELY;COUNT=" + std::to_string(kMaxInstances / 2 + 1);
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20200101T000000Z\r\n";
  text += "DURATION:PT1S\r\n";
  auto one = ParseCalendar(text + rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  auto two = ParseCalendar(text + rule + "\r\n" + rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(HasEnded(*(*one)->children.at(0), kNow));
  // The second rule repeats the first, so it adds no new instants and the true end is as long past
  // as before. Only the spent budget can make the answer false, which also shows that duplicates
  // are charged.
  EXPECT_FALSE(HasEnded(*(*two)->children.at(0), kNow));
}

// A rule that never matches costs libical about a second to rule out; an item with many of them
// is not expanded at all.
TEST(HasEnded, ItemWithMoreThanFourRulesIsNotExpanded) {
  // The text is left open after four rules, so the two calendars differ in nothing but a fifth,
  // identical rule. Each rule ends on 2 January 2020; the false for five therefore comes from the
  // number of rules, not from their dates.
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20200101T000000Z\r\n";
  for (int i = 0; i < 4; ++i) text += "RRULE:FREQ=DAILY;COUNT=2\r\n";
  auto four = ParseCalendar(text + "END:VEVENT\r\nEND:VCALENDAR\r\n");
  auto five = ParseCalendar(text + "RRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(four && five);
  EXPECT_TRUE(HasEnded(*(*four)->children.at(0), kNow));
  EXPECT_FALSE(HasEnded(*(*five)->children.at(0), kNow));
}

// libical steps a second, minute or hour at a time until the BY parts match, which can take
// years of steps (or never end, for BYSECOND=60): such rules are not expanded, so the item stays.
TEST(HasEnded, SubDailyRulesWithByPartsAreNotExpanded) {
  // A 30 February never comes, so those rules have no match to find. The December rule does have
  // matches, but from 1 January 2020 it takes 335 days of 1440 minutes, 482400 steps, to reach the
  // first one. Its five occurrences would be long past at kNow, so false shows that it was not
  // expanded.
  for (const char* rule :
       {"FREQ=SECONDLY;COUNT=5;BYMONTH=2;BYMONTHDAY=30", "FREQ=SECONDLY;COUNT=5;BYSECOND=60",
        "FREQ=MINUTELY;COUNT=5;BYMONTH=12", "FREQ=HOURLY;COUNT=5;BYMONTH=2;BYMONTHDAY=30"}) {
    SCOPED_TRACE(rule);
    auto cal =
        ParseCalendar("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20200101T000000Z\r\nRRULE:" +
                      std::string(rule) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(cal);
    // A steady clock is used because an adjustment of the system time during the test must not
    // distort the measured span.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(HasEnded(*(*cal)->children.at(0), kNow));
    // The result alone is not enough: code that stepped through the rule and gave up late could
    // also answer false. The time limit catches that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
}

// Here the input is a fixture with several components, and the positions used below depend on
// their order: the master is child 1 and the moved instance child 2. Both references point into
// the parsed calendar, so it has to stay alive while they are used.
TEST(HasEnded, SeriesFromTheSampleEndsAfterItsLastOccurrence) {
  auto cal = ParseCalendar(testing::ReadFixture("ical/recurring_overrides.ics"));
  ASSERT_TRUE(cal) << cal.error().text();
  const Component& master = *(*cal)->children.at(1);
  const Component& moved = *(*cal)->children.at(2);
  // Ten Mondays from 8 January 2024, 09:00-09:30 Berlin: the last is 11 March, 08:30 UTC.
  EXPECT_FALSE(HasEnded(master, utc(2024, 3, 11, 8, 30)));
  // One second later is the first moment that counts as over, since an end equal to now does not.
  EXPECT_TRUE(HasEnded(master, utc(2024, 3, 11, 8, 30, 1)));
  // The moved instance is judged by its own end, 5 February 10:30 UTC, and not by the series it
  // belongs to: it is over while the master still has Mondays to come.
  EXPECT_TRUE(HasEnded(moved, utc(2024, 2, 5, 10, 30, 1)));
  EXPECT_FALSE(HasEnded(moved, utc(2024, 2, 5, 10, 30)));
}

}  // namespace
}  // namespace ical
