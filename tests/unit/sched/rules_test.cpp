/*
 * Checks what sched::PlanScheduling plans when a user's calendar object is saved at a path: mails
 * to attendees, and status updates towards an organizer. Each table row names a user, a path and
 * an iCalendar text put together by calendar() and event(), along with the tasks expected from it.
 * One test body parses the text, asks for the plan, flattens both task lists into strings joined
 * by bars and compares them in order. One suite of rows mostly covers objects the user organizes,
 * the other those where someone else is the organizer. A last test pins down the address forms
 * that these decisions rest on.
 */
#include "sched/rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ical/ical.hpp"

namespace {

using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

constexpr const char* kDomain = "example.org";

// A calendar of the given VEVENT/VTODO bodies; each body is a list of content lines.
std::string calendar(const std::vector<std::pair<std::string, Strings>>& components) {
  // Every content line ends in CRLF, as iCalendar demands, and VERSION and PRODID are mandatory
  // there, so rows need to give only the components.
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  // Components are written in the order given. Expected tasks follow that order too, so swapping
  // two events in a row means swapping its expected strings.
  for (const auto& [name, lines] : components) {
    out += "BEGIN:" + name + "\r\n";
    // Lines go in as they are, neither escaped nor folded. A row must therefore write its own
    // backslash, as in "SUMMARY:Lunch\\, maybe", and the long PARTSTAT row yields a single line of
    // 113 characters, past the 75 octets at which iCalendar recommends folding.
    for (const auto& l : lines) out += l + "\r\n";
    out += "END:" + name + "\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

// Covers VEVENT only; the VTODO rows spell out their pair. The list is taken by value so that a
// braced list can be passed and then moved into the pair.
std::pair<std::string, Strings> event(Strings lines) { return {"VEVENT", std::move(lines)}; }

// The time zone that clients write before the event.
const std::pair<std::string, Strings> kZone = {"VTIMEZONE", {"TZID:Europe/Berlin"}};

// One row of the tables. Rows are copied into the test generator when the suites are instantiated,
// so the pointers must refer to string literals or other storage that lasts as long as the tests.
struct RuleCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its suite. "RecurringEventWithTwoOverrides" can occur twice because
  // the suites' prefixes differ.
  const char* name;
  const char* user;
  // Decides whether the object is the user's own. For "alice", a path under /bob/ plans nothing,
  // while /dav/alice/ still counts because the name may follow a base path.
  const char* path;
  // Owned by the row, since calendar() returns a temporary that a plain pointer would outlive.
  std::string ics;
  Strings wantInvitations;   // "recipient|summary"
  // Both addresses are expected in lower case, whereas the status stays as the client wrote it:
  // "tentative" is not raised to "TENTATIVE". An empty UID shows up as two bars in a row.
  Strings wantPropagations;  // "organizer|attendee|uid|status"
};

// Holds no state of its own; it exists so that both suites can feed their rows to the same test
// body.
class PlanSchedulingTest : public ::testing::TestWithParam<RuleCase> {};

// Compares the whole plan with the row, so a row that expects mails also proves that no status
// update is planned, and the other way round.
TEST_P(PlanSchedulingTest, StartsExactlyTheseTasks) {
  const RuleCase& c = GetParam();
  auto cal = ical::ParseCalendar(c.ics);
  // Has to be an ASSERT: it leaves the test on a parse error, whereas going on would dereference a
  // result that holds no calendar.
  ASSERT_TRUE(cal) << cal.error().text();
  const sched::SchedulingPlan plan =
      sched::PlanScheduling(c.user, sched::UserAddress(c.user, kDomain), c.path, **cal);
  Strings invitations, propagations;
  // Joining the fields gives one comparable string per task, which also makes a failed match
  // readable. The plan's order is kept: event by event, and within an event in the order of its
  // ATTENDEE lines, so the recurring row expects bob and carol for "Weekly" before bob and carol
  // for "Moved".
  for (const auto& i : plan.invitations) invitations.push_back(i.recipientEmail + "|" + i.summary);
  for (const auto& p : plan.propagations) {
    // The recurrence is not part of this string. Overrides of one series share the UID, so in the
    // recurring attendee row the three r1 entries differ by status alone.
    propagations.push_back(p.orgEmail + "|" + p.attendeeEmail + "|" + p.uid + "|" + p.status);
  }
  // Length and order both count: a missing, additional or swapped task fails the row. An empty
  // expected list thus demands that nothing at all was planned.
  EXPECT_THAT(invitations, ElementsAreArray(c.wantInvitations));
  EXPECT_THAT(propagations, ElementsAreArray(c.wantPropagations));
}

INSTANTIATE_TEST_SUITE_P(
    Organizer, PlanSchedulingTest,
    ::testing::Values(
        RuleCase{"InvitationAfterTheTimeZone",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({kZone, event({"UID:u1", "DTSTAMP:20240101T000000Z", "SUMMARY:Zoned",
                                         "ORGANIZER:mailto:alice@example.org",
                                         "ATTENDEE:mailto:bob@example.net"})}),
                 {"bob@example.net|Zoned"},
                 {}},
        RuleCase{
            "OwnAddressAmongAttendeesIsSkipped",
            "alice",
            "/alice/calendars/work/e.ics",
            calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z", "SUMMARY:Lunch\\, maybe",
                             "ORGANIZER:mailto:alice@example.org",
                             "ATTENDEE:mailto:alice@example.org", "ATTENDEE:mailto:bob@example.net",
                             "ATTENDEE;PARTSTAT=ACCEPTED:mailto:carol@example.net"})}),
            {"bob@example.net|Lunch\\, maybe", "carol@example.net|Lunch\\, maybe"},
            {}},
        RuleCase{
            "OrganizerInOtherCaseWithoutMailto",
            "alice",
            "/alice/calendars/work/e.ics",
            calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z", "ORGANIZER:ALICE@Example.ORG",
                             "ATTENDEE:mailto:bob@example.net"})}),
            {"bob@example.net|"},
            {}},
        RuleCase{"OrganizerWithSchemeInCapitals",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:MAILTO:Alice@example.org",
                                  "ATTENDEE:mailto:bob@example.net"})}),
                 {"bob@example.net|"},
                 {}},
        RuleCase{"NoOrganizerMailsTheAttendees",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z", "SUMMARY:Standup",
                                  "ATTENDEE:mailto:bob@example.net"})}),
                 {"bob@example.net|Standup"},
                 {}},
        RuleCase{"RecipientLosesSchemeInAnyCaseKeepsItsLetters",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ATTENDEE:MAILTO:Bob@Example.NET", "ATTENDEE:MailTo:carol@x.test",
                                  "ATTENDEE:dave@x.test"})}),
                 {"Bob@Example.NET|", "carol@x.test|", "dave@x.test|"},
                 {}},
        RuleCase{"AttendeesWithoutAtOrEmptyAreSkipped",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z", "ATTENDEE:urn:uuid:1234",
                                  "ATTENDEE:mailto:bob",
                                  "ATTENDEE:mailto:", "ATTENDEE:mailto:carol@x.test"})}),
                 {"carol@x.test|"},
                 {}},
        RuleCase{"UserNameAtAnyDomainIsSkippedOtherCaseIsNot",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event(
                     {"UID:u1", "DTSTAMP:20240101T000000Z", "ATTENDEE:mailto:alice@elsewhere.test",
                      "ATTENDEE:mailto:Alice@example.org", "ATTENDEE:mailto:alicex@example.org"})}),
                 {"Alice@example.org|", "alicex@example.org|"},
                 {}},
        RuleCase{"UnsafeAddressesAreSkipped",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event(
                     {"UID:u1", "DTSTAMP:20240101T000000Z", "ATTENDEE:mailto:bob smith@example.net",
                      "ATTENDEE:mailto:<bob@example.net>", "ATTENDEE:mailto:\"bob\"@example.net",
                      "ATTENDEE:mailto:bob@example.net\\,eve@evil.test",
                      "ATTENDEE:mailto:bob@example.net;x", "ATTENDEE:mailto:carol@x.test"})}),
                 {"carol@x.test|"},
                 {}},
        RuleCase{
            "RecurringEventWithTwoOverrides",
            "alice",
            "/alice/calendars/work/e.ics",
            calendar(
                {event({"UID:r1", "DTSTAMP:20240101T000000Z", "SUMMARY:Weekly", "RRULE:FREQ=WEEKLY",
                        "ORGANIZER:mailto:alice@example.org", "ATTENDEE:mailto:bob@example.net",
                        "ATTENDEE:mailto:carol@example.net"}),
                 event({"UID:r1", "DTSTAMP:20240101T000000Z", "SUMMARY:Moved",
                        "RECURRENCE-ID:20240108T100000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE:mailto:bob@example.net", "ATTENDEE:mailto:carol@example.net"}),
                 event({"UID:r1", "DTSTAMP:20240101T000000Z", "RECURRENCE-ID:20240115T100000Z",
                        "ORGANIZER:mailto:alice@example.org", "ATTENDEE:mailto:bob@example.net",
                        "ATTENDEE:mailto:carol@example.net"})}),
            {"bob@example.net|Weekly", "carol@example.net|Weekly", "bob@example.net|Moved",
             "carol@example.net|Moved", "bob@example.net|", "carol@example.net|"},
            {}},
        RuleCase{"EventWithoutAttendees",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org"})}),
                 {},
                 {}},
        RuleCase{
            "TasksNeverMail",
            "alice",
            "/alice/calendars/work/t.ics",
            calendar({{"VTODO",
                       {"UID:t1", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE:mailto:bob@example.net"}}}),
            {},
            {}},
        RuleCase{
            "TasksNeverPropagate",
            "bob",
            "/bob/calendars/home/t.ics",
            calendar({{"VTODO",
                       {"UID:t1", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org"}}}),
            {},
            {}},
        RuleCase{"OtherUsersCalendarSendsNothing",
                 "alice",
                 "/bob/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org",
                                  "ATTENDEE:mailto:carol@example.net"})}),
                 {},
                 {}},
        // "/alice/" must appear as whole segment; "/alicex/" is another user's calendar.
        RuleCase{"UserNameAsPrefixOfAnotherUserIsNotOwn",
                 "alice",
                 "/alicex/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ATTENDEE:mailto:carol@example.net"})}),
                 {},
                 {}},
        RuleCase{"OwnCalendarUnderABasePath",
                 "alice",
                 "/dav/alice/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ATTENDEE:mailto:carol@example.net"})}),
                 {"carol@example.net|"},
                 {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Here the organizer is someone else, so the event yields a status update instead of mails, even
// if it lists other attendees. The status comes from the first ATTENDEE matching the user's
// address in any case: TENTATIVE followed by ACCEPTED gives TENTATIVE. No matching entry, no
// PARTSTAT and an empty PARTSTAT all give NEEDS-ACTION. A value that is present but not acceptable
// is different, as it drops the update altogether: the unregistered MAYBE, an X- name with 70
// letters after the prefix, and "X-A B" with its space. In MixedObject, event a has carol as
// organizer and gives an update, while event b has none and mails bob.
INSTANTIATE_TEST_SUITE_P(
    Attendee, PlanSchedulingTest,
    ::testing::Values(
        RuleCase{"AnswerAfterTheTimeZone",
                 "bob",
                 "/bob/calendars/home/e.ics",
                 calendar({kZone, event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                         "ORGANIZER:mailto:alice@example.org",
                                         "ATTENDEE;PARTSTAT=TENTATIVE:mailto:bob@example.org"})}),
                 {},
                 {"alice@example.org|bob@example.org|u1|TENTATIVE"}},
        RuleCase{"AcceptedInvitationPropagatesNoMail",
                 "bob",
                 "/bob/calendars/home/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:Alice@Example.org",
                                  "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org",
                                  "ATTENDEE:mailto:carol@example.net"})}),
                 {},
                 {"alice@example.org|bob@example.org|u1|ACCEPTED"}},
        RuleCase{"MatchesTheUserInAnyCase",
                 "Bob",
                 "/Bob/calendars/home/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org",
                                  "ATTENDEE;PARTSTAT=DECLINED:MAILTO:BOB@EXAMPLE.ORG"})}),
                 {},
                 {"alice@example.org|bob@example.org|u1|DECLINED"}},
        // Only participation statuses travel: anything else would only grow the organizer's
        // copies.
        RuleCase{
            "RegisteredAndExperimentalStatusesPropagate",
            "bob",
            "/bob/calendars/home/e.ics",
            calendar(
                {event({"UID:u1", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=tentative:mailto:bob@example.org"}),
                 event({"UID:u2", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=X-MAYBE-LATER:mailto:bob@example.org"})}),
            {},
            {"alice@example.org|bob@example.org|u1|tentative",
             "alice@example.org|bob@example.org|u2|X-MAYBE-LATER"}},
        RuleCase{
            "OtherStatusesDoNotPropagate",
            "bob",
            "/bob/calendars/home/e.ics",
            calendar(
                {event({"UID:u1", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=MAYBE:mailto:bob@example.org"}),
                 event({"UID:u2", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=X-" + std::string(70, 'A') + ":mailto:bob@example.org"}),
                 event({"UID:u3", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=X-A B:mailto:bob@example.org"})}),
            {},
            {}},
        RuleCase{"MissingPartstatIsNeedsAction",
                 "bob",
                 "/bob/calendars/home/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org",
                                  "ATTENDEE;RSVP=TRUE:mailto:bob@example.org"})}),
                 {},
                 {"alice@example.org|bob@example.org|u1|NEEDS-ACTION"}},
        RuleCase{"EmptyPartstatIsNeedsAction",
                 "bob",
                 "/bob/calendars/home/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org",
                                  "ATTENDEE;PARTSTAT=:mailto:bob@example.org"})}),
                 {},
                 {"alice@example.org|bob@example.org|u1|NEEDS-ACTION"}},
        RuleCase{"NotListedIsNeedsAction",
                 "bob",
                 "/bob/calendars/home/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org",
                                  "ATTENDEE;PARTSTAT=ACCEPTED:mailto:carol@example.org"})}),
                 {},
                 {"alice@example.org|bob@example.org|u1|NEEDS-ACTION"}},
        RuleCase{"FirstMatchingEntryDecides",
                 "bob",
                 "/bob/calendars/home/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org",
                                  "ATTENDEE;PARTSTAT=TENTATIVE:mailto:bob@example.org",
                                  "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org"})}),
                 {},
                 {"alice@example.org|bob@example.org|u1|TENTATIVE"}},
        // Logged, but without a UID there is nothing to look the organizer's copy up by.
        RuleCase{"EmptyUidIsLoggedOnly",
                 "bob",
                 "/bob/calendars/home/e.ics",
                 calendar({event({"UID:", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@example.org",
                                  "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org"})}),
                 {},
                 {"alice@example.org|bob@example.org||ACCEPTED"}},
        RuleCase{
            "RecurringEventWithTwoOverrides",
            "bob",
            "/bob/calendars/home/e.ics",
            calendar(
                {event({"UID:r1", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org"}),
                 event({"UID:r1", "DTSTAMP:20240101T000000Z", "RECURRENCE-ID:20240108T100000Z",
                        "ORGANIZER:mailto:alice@example.org",
                        "ATTENDEE;PARTSTAT=DECLINED:mailto:bob@example.org"}),
                 event({"UID:r1", "DTSTAMP:20240101T000000Z", "RECURRENCE-ID:20240115T100000Z",
                        "ORGANIZER:mailto:alice@example.org", "ATTENDEE:mailto:bob@example.org"})}),
            {},
            {"alice@example.org|bob@example.org|r1|ACCEPTED",
             "alice@example.org|bob@example.org|r1|DECLINED",
             "alice@example.org|bob@example.org|r1|NEEDS-ACTION"}},
        // Another domain is another address: the user is taken to answer, not to organize.
        RuleCase{"OwnNameAtAnotherDomainIsAnotherOrganizer",
                 "alice",
                 "/alice/calendars/work/e.ics",
                 calendar({event({"UID:u1", "DTSTAMP:20240101T000000Z",
                                  "ORGANIZER:mailto:alice@other.test",
                                  "ATTENDEE:mailto:bob@example.net"})}),
                 {},
                 {"alice@other.test|alice@example.org|u1|NEEDS-ACTION"}},
        // The decision is made event by event.
        RuleCase{
            "MixedObject",
            "alice",
            "/alice/calendars/work/e.ics",
            calendar(
                {event({"UID:a", "DTSTAMP:20240101T000000Z", "ORGANIZER:mailto:carol@example.net",
                        "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.org"}),
                 event({"UID:b", "DTSTAMP:20240101T000000Z", "ATTENDEE:mailto:bob@example.net"})}),
            {"bob@example.net|"},
            {"carol@example.net|alice@example.org|a|ACCEPTED"}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The three forms serve different ends: the normalized one is for comparing, the recipient one is
// what a mail is addressed to, and the user one is built from name and domain to be compared with
// the normalized form.
TEST(Addresses, NormalizedRecipientAndUserForms) {
  // The scheme is recognized in any case and removed, and the rest is lowered, so that differently
  // written forms of one address become equal.
  EXPECT_EQ(sched::NormalizeAddress("MAILTO:Bob@Example.NET"), "bob@example.net");
  EXPECT_EQ(sched::NormalizeAddress("Bob@Example.NET"), "bob@example.net");
  // Only a leading scheme goes.
  EXPECT_EQ(sched::NormalizeAddress("x-mailto:bob@example.net"), "x-mailto:bob@example.net");
  // Only the scheme goes here. The letters stay because mail standards let the receiving host
  // treat the part before the @ as case-sensitive.
  EXPECT_EQ(sched::RecipientAddress("MaIlTo:Bob@Example.NET"), "Bob@Example.NET");
  // One character shorter than "mailto:", so there is no scheme to remove and the text must come
  // back whole.
  EXPECT_EQ(sched::RecipientAddress("mailto"), "mailto");
  EXPECT_EQ(sched::UserAddress("Alice", "Example.ORG"), "alice@example.org");
}

}  // namespace
