/*
 * Checks the functions that build and compare scheduling messages, working on calendar text. Most
 * tests derive a variant of one sample meeting by text replacement, parse it, call the function
 * and look at the written result or at single properties. The groups follow a message's way: what
 * counts as a change, the organizer's request or cancel, the attendee's reply, and the merge into
 * the attendee's stored copy. Several tests also read the input again afterwards, since the
 * functions must return new calendars and leave their argument alone.
 */
#include "sched/itip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ical/ical.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Leaves VCALENDAR open for the caller to finish. The time zone is the first child, so events in
// calendars built on this start at children[1].
constexpr const char* kHead =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n";

// The usual meeting: alice organizes, bob and carol attend.
std::string meeting(const std::string& extra = "", const std::string& alarm = "") {
  // Both parameters land inside the VEVENT and must be whole lines ending in CRLF. The alarm goes
  // last because it is a nested component, after the event's own properties.
  return std::string(kHead) +
         "BEGIN:VEVENT\r\nUID:m1\r\nDTSTAMP:20270101T000000Z\r\nSEQUENCE:0\r\n"
         "DTSTART;TZID=Europe/Berlin:20270110T100000\r\nDTEND;TZID=Europe/"
         "Berlin:20270110T110000\r\n"
         "SUMMARY:Planning\r\nORGANIZER:mailto:alice@example.org\r\n"
         "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.org\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol@example.org\r\n" +
         extra + alarm + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Gives null after recording a failure, and the test runs on, so callers assert the pointer before
// dereferencing it where a bad parse is to end the test cleanly.
ical::ComponentPtr parse(const std::string& text) {
  auto cal = ical::ParseCalendar(text);
  EXPECT_TRUE(cal) << (cal ? "" : cal.error().text());
  return cal ? *cal : nullptr;
}

std::string write(const ical::Component& cal) {
  auto text = ical::WriteCalendar(cal);
  EXPECT_TRUE(text) << (text ? "" : text.error().text());
  return text ? *text : std::string();
}

// Changes the first match only: "T100000" moves DTSTART of the sample meeting and leaves DTEND at
// T110000. A pattern that is not found is reported, because the unchanged text would otherwise let
// a "nothing changed" case pass without testing anything.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

constexpr const char* kAlarm =
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:x\r\nEND:VALARM\r\n";

struct SeenCase {
  const char* name;
  std::string after;
  bool changed;
};

class SeenByAttendeesTest : public ::testing::TestWithParam<SeenCase> {};

TEST_P(SeenByAttendeesTest, ChangesOnlyWithWhatAttendeesSee) {
  const SeenCase& c = GetParam();
  auto before = parse(meeting());
  auto after = parse(c.after);
  ASSERT_TRUE(before && after);
  // Only equality of the two results matters here, not their form. The left side is the plain
  // meeting in every case, so a row needs to give just the edited text.
  EXPECT_EQ(sched::SeenByAttendees(*before) != sched::SeenByAttendees(*after), c.changed);
}

// The rows wanting false hold edits that must not trigger new invitations. AttendeeOrderAndCase
// does three things at once: it moves carol ahead of alice, changes the case of her address and
// drops her PARTSTAT, so a missing PARTSTAT has to count as NEEDS-ACTION. ScheduleStatusAndRsvp
// likewise both drops RSVP and adds SCHEDULE-STATUS.
INSTANTIATE_TEST_SUITE_P(
    Stores, SeenByAttendeesTest,
    ::testing::Values(
        SeenCase{"SameText", meeting(), false}, SeenCase{"AlarmAdded", meeting("", kAlarm), false},
        SeenCase{"LastAckAndTimestamps",
                 replaced(meeting("X-MOZ-LASTACK:20270109T090000Z\r\nLAST-MODIFIED:20270109T0900"
                                  "00Z\r\nCREATED:20270101T000000Z\r\n"),
                          "DTSTAMP:20270101T000000Z", "DTSTAMP:20270109T090000Z"),
                 false},
        SeenCase{"OrganizerOwnStatus",
                 replaced(meeting(), "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice",
                          "ATTENDEE;PARTSTAT=TENTATIVE:mailto:alice"),
                 false},
        SeenCase{"ScheduleStatusAndRsvp",
                 replaced(meeting(), "PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob",
                          "PARTSTAT=NEEDS-ACTION;SCHEDULE-STATUS=1.2:mailto:bob"),
                 false},
        SeenCase{"AttendeeOrderAndCase",
                 replaced(replaced(meeting(),
                                   "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol@example."
                                   "org\r\n",
                                   ""),
                          "ATTENDEE;PARTSTAT=ACCEPTED",
                          "ATTENDEE:MAILTO:Carol@Example.org\r\nATTENDEE;PARTSTAT=ACCEPTED"),
                 false},
        SeenCase{"TimeMoved", replaced(meeting(), "T100000", "T103000"), true},
        SeenCase{"SummaryChanged", replaced(meeting(), "SUMMARY:Planning", "SUMMARY:Review"), true},
        SeenCase{"LocationAdded", meeting("LOCATION:Room 1\r\n"), true},
        SeenCase{"SequenceRaised", replaced(meeting(), "SEQUENCE:0", "SEQUENCE:1"), true},
        SeenCase{
            "AttendeeRemoved",
            replaced(meeting(), "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol@example.org\r\n", ""),
            true},
        SeenCase{"Cancelled", meeting("STATUS:CANCELLED\r\n"), true},
        SeenCase{"RuleAdded", meeting("RRULE:FREQ=WEEKLY;COUNT=3\r\n"), true}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(TimeChangedTest, LooksAtTimeAndRecurrenceOfThatEvent) {
  auto base = parse(meeting());
  ASSERT_TRUE(base);
  EXPECT_FALSE(sched::TimeChanged(*base, *parse(meeting("LOCATION:x\r\n")), ""));
  // Only DTEND contains T110000, so this moves the end while the start stays, and that alone
  // counts as a time change.
  EXPECT_TRUE(sched::TimeChanged(*base, *parse(replaced(meeting(), "T110000", "T113000")), ""));
  // An excluded date changes which occurrences take place, though start, end and rule are the
  // same.
  EXPECT_TRUE(sched::TimeChanged(*base, *parse(meeting("EXDATE:20270117T090000Z\r\n")), ""));
  // The calendar is compared with itself, so the true can come only from the occurrence not being
  // found.
  EXPECT_TRUE(sched::TimeChanged(*base, *base, "20270117T090000Z"));  // no such occurrence
}

TEST(AttendeesTest, AgentsAndForcedSends) {
  // Bob's entry gains an agent parameter, while carol's PARTSTAT gives way to the force-send
  // parameter. Alice's entry stays bare and serves as the default case.
  auto cal = parse(replaced(
      replaced(meeting(), "RSVP=TRUE:mailto:bob", "RSVP=TRUE;SCHEDULE-AGENT=CLIENT:mailto:bob"),
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol",
      "ATTENDEE;SCHEDULE-FORCE-SEND=REQUEST:mailto:carol"));
  ASSERT_TRUE(cal);
  // Addresses come without "mailto:", in the order of the entries, and the organizer's own entry
  // is included.
  EXPECT_THAT(sched::AttendeesOf(*cal),
              ElementsAre("alice@example.org", "bob@example.org", "carol@example.org"));
  // An entry that names no agent is left to the server.
  EXPECT_TRUE(sched::ServerSchedules(*cal, "alice@example.org"));
  EXPECT_FALSE(sched::ServerSchedules(*cal, "bob@example.org"));
  EXPECT_TRUE(sched::ForcedRequest(*cal, "carol@example.org"));
  EXPECT_FALSE(sched::ForcedRequest(*cal, "bob@example.org"));
  EXPECT_FALSE(sched::Cancelled(*cal));
  // The status value is matched without regard to case.
  EXPECT_TRUE(sched::Cancelled(*parse(meeting("STATUS:cancelled\r\n"))));
}

TEST(RequestTest, LeavesTheOrganizersAlarmsAndScheduleParametersOut) {
  auto cal =
      parse(replaced(meeting("", kAlarm), "RSVP=TRUE:mailto:bob",
                     "RSVP=TRUE;SCHEDULE-STATUS=1.2;SCHEDULE-FORCE-SEND=REQUEST:mailto:bob"));
  ASSERT_TRUE(cal);
  const std::string request = write(*sched::Request(*cal));
  EXPECT_THAT(request, HasSubstr("METHOD:REQUEST\r\n"));
  // The time zone has to travel along, since DTSTART refers to it by TZID.
  EXPECT_THAT(request, HasSubstr("BEGIN:VTIMEZONE"));
  EXPECT_THAT(request, Not(HasSubstr("VALARM")));
  // The common prefix covers both parameters put on bob's entry, SCHEDULE-STATUS and
  // SCHEDULE-FORCE-SEND.
  EXPECT_THAT(request, Not(HasSubstr("SCHEDULE-")));
  EXPECT_THAT(write(*cal), HasSubstr("VALARM"));  // the organizer's copy stays as it was
}

TEST(CancelTest, NamesTheCancelledAttendeesOnly) {
  auto cal = parse(meeting());
  ASSERT_TRUE(cal);
  // A list of addresses limits the message to those attendees.
  const std::string one = write(*sched::Cancel(*cal, {"carol@example.org"}));
  EXPECT_THAT(one, HasSubstr("METHOD:CANCEL\r\n"));
  EXPECT_THAT(one, HasSubstr("STATUS:CANCELLED\r\n"));
  EXPECT_THAT(one, HasSubstr("mailto:carol@example.org"));
  EXPECT_THAT(one, Not(HasSubstr("mailto:bob@example.org")));
  // An empty list means everyone, not no one, so a caller with nobody to cancel must not pass its
  // empty list on.
  const std::string all = write(*sched::Cancel(*cal, {}));
  EXPECT_THAT(all, HasSubstr("mailto:bob@example.org"));
  EXPECT_THAT(all, HasSubstr("mailto:carol@example.org"));
}

TEST(ReplyTest, CarriesTheAttendeesOwnEntryWithTheirAnswer) {
  auto cal = parse(meeting("LOCATION:Room 1\r\n", kAlarm));
  ASSERT_TRUE(cal);
  // The result is tested before use because it can fail; the double dereference below goes through
  // the result and then the pointer it holds.
  auto reply = sched::Reply(*cal, "bob@example.org", "ACCEPTED", "20270105T120000Z");
  ASSERT_TRUE(reply);
  const std::string text = write(**reply);
  EXPECT_THAT(text, HasSubstr("METHOD:REPLY\r\n"));
  // The whole line is matched, which shows that the answer replaced NEEDS-ACTION and that RSVP is
  // gone.
  EXPECT_THAT(text, HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"));
  // The stamp is the one passed in, not the 20270101T000000Z of the stored event.
  EXPECT_THAT(text, HasSubstr("DTSTAMP:20270105T120000Z\r\n"));
  EXPECT_THAT(text, HasSubstr("ORGANIZER:mailto:alice@example.org\r\n"));
  EXPECT_THAT(text, HasSubstr("DTSTART;TZID=Europe/Berlin:20270110T100000\r\n"));
  EXPECT_THAT(text, HasSubstr("BEGIN:VTIMEZONE"));
  for (const char* absent : {"carol", "LOCATION", "VALARM", "RSVP"})
    EXPECT_THAT(text, Not(HasSubstr(absent))) << absent;
  // Someone who is not among the attendees has no entry to answer with, so no reply is made.
  EXPECT_FALSE(sched::Reply(*cal, "dave@example.org", "ACCEPTED", "20270105T120000Z"));
}

TEST(WithAnswerTest, AnswersInEveryEventAndLeavesTheInputAlone) {
  auto cal = parse(meeting());
  ASSERT_TRUE(cal);
  auto answered = sched::WithAnswer(*cal, "bob@example.org", "DECLINED");
  EXPECT_EQ(sched::StatusOf(*answered, "bob@example.org"), "DECLINED");
  EXPECT_EQ(sched::StatusOf(*answered, "carol@example.org"), "NEEDS-ACTION");
  // The answer went into a copy: the calendar passed in still has bob undecided.
  EXPECT_EQ(sched::StatusOf(*cal, "bob@example.org"), "NEEDS-ACTION");
}

// One delivery to bob. The wanted status is his PARTSTAT in the merged copy; alarm and TRANSP show
// whose settings survived.
struct MergeCase {
  const char* name;
  std::string existing;  // "" for a first delivery
  std::string request;   // the organizer's new copy
  std::string wantStatus;
  bool wantAlarm;
  std::string wantTransp;  // "" when absent
};

class MergeAttendeeCopyTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeAttendeeCopyTest, KeepsWhatIsTheAttendeesOwn) {
  const MergeCase& c = GetParam();
  auto request = parse(c.request);
  ASSERT_TRUE(request);
  ical::ComponentPtr existing = c.existing.empty() ? nullptr : parse(c.existing);
  // The request goes through sched::Request first, as a real delivery would, so the organizer's
  // alarms are already gone. The raw pointer is null on a first delivery and otherwise borrowed
  // from existing, which stays alive through the call.
  ical::ComponentPtr merged =
      sched::MergeAttendeeCopy(*sched::Request(*request), existing.get(), "bob@example.org");
  const std::string text = write(*merged);
  // Request added METHOD, and the merge must take it off again: CalDAV does not allow METHOD in a
  // stored calendar object.
  EXPECT_THAT(text, Not(HasSubstr("METHOD")));
  EXPECT_EQ(sched::StatusOf(*merged, "bob@example.org"), c.wantStatus);
  EXPECT_EQ(text.find("BEGIN:VALARM") != std::string::npos, c.wantAlarm);
  // The event is the last child, behind the time zone.
  EXPECT_EQ(merged->children.back()->value("TRANSP"), c.wantTransp);
  EXPECT_THAT(text, Not(HasSubstr("RSVP")));
}

// Bob's stored copy differs from the sample in everything that is his: an accepted answer without
// RSVP, an alarm and his own TRANSP.
const std::string kBobsCopy =
    replaced(meeting("TRANSP:TRANSPARENT\r\n", kAlarm),
             "PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob", "PARTSTAT=ACCEPTED:mailto:bob");

// In FirstDelivery the organizer claims that bob accepted, and the claim is reset to NEEDS-ACTION.
// A new summary keeps his answer, while moving the start from T100000 to T090000 asks him again
// but still keeps his alarm and TRANSP. In the last row bob's copy has no TRANSP, so the
// organizer's value must not slip in: the absence is his setting too.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, MergeAttendeeCopyTest,
    ::testing::Values(MergeCase{"FirstDelivery", "",
                                replaced(meeting(), "NEEDS-ACTION;RSVP", "ACCEPTED;RSVP"),
                                "NEEDS-ACTION", false, ""},
                      MergeCase{"OrganizersAlarmsStayWithTheOrganizer", "", meeting("", kAlarm),
                                "NEEDS-ACTION", false, ""},
                      MergeCase{"SummaryChangedKeepsAnswerAlarmAndTransp", kBobsCopy,
                                replaced(meeting(), "SUMMARY:Planning", "SUMMARY:Review"),
                                "ACCEPTED", true, "TRANSPARENT"},
                      MergeCase{"TimeMovedAsksAgain", kBobsCopy,
                                replaced(meeting(), "T100000", "T090000"), "NEEDS-ACTION", true,
                                "TRANSPARENT"},
                      MergeCase{"OrganizersTranspGivesWayToTheAttendees",
                                replaced(kBobsCopy, "TRANSP:TRANSPARENT\r\n", ""),
                                meeting("TRANSP:TRANSPARENT\r\n"), "ACCEPTED", true, ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(CancelledCopyTest, CancelsTheOccurrencesTheCancelNames) {
  // A daily series with one moved occurrence. After parsing, children[0] is the time zone,
  // children[1] the series and children[2] the occurrence of January 11.
  const std::string series = std::string(kHead) +
                             "BEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20270101T000000Z\r\n"
                             "DTSTART:20270110T100000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
                             "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20270101T000000Z\r\n"
                             "RECURRENCE-ID:20270111T100000Z\r\nDTSTART:20270111T120000Z\r\n"
                             "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto copy = parse(series);
  ASSERT_TRUE(copy);

  // The cancel is cut from the series text in two steps. The inner call swaps the rule for
  // SEQUENCE:2, and the outer one removes the whole first event, whose text must therefore include
  // that new line. What is left names only the January 11 occurrence.
  auto one = sched::CancelledCopy(
      *copy, *parse(replaced(replaced(series, "RRULE:FREQ=DAILY;COUNT=5\r\n", "SEQUENCE:2\r\n"),
                             "BEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20270101T000000Z\r\n"
                             "DTSTART:20270110T100000Z\r\nSEQUENCE:2\r\nEND:VEVENT\r\n",
                             "")));
  // Nothing was added or dropped; the assertion also guards the indexing below.
  ASSERT_EQ(one->children.size(), 3u);
  EXPECT_EQ(one->children[1]->value("STATUS"), "");
  EXPECT_EQ(one->children[2]->value("STATUS"), "CANCELLED");

  // This cancel carries the series itself, so the moved occurrence is cancelled with it.
  auto all = sched::CancelledCopy(*copy, *sched::Cancel(*copy, {}));
  EXPECT_EQ(all->children[1]->value("STATUS"), "CANCELLED");
  EXPECT_EQ(all->children[2]->value("STATUS"), "CANCELLED");
  EXPECT_EQ(copy->children[1]->value("STATUS"), "");
}

TEST(FreeBusyReplyTest, NamesRequestOrganizerAndRecipient) {
  const ical::Instant start{std::chrono::seconds{1799661600}};
  // The range covers 24 hours, and the one busy period runs from its second hour to its third.
  const ical::TimeRange range{start, start + std::chrono::hours(24)};
  auto cal = sched::FreeBusyReply(
      {{start + std::chrono::hours(1), start + std::chrono::hours(2), ical::BusyType::Busy}}, range,
      start, "fb-1", "mailto:alice@example.org", "mailto:bob@example.org");
  const std::string text = write(*cal);
  EXPECT_THAT(text, HasSubstr("METHOD:REPLY\r\n"));
  EXPECT_THAT(text, HasSubstr("UID:fb-1\r\n"));
  EXPECT_THAT(text, HasSubstr("ORGANIZER:mailto:alice@example.org\r\n"));
  EXPECT_THAT(text, HasSubstr("ATTENDEE:mailto:bob@example.org\r\n"));
  EXPECT_THAT(text, HasSubstr("FREEBUSY;FBTYPE=BUSY:"));
}

}  // namespace
