/*
 * Checks who is told about a stored or deleted event and what a received message does to a
 * mailbox. For organizers the old and new calendar give recipients, and those become outbox jobs;
 * for attendees one call turns the two calendars straight into jobs. Tables list the wanted jobs
 * as short strings, so a row reads as one store and its effects. Delivery runs against an
 * in-memory mailbox that keeps one copy and logs each write, so its tests depend on the order of
 * the calls.
 */
#include "sched/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ical/ical.hpp"
#include "sched/deliver.hpp"
#include "sched/itip.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// alice organizes; bob is a configured user, dana is not.
std::string meeting(const std::string& attendees, const std::string& extra = "") {
  // Alice's accepted entry is always there, so an event without further attendees still has its
  // organizer. Attendee lines must come before extra, which may hold an alarm component.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:m1\r\n"
         "DTSTAMP:20270101T000000Z\r\nDTSTART:20270110T100000Z\r\nSUMMARY:Plan\r\n"
         "ORGANIZER:mailto:alice@example.org\r\n"
         "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n" +
         attendees + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

constexpr const char* kBob = "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org\r\n";
constexpr const char* kDana = "ATTENDEE:mailto:dana@elsewhere.net\r\n";

// Records a failure and gives null, so a bad sample shows its parse error before anything uses the
// pointer.
ical::ComponentPtr parse(const std::string& text) {
  auto cal = ical::ParseCalendar(text);
  EXPECT_TRUE(cal) << (cal ? "" : cal.error().text());
  return cal ? *cal : nullptr;
}

// Builds the acting user's settings. The default path lies under alice's calendars, so a test for
// another user has to pass a path of its own.
sched::Scheduling as(const std::string& user, const std::string& path = "/alice/calendars/w/m.ics",
                     bool mailLocal = true) {
  sched::Scheduling s;
  s.userName = user;
  s.userAddress = user + "@example.org";
  s.objectPath = path;
  s.mailLocalAttendees = mailLocal;
  // Decides between inbox and mail: an address found here belongs to a local user, and nullopt
  // means it can be reached only from outside. The match is exact, so addresses must arrive in
  // lower case.
  s.localUser = [](const std::string& address) -> std::optional<std::string> {
    for (const char* u : {"alice", "bob", "carol"}) {
      if (address == std::string(u) + "@example.org") return std::string(u);
    }
    return std::nullopt;
  };
  s.dtstamp = "20270105T000000Z";
  return s;
}

// "lane/kind/first arg/second arg" per job.
Strings described(const std::vector<store::OutboxJob>& jobs) {
  Strings out;
  for (const store::OutboxJob& j : jobs) {
    const std::string lane = j.lane == store::OutboxLane::Mail ? "mail" : "write";
    const std::string kind = j.kind.empty() ? "-" : j.kind;
    // The two arguments mean different things per job: a delivery gives recipient and method, a
    // mail gives sender and recipient address. A dash stands for an empty kind, which is an
    // invitation in the mail lane and an answer to write back in the other. at() throws on a job
    // with fewer than two arguments instead of reading past its end.
    out.push_back(lane + "/" + kind + "/" + j.args.at(0) + "/" + j.args.at(1));
  }
  return out;
}

// One store by alice. The wanted jobs are listed in the order they are queued.
struct StoreCase {
  const char* name;
  std::string before;  // "" for a new object
  std::string after;
  bool mailLocal;
  Strings want;
};

class OrganizerStoreTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(OrganizerStoreTest, ReachesExactlyThese) {
  const StoreCase& c = GetParam();
  const sched::Scheduling s = as("alice", "/alice/calendars/w/m.ics", c.mailLocal);
  ical::ComponentPtr before = c.before.empty() ? nullptr : parse(c.before);
  ical::ComponentPtr after = parse(c.after);
  // Recipients are worked out first, since both calendars are needed to see who was added, removed
  // or changed. The jobs then need only the new calendar and its text.
  const auto recipients = sched::OrganizerRecipients(s, before.get(), *after);
  const auto jobs = sched::OrganizerJobs(s, recipients, *after, c.after);
  // Order and number are compared too, so one job too many fails the row.
  EXPECT_THAT(described(jobs), ElementsAreArray(c.want));
}

// With mailLocal off, bob loses his mail but keeps his inbox delivery. A forced send reaches dana
// alone, because nothing else in the event changed. Cancels differ from invitations: bob gets only
// the inbox delivery even with mailLocal on, while dana gets a mail of kind "cancel".
INSTANTIATE_TEST_SUITE_P(
    Stores, OrganizerStoreTest,
    ::testing::Values(
        StoreCase{"NewEventDeliversAndMails",
                  "",
                  meeting(std::string(kBob) + kDana),
                  true,
                  {"write/deliver/bob/REQUEST", "mail/-/alice/bob@example.org",
                   "mail/-/alice/dana@elsewhere.net"}},
        StoreCase{"LocalAttendeesUnmailed",
                  "",
                  meeting(std::string(kBob) + kDana),
                  false,
                  {"write/deliver/bob/REQUEST", "mail/-/alice/dana@elsewhere.net"}},
        StoreCase{"AlarmOnlyStoreSendsNothing",
                  meeting(std::string(kBob) + kDana),
                  meeting(std::string(kBob) + kDana,
                          "X-MOZ-LASTACK:20270109T000000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                          "TRIGGER:-PT5M\r\nDESCRIPTION:x\r\nEND:VALARM\r\n"),
                  true,
                  {}},
        StoreCase{"ForcedSendGoesAlone",
                  meeting(std::string(kBob) + kDana),
                  meeting(std::string(kBob) + "ATTENDEE;SCHEDULE-FORCE-SEND=REQUEST:mailto:"
                                              "dana@elsewhere.net\r\n"),
                  true,
                  {"mail/-/alice/dana@elsewhere.net"}},
        StoreCase{"RemovedAttendeesAreCancelled",
                  meeting(std::string(kBob) + kDana),
                  meeting(""),
                  true,
                  {"write/deliver/bob/CANCEL", "mail/cancel/alice/dana@elsewhere.net"}},
        StoreCase{"CancelledEventCancelsForAll",
                  meeting(std::string(kBob) + kDana),
                  meeting(std::string(kBob) + kDana, "STATUS:CANCELLED\r\n"),
                  true,
                  {"write/deliver/bob/CANCEL", "mail/cancel/alice/dana@elsewhere.net"}},
        StoreCase{"ClientScheduledAttendeesAreLeftAlone",
                  "",
                  meeting("ATTENDEE;SCHEDULE-AGENT=CLIENT:mailto:bob@example.org\r\n"
                          "ATTENDEE;SCHEDULE-AGENT=NONE:mailto:dana@elsewhere.net\r\n"),
                  true,
                  {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Each half breaks one condition: carol stores in her own calendar but is not the organizer, and
// alice is the organizer but stores in bob's calendar. Bob would be a recipient if either were let
// through.
TEST(OrganizerStoreTest, OnlyTheOrganizerInTheirOwnCalendarSchedules) {
  auto cal = parse(meeting(kBob));
  EXPECT_THAT(sched::OrganizerRecipients(as("carol", "/carol/calendars/w/m.ics"), nullptr, *cal),
              IsEmpty());
  EXPECT_THAT(sched::OrganizerRecipients(as("alice", "/bob/calendars/w/m.ics"), nullptr, *cal),
              IsEmpty());
}

TEST(OrganizerStoreTest, DeleteCancelsUnlessCancelledAlready) {
  const sched::Scheduling s = as("alice");
  auto live = parse(meeting(std::string(kBob) + kDana));
  auto recipients = sched::DeleteRecipients(s, *live);
  // A delete leaves no new text to send, hence the empty string; the cancel messages are made from
  // the calendar being deleted.
  EXPECT_THAT(described(sched::OrganizerJobs(s, recipients, *live, "")),
              ElementsAre("write/deliver/bob/CANCEL", "mail/cancel/alice/dana@elsewhere.net"));
  // The attendees heard of the cancellation when it was stored, so deleting the event afterwards
  // must not tell them again.
  EXPECT_THAT(sched::DeleteRecipients(s, *parse(meeting(kBob, "STATUS:CANCELLED\r\n"))), IsEmpty());
}

TEST(ScheduleStatusTest, TellsWhatHappenedPerAttendee) {
  const sched::Scheduling s = as("alice");
  // Three kinds of attendee: local, reachable by mail, and one whose address contains a space.
  auto cal = parse(meeting(std::string(kBob) + kDana + "ATTENDEE:mailto:x y@example.net\r\n"));
  const auto recipients = sched::OrganizerRecipients(s, nullptr, *cal);
  // The result tells whether the calendar was altered. The second call finds the same statuses in
  // place and gives false.
  EXPECT_TRUE(sched::MarkScheduleStatus(*cal, recipients));
  EXPECT_FALSE(sched::MarkScheduleStatus(*cal, recipients));  // already so
  auto text = ical::WriteCalendar(*cal);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("SCHEDULE-STATUS=1.2:mailto:bob@example.org"));
  EXPECT_THAT(*text, HasSubstr("SCHEDULE-STATUS=1.1:mailto:dana@elsewhere.net"));
  EXPECT_THAT(*text, HasSubstr("SCHEDULE-STATUS=3.7:mailto:x y@example.net"));
  // Alice is no recipient of her own event, so her entry carries no status.
  EXPECT_THAT(*text, HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.org"));
}

// One store or delete by an attendee. The user name also forms the object's path, so each row acts
// in that user's own calendar.
struct AnswerCase {
  const char* name;
  std::string before;
  std::string after;  // "" for a DELETE
  const char* user;
  Strings want;
};

class AttendeeAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AttendeeAnswerTest, RepliesOnlyWhenTheAnswerChanged) {
  const AnswerCase& c = GetParam();
  // A null before means the event is new to this calendar, a null after that it was deleted.
  ical::ComponentPtr before = c.before.empty() ? nullptr : parse(c.before);
  ical::ComponentPtr after = c.after.empty() ? nullptr : parse(c.after);
  const sched::AttendeeAnswer answer = sched::AnswerJobs(
      as(c.user, std::string("/") + c.user + "/calendars/w/m.ics"), before.get(), after.get());
  EXPECT_THAT(described(answer.jobs), ElementsAreArray(c.want));
}

std::string outside(const std::string& partstat, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:o1\r\n"
         "DTSTAMP:20270101T000000Z\r\nDTSTART:20270110T100000Z\r\n"
         "ORGANIZER:mailto:Olga@Outside.net\r\nATTENDEE;PARTSTAT=" +
         partstat + ":mailto:bob@example.org\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Equals meeting(kBob) except for bob's PARTSTAT, so a row using both changes the answer and
// nothing else.
const std::string kAccepted =
    std::string(meeting("ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"));

// A reply needs a new answer: an imported event counts when it arrives accepted, but not when it
// still says NEEDS-ACTION. Deleting an accepted event queues two jobs, the write-back into the
// organizer's copy and the REPLY to her inbox, while accepting queues only the REPLY. Deleting a
// cancelled event, or one the user organizes or is not invited to, queues nothing here.
INSTANTIATE_TEST_SUITE_P(
    Answers, AttendeeAnswerTest,
    ::testing::Values(
        AnswerCase{"AcceptedIntoLocalInbox",
                   meeting(kBob),
                   kAccepted,
                   "bob",
                   {"write/deliver/alice/REPLY"}},
        AnswerCase{"SameAnswerAgainSendsNothing", kAccepted, kAccepted, "bob", {}},
        AnswerCase{"OwnAlarmSendsNothing",
                   kAccepted,
                   meeting("ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n",
                           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nDESCRIPTION:x\r\n"
                           "END:VALARM\r\n"),
                   "bob",
                   {}},
        AnswerCase{"OutsideOrganizerGetsMail",
                   outside("NEEDS-ACTION"),
                   outside("TENTATIVE"),
                   "bob",
                   {"mail/reply/bob/olga@outside.net"}},
        AnswerCase{"ImportedInvitationAnswered",
                   "",
                   outside("ACCEPTED"),
                   "bob",
                   {"mail/reply/bob/olga@outside.net"}},
        AnswerCase{"ImportedUnanswered", "", outside("NEEDS-ACTION"), "bob", {}},
        AnswerCase{"DeleteDeclines",
                   kAccepted,
                   "",
                   "bob",
                   {"write/-/alice@example.org/bob@example.org", "write/deliver/alice/REPLY"}},
        AnswerCase{
            "DeleteOfCancelledSaysNothing", meeting(kBob, "STATUS:CANCELLED\r\n"), "", "bob", {}},
        AnswerCase{"NotInvited", meeting(kDana), meeting(kDana), "carol", {}},
        AnswerCase{"OrganizerIsNoAttendee", meeting(kBob), "", "alice", {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(AttendeeAnswerTest, TheReplyCarriesTheAnswer) {
  // Both calendars are temporaries that live until the end of this statement, so the raw pointers
  // are good for the call and no longer.
  auto answer = sched::AnswerJobs(as("bob", "/bob/calendars/w/m.ics"), parse(meeting(kBob)).get(),
                                  parse(kAccepted).get());
  ASSERT_EQ(answer.jobs.size(), 1u);
  EXPECT_EQ(answer.status, "ACCEPTED");
  EXPECT_EQ(answer.uid, "m1");
  // The fourth argument of a delivery is the message text, after user, method and uid.
  EXPECT_THAT(answer.jobs[0].args.at(3), HasSubstr("METHOD:REPLY\r\n"));
  EXPECT_THAT(answer.jobs[0].args.at(3),
              HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"));
}

// A store in memory: path to copy.
class FakeMailbox final : public sched::Mailbox {
 public:
  // Ignores which user and uid are asked for and gives the one copy held, with a fixed path and
  // tag.
  core::Result<std::optional<sched::HeldCopy>> copyOf(const std::string&,
                                                      const std::string&) const override {
    // Holding no copy is a successful, empty result and not an error, which lets delivery go on to
    // create one.
    if (!copy) return std::optional<sched::HeldCopy>();
    return std::optional<sched::HeldCopy>(
        sched::HeldCopy{"/bob/calendars/w/m1.ics", "\"1\"", copy});
  }
  std::string newCopyPath(const std::string&, const std::string& uid) const override {
    return "/bob/calendars/w/" + uid + ".ics";
  }
  core::Result<bool> storeCopy(const std::string& path, const ical::Component& cal,
                               const std::string& ifMatch) const override {
    // Logs the condition with the path: an empty ifMatch marks a new copy, a tag the replacement
    // of a known one.
    stores.push_back(path + " if " + ifMatch);
    // Keeps its own copy, because the caller's calendar need not outlive the call.
    copy = std::make_shared<ical::Component>(cal);
    return true;
  }
  core::Result<void> storeMessage(const std::string&, const std::string& name,
                                  const ical::Component& message) const override {
    messages.push_back(name + " " + message.value("METHOD"));
    return core::ok();
  }
  // The Mailbox methods overridden here are const, so what they record has to be mutable.
  mutable ical::ComponentPtr copy;
  mutable Strings stores, messages;
};

TEST(DeliverTest, RequestThenCancelKeepsOneCopyAndTwoMessages) {
  FakeMailbox box;
  auto organizer = parse(meeting(kBob));
  const std::string request = *ical::WriteCalendar(*sched::Request(*organizer));
  ASSERT_TRUE(sched::Deliver(box, "bob", "bob@example.org", "REQUEST", "m1", request, "k1"));
  // The stored copy starts without an answer, since bob has not replied yet.
  EXPECT_EQ(sched::StatusOf(*box.copy, "bob@example.org"), "NEEDS-ACTION");
  const std::string cancel = *ical::WriteCalendar(*sched::Cancel(*organizer, {}));
  ASSERT_TRUE(sched::Deliver(box, "bob", "bob@example.org", "CANCEL", "m1", cancel, "k2"));
  EXPECT_EQ(box.copy->children.back()->value("STATUS"), "CANCELLED");
  // The first store has no tag, as nothing was held. The second passes the tag that copyOf gave,
  // so it replaces the copy at the same path instead of adding another.
  EXPECT_THAT(box.stores,
              ElementsAre("/bob/calendars/w/m1.ics if ", "/bob/calendars/w/m1.ics if \"1\""));
  EXPECT_THAT(box.messages, ElementsAre("k1 REQUEST", "k2 CANCEL"));
  // A REPLY only reaches the inbox; a message that does not read is dropped, not retried.
  ASSERT_TRUE(sched::Deliver(box, "bob", "bob@example.org", "REPLY", "m1", request, "k3"));
  // Still the two stores from before: the REPLY did not touch the calendar copy.
  EXPECT_EQ(box.stores.size(), 2u);
  // Success here means that the job is finished. The message count stays at three, k1 to k3, so
  // the unreadable text left nothing in the inbox.
  EXPECT_TRUE(sched::Deliver(box, "bob", "bob@example.org", "REQUEST", "m1", "garbage", "k4"));
  EXPECT_EQ(box.messages.size(), 3u);
}

}  // namespace

TEST(DeliverTest, CopyFileNameKeepsPlainUidsAndDigestsTheRest) {
  EXPECT_EQ(sched::CopyFileName("meeting-42@example.org"), "meeting-42@example.org.ics");
  // Each uid breaks the plain form in one way: empty, a leading dot, slashes, a space, and a
  // length of 201.
  for (const std::string& uid : {std::string(), std::string(".hidden"), std::string("a/../b"),
                                 std::string("has space"), std::string(201, 'x')}) {
    const std::string name = sched::CopyFileName(uid);
    // A digest of 32 characters plus the 4 of ".ics" gives 36, whatever the length of the uid.
    EXPECT_EQ(name.size(), 32u + 4u) << uid;
    // The first character that is not a lower-case hex digit is the dot at index 32, so the 32
    // before it all are.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << uid;
    EXPECT_TRUE(name.ends_with(".ics")) << uid;
  }
}
