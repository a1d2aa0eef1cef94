/*
 * Checks what a user who is not the owner gets from FilterCalendar: each component whole, redacted
 * or left out, and null when nothing is left to show. The helpers build calendar text, parse it
 * into a tree and filter it as "bob" reading a calendar of "alice". Results are then compared with
 * the input tree by pointer, which tells a component passed through untouched from a rebuilt copy.
 * The last test ties ReaderClass and ClassShown to the filter, so that both ways of deciding
 * visibility must agree.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ical/ical.hpp"
#include "ical/privacy.hpp"
#include "ical_test_util.hpp"

namespace ical {
namespace {

using testing::Crlf;

// Turns test text into a tree. A parse error is recorded without ending the test, and null is
// returned. The error text is only evaluated when the expectation fails, so error() is not called
// on a good result.
ComponentPtr parse(const std::string& text) {
  auto cal = ParseCalendar(text);
  EXPECT_TRUE(cal) << cal.error().text();
  return cal ? *cal : nullptr;
}

// Builds one component with a fixed summary and location, the details a redacted copy must not
// show. The extra text goes in just before END, so it must be empty or consist of complete lines
// that end in CR LF; it may also hold nested components.
std::string item(std::string_view kind, std::string_view extra) {
  return "BEGIN:" + std::string(kind) +
         "\r\nUID:u\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Secret "
         "plans\r\nLOCATION:Home\r\n" +
         std::string(extra) + "END:" + std::string(kind) + "\r\n";
}

// Wraps finished component texts in a VCALENDAR, in the order given, so a child's index in the
// parsed tree is its position in the list.
std::string calendar(std::initializer_list<std::string> children) {
  std::string s = "BEGIN:VCALENDAR\r\nPRODID:-//test//EN\r\nVERSION:2.0\r\n";
  for (const auto& c : children) s += c;
  return s + "END:VCALENDAR\r\n";
}

// Filters as a user who neither matches the owner's name nor has a writing mode, so the class
// rules apply. With the default arguments an item without CLASS is redacted, not left out.
ComponentPtr filterAsReader(const ComponentPtr& cal, std::string_view defaultClass = "CONFIDENTIAL",
                            std::string_view redaction = "Busy") {
  return FilterCalendar("bob", "alice", "read", cal, defaultClass, redaction);
}

// Whole means the same object as in the input, Redacted a new object with the details removed,
// LeftOut no object at all.
enum class Outcome { Whole, Redacted, LeftOut };

// One row of the class table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits or underscores.
struct ClassCase {
  const char* name;
  const char* classLine;  // "" for no CLASS property
  const char* defaultClass;
  Outcome want;
};

class ClassDecisionTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassDecisionTest, DecidesByClassForEventsAndTasks) {
  for (const char* kind : {"VEVENT", "VTODO"}) {
    SCOPED_TRACE(kind);
    const ClassCase& c = GetParam();
    // The rows leave off the final line end, which is added here. A row may hold an inner CR LF to
    // give two CLASS lines.
    std::string extra = *c.classLine ? std::string(c.classLine) + "\r\n" : "";
    ComponentPtr cal = parse(calendar({item(kind, extra)}));
    ComponentPtr got = filterAsReader(cal, c.defaultClass);
    switch (c.want) {
      case Outcome::Whole:
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->children.size(), 1u);
        // Pointer equality: a copy with equal contents would fail here.
        EXPECT_EQ(got->children[0], cal->children[0]);
        break;
      case Outcome::Redacted:
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->children.size(), 1u);
        EXPECT_NE(got->children[0], cal->children[0]);
        EXPECT_EQ(got->children[0]->name, kind);
        EXPECT_EQ(got->children[0]->value("SUMMARY"), "Busy");
        EXPECT_EQ(got->children[0]->prop("LOCATION"), nullptr);
        break;
      case Outcome::LeftOut:
        // The item is the calendar's only child, so leaving it out makes the whole result null,
        // not an empty calendar.
        EXPECT_EQ(got, nullptr);
        break;
    }
  }
}

// In each row with a CLASS line the default class would lead to another outcome, so a filter that
// fell back to the default would fail. PublicThenPrivate has the default PRIVATE and still expects
// Whole, which holds only if the first CLASS line decides. An empty or unknown value counts as
// private, not as a missing CLASS.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassDecisionTest,
    ::testing::Values(
        ClassCase{"Public", "CLASS:PUBLIC", "CONFIDENTIAL", Outcome::Whole},
        ClassCase{"PublicLowerCase", "CLASS:public", "PRIVATE", Outcome::Whole},
        ClassCase{"Confidential", "CLASS:CONFIDENTIAL", "PUBLIC", Outcome::Redacted},
        ClassCase{"Private", "CLASS:PRIVATE", "PUBLIC", Outcome::LeftOut},
        ClassCase{"PrivateLowerCase", "CLASS:private", "PUBLIC", Outcome::LeftOut},
        ClassCase{"ExtensionName", "CLASS:X-SECRET", "PUBLIC", Outcome::LeftOut},
        ClassCase{"OtherWord", "CLASS:INTERNAL", "PUBLIC", Outcome::LeftOut},
        ClassCase{"EmptyValue", "CLASS:", "PUBLIC", Outcome::LeftOut},
        ClassCase{"PublicThenPrivate", "CLASS:PUBLIC\r\nCLASS:PRIVATE", "PRIVATE", Outcome::Whole},
        ClassCase{"NoClassDefaultPublic", "", "PUBLIC", Outcome::Whole},
        ClassCase{"NoClassDefaultConfidential", "", "CONFIDENTIAL", Outcome::Redacted},
        ClassCase{"NoClassDefaultPrivate", "", "PRIVATE", Outcome::LeftOut}),
    [](const auto& tp) { return std::string(tp.param.name); });

// One combination of user, owner and access mode; unfiltered says whether the input object itself
// must come back.
struct AccessCase {
  const char* name;
  const char* user;
  const char* owner;
  const char* mode;
  bool unfiltered;
};

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, OwnerAndWritersSeeTheVeryObject) {
  // One private and one public event make the two results easy to tell apart: unfiltered access
  // returns both, filtered access only the second.
  ComponentPtr cal =
      parse(calendar({item("VEVENT", "CLASS:PRIVATE\r\n"), item("VEVENT", "CLASS:PUBLIC\r\n")}));
  const AccessCase& c = GetParam();
  ComponentPtr got = FilterCalendar(c.user, c.owner, c.mode, cal, "CONFIDENTIAL", "Busy");
  ASSERT_NE(got, nullptr);
  if (c.unfiltered) {
    EXPECT_EQ(got, cal);
  } else {
    EXPECT_NE(got, cal);
    ASSERT_EQ(got->children.size(), 1u);
    // The private event at index 0 is gone, so the public one moves from index 1 to index 0, still
    // as the same object.
    EXPECT_EQ(got->children[0], cal->children[1]);
  }
}

// Full access comes from an exact name match or from the modes "owner" and "read-write". Both
// comparisons are case-sensitive, and a mode outside those two, such as "write", is treated like
// "read".
INSTANTIATE_TEST_SUITE_P(
    Table, AccessTest,
    ::testing::Values(AccessCase{"OwnerByNameWithModeRead", "alice", "alice", "read", true},
                      AccessCase{"ModeOwner", "bob", "alice", "owner", true},
                      AccessCase{"ReadWrite", "bob", "alice", "read-write", true},
                      AccessCase{"ReadWriteOtherCase", "bob", "alice", "Read-Write", false},
                      AccessCase{"Read", "bob", "alice", "read", false},
                      AccessCase{"OtherStoredMode", "bob", "alice", "write", false},
                      AccessCase{"NameComparisonIsExact", "Alice", "alice", "read", false},
                      AccessCase{"NoPrincipal", "", "alice", "read", false},
                      // An empty name is nobody, even where the owner's name came back empty.
                      AccessCase{"NoPrincipalEmptyOwner", "", "", "read", false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(FilterCalendar, RedactedCopyKeepsTimesAndRecurrenceOnly) {
  ComponentPtr cal = parse(calendar(
      {item("VEVENT",
            "CLASS:CONFIDENTIAL\r\nDTEND;TZID=Europe/Berlin:20240102T120000\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=4\r\nRDATE:20240301T100000Z\r\nEXDATE:20240109T100000Z\r\n"
            "EXDATE:20240116T100000Z\r\nTRANSP:OPAQUE\r\nSEQUENCE:3\r\nDESCRIPTION:agenda\r\n"
            "ORGANIZER:mailto:alice@x.org\r\nATTENDEE:mailto:bob@x.org\r\n"
            "X-CUSTOM:1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\n"
            "DESCRIPTION:r\r\nEND:VALARM\r\n"),
       item("VEVENT", "CLASS:CONFIDENTIAL\r\nRECURRENCE-ID:20240116T100000Z\r\n")}));
  ComponentPtr got = filterAsReader(cal);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->children.size(), 2u);
  const Component& master = *got->children[0];
  // Comparing the complete set of names catches a property that is wrongly kept as well as one
  // that is lost. SEQUENCE, LOCATION, DESCRIPTION, ORGANIZER, ATTENDEE and X-CUSTOM are in the
  // input and must be missing here.
  std::set<std::string> names;
  for (const auto& [name, list] : master.props) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"CLASS", "DTEND", "DTSTAMP", "DTSTART", "EXDATE", "RDATE",
                                          "RRULE", "SUMMARY", "TRANSP", "UID"}));
  // The alarm is dropped too, since its own DESCRIPTION could give details away.
  EXPECT_TRUE(master.children.empty());
  EXPECT_EQ(master.value("SUMMARY"), "Busy");
  EXPECT_TRUE(master.prop("SUMMARY")->params.empty());
  // Repeated properties share one map entry, so both EXDATE lines must survive in its list.
  EXPECT_EQ(master.props.at("EXDATE").size(), 2u);
  // The parameter has to stay with the time: without TZID, 12:00 would no longer be tied to
  // Berlin.
  EXPECT_EQ(master.prop("DTEND")->param("TZID"), "Europe/Berlin");
  // An override keeps its RECURRENCE-ID, which names the occurrence it replaces.
  EXPECT_EQ(got->children[1]->value("RECURRENCE-ID"), "20240116T100000Z");
  // The redacted object is still a valid calendar object.
  auto text = WriteCalendar(*got);
  ASSERT_TRUE(text) << text.error().text();
  // Searching the written text covers the whole object, wherever a detail might have stayed.
  EXPECT_EQ(text->find("agenda"), std::string::npos);
  EXPECT_EQ(text->find("Secret"), std::string::npos);
}

TEST(FilterCalendar, RedactedTaskKeepsItsProgress) {
  ComponentPtr cal = parse(
      calendar({item("VTODO",
                     "DUE:20240105T100000Z\r\nCOMPLETED:20240104T100000Z\r\nSTATUS:COMPLETED\r\n"
                     "PRIORITY:1\r\nPERCENT-COMPLETE:100\r\nCATEGORIES:x\r\n")}));
  // The task has no CLASS, so the helper's default of CONFIDENTIAL is what causes the redaction.
  ComponentPtr got = filterAsReader(cal);
  ASSERT_NE(got, nullptr);
  const Component& task = *got->children.at(0);
  for (const char* name : {"DUE", "COMPLETED", "STATUS", "PRIORITY", "PERCENT-COMPLETE"}) {
    EXPECT_EQ(task.value(name), cal->children[0]->value(name)) << name;
  }
  EXPECT_EQ(task.prop("CATEGORIES"), nullptr);
  // No CLASS on the input, so none on the copy.
  EXPECT_EQ(task.prop("CLASS"), nullptr);
}

TEST(FilterCalendar, EscapesTheRedactionText) {
  ComponentPtr cal = parse(calendar({item("VEVENT", "CLASS:CONFIDENTIAL\r\n")}));
  // The redaction text is given as plain text, while value() returns the stored, escaped form:
  // comma, semicolon and backslash each gain a leading backslash. The default PUBLIC has no
  // effect, as the event has its own CLASS.
  ComponentPtr got = filterAsReader(cal, "PUBLIC", "Busy, really; yes\\no");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->children[0]->value("SUMMARY"), "Busy\\, really\\; yes\\\\no");
}

TEST(FilterCalendar, SummaryIsSetEvenWithoutOne) {
  // Written out by hand because item() always adds a SUMMARY.
  ComponentPtr cal =
      parse(Crlf({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:u", "DTSTAMP:20240101T000000Z",
                  "CLASS:CONFIDENTIAL", "END:VEVENT", "END:VCALENDAR"}));
  ComponentPtr got = filterAsReader(cal);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->children[0]->value("SUMMARY"), "Busy");
}

// Journals, free/busy and unknown components are judged by their class like events; only
// time zones pass whole, and order is kept.
TEST(FilterCalendar, EveryComponentButTimeZonesIsJudgedByClass) {
  std::string tz = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n";
  std::string privateJournal =
      "BEGIN:VJOURNAL\r\nUID:j\r\nCLASS:PRIVATE\r\nSUMMARY:secret\r\nEND:VJOURNAL\r\n";
  std::string confidentialJournal =
      "BEGIN:VJOURNAL\r\nUID:k\r\nCLASS:CONFIDENTIAL\r\nSUMMARY:hidden\r\n"
      "DESCRIPTION:hidden\r\nEND:VJOURNAL\r\n";
  std::string freeBusy = "BEGIN:VFREEBUSY\r\nUID:f\r\nEND:VFREEBUSY\r\n";
  // Six children go in. The private event and the private journal drop out, so input indexes 0, 3,
  // 4 and 5 become 0, 1, 2 and 3.
  ComponentPtr cal = parse(calendar({tz, item("VEVENT", "CLASS:PRIVATE\r\n"), privateJournal,
                                     confidentialJournal, freeBusy,
                                     item("VEVENT",
                                          "CLASS:PUBLIC\r\nBEGIN:VALARM\r\n"
                                          "ACTION:DISPLAY\r\nEND:VALARM\r\n")}));
  ComponentPtr got = filterAsReader(cal);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, "VCALENDAR");
  // Wrapping both property maps in childless components of the same name lets Diff compare the
  // calendar's own properties without the children, which differ on purpose.
  EXPECT_EQ(testing::Diff(Component{"X", got->props, {}}, Component{"X", cal->props, {}}), "");
  // The free/busy component has no CLASS and the default class is CONFIDENTIAL.
  ASSERT_EQ(got->children.size(), 4u);
  EXPECT_EQ(got->children[0], cal->children[0]);
  EXPECT_EQ(got->children[1]->name, "VJOURNAL");
  EXPECT_EQ(got->children[1]->value("UID"), "k");
  EXPECT_EQ(got->children[1]->value("SUMMARY"), "Busy");
  EXPECT_EQ(got->children[1]->prop("DESCRIPTION"), nullptr);
  EXPECT_EQ(got->children[2]->name, "VFREEBUSY");
  EXPECT_EQ(got->children[3], cal->children[5]);
  // A public event is passed on as it is, so its alarm stays, unlike in a redacted copy.
  EXPECT_EQ(got->children[3]->children.size(), 1u);
}

// A time zone left alone would still tell that a hidden item exists.
TEST(FilterCalendar, TimeZoneAloneIsHiddenLikeNothing) {
  std::string tz = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n";
  // All three calls must give the same null, whether or not a private item was there, so the
  // result does not reveal which case it was.
  EXPECT_EQ(filterAsReader(parse(calendar({tz, item("VEVENT", "CLASS:PRIVATE\r\n")}))), nullptr);
  EXPECT_EQ(filterAsReader(parse(calendar({item("VEVENT", "CLASS:PRIVATE\r\n")}))), nullptr);
  EXPECT_EQ(filterAsReader(parse(calendar({tz}))), nullptr);
}

// The class stored beside an object tells, with the default class of the day, exactly whether
// the filter leaves a reader anything: one item, items of mixed classes, journals, an empty CLASS
// value, and time zones alone.
TEST(ReaderClass, DecidesWhatTheFilterDecides) {
  const std::string tz = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n";
  // The mixed objects matter most. For privateAndNone the answer depends on the default: PUBLIC or
  // CONFIDENTIAL leaves the second event visible, PRIVATE leaves nothing. For privateAndPublic the
  // public task keeps the object visible under all three defaults.
  const std::vector<std::pair<const char*, std::string>> objects = {
      {"public", calendar({item("VEVENT", "CLASS:public\r\n")})},
      {"confidential", calendar({tz, item("VTODO", "CLASS:CONFIDENTIAL\r\n")})},
      {"private", calendar({item("VEVENT", "CLASS:PRIVATE\r\n")})},
      {"none", calendar({item("VEVENT", "")})},
      {"empty", calendar({item("VEVENT", "CLASS:\r\n")})},
      {"unknown", calendar({item("VEVENT", "CLASS:X-SECRET\r\n")})},
      {"privateAndNone", calendar({item("VEVENT", "CLASS:PRIVATE\r\n"), item("VEVENT", "")})},
      {"privateAndPublic",
       calendar({item("VEVENT", "CLASS:PRIVATE\r\n"), item("VTODO", "CLASS:PUBLIC\r\n")})},
      {"journal", calendar({item("VJOURNAL", "CLASS:PRIVATE\r\n")})},
      {"timeZoneOnly", calendar({tz})},
  };
  for (const auto& [name, text] : objects) {
    const ComponentPtr cal = parse(text);
    ASSERT_NE(cal, nullptr) << name;
    // Computed once, before a default class is chosen, so one stored value has to give the right
    // answer for each default in the loop below.
    const std::string klass = ReaderClass(*cal);
    for (const char* defaultClass : {"PUBLIC", "CONFIDENTIAL", "PRIVATE"}) {
      SCOPED_TRACE(std::string(name) + " with default " + defaultClass);
      // A redacted result counts as shown; only a null result counts as hidden.
      EXPECT_EQ(ClassShown(klass, defaultClass), filterAsReader(cal, defaultClass) != nullptr)
          << klass;
    }
  }
  // SeesWhole follows the same access rules as the filter: owner by name, writing mode, and no
  // match between two empty names.
  EXPECT_TRUE(SeesWhole("alice", "alice", "read"));
  EXPECT_TRUE(SeesWhole("bob", "alice", "read-write"));
  EXPECT_FALSE(SeesWhole("", "", "read"));
}

}  // namespace
}  // namespace ical
