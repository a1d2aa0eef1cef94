// Scheduling against a real database: an attendee's answer written into the organizer's copies
// (also while the organizer changes them), the invitations a store sends, and the /respond page.

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "http/request.hpp"
#include "http/response.hpp"
#include "ical/ical.hpp"
#include "pg_fixture.hpp"
#include "sched/replies.hpp"
#include "store/etag.hpp"
#include "unit/mail/fake_smtp.hpp"
#include "web/respond.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Lines = std::vector<std::string>;

// Passwords already in bcrypt form are stored as they are, so no test pays for hashing.
std::string Config(int smtpPort) {
  // The port goes between two raw strings, leaving one "port: " in the text, which the mail limit
  // test uses as the place to add another smtp key. The grants matter to the tests: bob may write
  // alice's home calendar, carol may only read work and has no entry on home, and Dave is the one
  // name with a capital letter.
  return R"(
server:
  public_url: "https://cal.example.org/"
  email_domain: example.org
smtp: {host: 127.0.0.1, port: )" +
         std::to_string(smtpPort) + R"(}
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: carol, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: Dave, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: erin, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    access:
      - {user: bob, mode: read}
      - {user: carol, mode: read}
  - id: home
    owner: alice
    access:
      - {user: bob, mode: read-write}
  - {id: home, owner: bob}
  - {id: home, owner: carol}
  - {id: home, owner: Dave}
  - {id: home, owner: erin}
)";
}

// Both paths end in a slash because Insert compares them with calendars.path as they stand and
// then appends the bare file name, as in "/alice/calendars/work/" + "u1.ics".
constexpr const char* kAliceWork = "/alice/calendars/work/";
constexpr const char* kAliceHome = "/alice/calendars/home/";

// `components` must bring its own line ends, as the text from Vevent does; END:VCALENDAR is
// appended directly behind it. PRODID comes before VERSION because some tests compare a stored
// object as a whole with text built here.
std::string Calendar(const std::string& components) {
  return "BEGIN:VCALENDAR\r\nPRODID:-//test//EN\r\nVERSION:2.0\r\n" + components +
         "END:VCALENDAR\r\n";
}

// One VEVENT in the writer's layout; `lines` are its properties, already in order of name.
std::string Vevent(const Lines& lines) {
  // CRLF is added to each entry, so callers pass bare lines. A property listed out of name order
  // would make the whole-text comparisons fail even when the answer was written correctly.
  std::string out = "BEGIN:VEVENT\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  return out + "END:VEVENT\r\n";
}

// The organizer's copy of event `uid` as alice's client stored it: bob and carol invited.
std::string OrganizerCopy(const std::string& uid, const std::string& organizer = "alice",
                          const std::string& summary = "Planning") {
  return Calendar(
      Vevent({"ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:MAILTO:Bob@Example.ORG",
              "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol@example.org", "DTSTAMP:20240101T000000Z",
              "DTSTART:20300101T100000Z", "ORGANIZER:mailto:" + organizer + "@example.org",
              "SEQUENCE:2", "SUMMARY:" + summary, "UID:" + uid}));
}

// The attendee's own copy with their answer.
std::string AttendeeCopy(const std::string& uid, const std::string& attendee,
                         const std::string& status, const std::string& organizer = "alice") {
  // The copy lists just the answering attendee and has neither SEQUENCE nor SUMMARY. If a
  // propagation copied the attendee's event instead of their status alone, the tests that compare
  // the organizer's whole object would notice the lost properties.
  return Calendar(Vevent({"ATTENDEE;PARTSTAT=" + status + ":mailto:" + attendee + "@example.org",
                          "DTSTAMP:20240101T000000Z", "DTSTART:20300101T100000Z",
                          "ORGANIZER:mailto:" + organizer + "@example.org", "UID:" + uid}));
}

// The lines of a log without their date and time, those of the scheduling and mail only.
// The lines of the answer write-back and the invitations; the REPLY each answer also sends (into
// a local organizer's inbox or by mail) runs beside them in no fixed order, and is left out.
Lines SchedulingLines(const std::string& log) {
  // Each line is cut at its first "[", which drops a level word along with the time: "<time>
  // WARNING: [email] x" becomes "[email] x". Lines without a bracket, or whose first bracket opens
  // another tag, are left out.
  Lines out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find('[');
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at);
    // This check has to come before the one that collects lines, since both REPLY messages start
    // with tags that would be accepted there.
    if (rest.starts_with("[scheduling] Delivered a REPLY") ||
        rest.starts_with("[email] Successfully sent iMIP REPLY"))
      continue;
    if (rest.starts_with("[scheduling]") || rest.starts_with("[email]")) out.push_back(rest);
  }
  return out;
}

// Fixture with a backend on the test database and a fake SMTP server of its own for each test.
// Insert and Stored go around the backend straight to the tables, Put goes through it as a given
// user and so starts scheduling, and Logged runs such a store to the end of its background work
// and returns what was logged.
class RepliesTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The server comes first because its port has to be in the configuration the backend is built
    // from.
    smtp_ = std::make_unique<mailtest::FakeSmtpServer>(mailtest::Script{});
    auto b = NewBackend(Config(smtp_->port()));
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  void TearDown() override {
    // Background tasks may still be talking to the SMTP server, so they are waited for and the
    // backend is dropped before the server goes. b_ is null when SetUp stopped early.
    if (b_) b_->WaitForBackgroundTasks();
    b_.reset();
    smtp_.reset();
  }

  // Stores an object directly, as a store of the organizer's client would have left it, without
  // starting any scheduling.
  void Insert(const std::string& calendarPath, const std::string& file, const std::string& ics) {
    // The calendar's id is looked up by its path within the INSERT, so a mistyped calendar path
    // stores zero rows and fails the count instead of passing unnoticed. The etag is computed from
    // the same text, so the row starts out with a matching pair. A failed ASSERT leaves only this
    // helper; the test itself runs on.
    ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) "
                   "SELECT id, $2, $3, $4 FROM calendars WHERE path = $1",
                   {calendarPath, calendarPath + file, ics, store::EntityTag(ics)}),
              1);
  }

  // data and etag of the object at `path`.
  std::pair<std::string, std::string> Stored(const std::string& path) {
    auto rows = Rows("SELECT data, etag FROM calendar_objects WHERE path = $1", {path});
    // ASSERT macros cannot be used in a function that returns a value, so a missing or duplicate
    // row is recorded with ADD_FAILURE and the caller goes on with two empty strings.
    if (rows.size() != 1) {
      ADD_FAILURE() << rows.size() << " rows at " << path;
      return {};
    }
    return {rows[0].text(0), rows[0].text(1)};
  }

  // The start of bob's ATTENDEE line in an organizer's copy, up to his address.
  static std::string BobsEntryIn(const std::string& data) {
    // Searches backwards from the address to the line break before it. With that break at 50 and
    // the address at 89, it returns the 37 characters from 52 on:
    // "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:". The result is empty when the address is not there
    // in this spelling.
    const auto at = data.find("MAILTO:Bob@Example.ORG");
    if (at == std::string::npos) return {};
    const auto start = data.rfind("\r\n", at);
    return data.substr(start + 2, at - start - 2);
  }

  core::Result<dav::CalendarResource> Put(const std::string& user, const std::string& path,
                                          const std::string& ics) {
    // Text that does not parse comes back as a failed result, just like a refused store, so
    // callers check one value for both.
    auto cal = ical::ParseCalendar(ics);
    if (!cal) return core::fail(std::move(cal).error());
    return b_->PutCalendarObject(As(*b_, user), path, *cal, {});
  }

  // Runs `store` and the background work it starts; returns their scheduling log lines.
  template <class Fn>
  Lines Logged(Fn&& store) {
    ::testing::internal::CaptureStderr();
    // The wait belongs inside the capture, because the workers write their lines after the store
    // has returned. GoogleTest allows one stderr capture at a time, so calls must not be nested or
    // made within another capture. An ASSERT that fails in `store` leaves only the lambda, and the
    // capture is still ended.
    store();
    b_->WaitForBackgroundTasks();
    Lines lines = SchedulingLines(::testing::internal::GetCapturedStderr());
    // The store names the answers it queued once they are committed, and a worker may take them
    // up before that line is written: the store's lines come first here, then the workers',
    // each in the order its thread wrote them.
    std::stable_partition(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("updated event. Propagating to organizer") != std::string::npos;
    });
    return lines;
  }

  // Declared before b_ so that, members being destroyed in reverse order, the backend goes before
  // the server even without TearDown.
  std::unique_ptr<mailtest::FakeSmtpServer> smtp_;
  std::unique_ptr<backend::DBBackend> b_;
};

// An answer is done when it is written or cannot ever be (no such organizer); one the database
// failed on is to be tried again.
TEST_F(RepliesTest, OnlyDatabaseFailuresAskForAnotherTry) {
  EXPECT_TRUE(sched::PropagateStatusToOrganizer(*pool_, "nobody@example.org", "bob@example.org",
                                                "u1", "ACCEPTED"));
  // Creating the pool is required to succeed although the address is meant to be unreachable. The
  // failure checked below therefore comes from the propagation's use of the database and not from
  // building the pool.
  auto unreachable = pg::Pool::Create("postgres://velmorin@127.0.0.1:1/velmorin", 1);
  ASSERT_TRUE(unreachable);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sched::PropagateStatusToOrganizer(**unreachable, "alice@example.org",
                                                 "bob@example.org", "u1", "ACCEPTED"));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(RepliesTest, AnswerIsWrittenIntoTheOrganizersCopy) {
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));
  const Lines log = Logged([&] {
    auto r = Put("bob", "/bob/calendars/home/u1.ics", AttendeeCopy("u1", "bob", "ACCEPTED"));
    ASSERT_TRUE(r) << r.error().text();
  });

  // The whole object is compared, so this also shows that carol's entry, SEQUENCE and SUMMARY stay
  // as they were and that PARTSTAT is the single change.
  const auto [data, etag] = Stored("/alice/calendars/work/u1.ics");
  EXPECT_EQ(data, Calendar(Vevent({"ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob@Example.ORG",
                                   "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol@example.org",
                                   "DTSTAMP:20240101T000000Z", "DTSTART:20300101T100000Z",
                                   "ORGANIZER:mailto:alice@example.org", "SEQUENCE:2",
                                   "SUMMARY:Planning", "UID:u1"})));
  // The etag has to follow the new text; with the old one kept, a client that compares etags would
  // not see that its copy is out of date.
  EXPECT_EQ(etag, store::EntityTag(data));
  // ElementsAre wants exactly these four lines in this order, so a second write or an invitation
  // mail in the log fails the test too. The first line is the store's, which Logged moves to the
  // front, and the other three come from the worker.
  EXPECT_THAT(
      log, ElementsAre(
               "[scheduling] Attendee bob@example.org updated event. Propagating to organizer "
               "alice@example.org",
               "[scheduling] Searching for original event UID u1 for organizer alice@example.org",
               "[scheduling] Updating bob@example.org status to ACCEPTED in organizer's copy "
               "/alice/calendars/work/u1.ics",
               "[scheduling] Organizer's copy /alice/calendars/work/u1.ics updated successfully"));
  // An answer is no invitation.
  EXPECT_FALSE(smtp_->connected());
}

// The answering page's answer in the attendee's own copy and the jobs it causes are stored in one
// transaction: when the jobs cannot be stored, neither is the answer (else its REPLY is lost).
TEST_F(RepliesTest, AnswerInTheOwnCopyIsStoredWithItsReplyOrNotAtAll) {
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));
  Insert("/bob/calendars/home/", "u1.ics", AttendeeCopy("u1", "bob", "NEEDS-ACTION"));
  const std::string before = Stored("/bob/calendars/home/u1.ics").first;
  // An exception raised in a trigger makes the INSERT that fired it fail, and PostgreSQL then
  // aborts the transaction around it. The failure so hits only the storing of jobs, at a point
  // where the answer alone could still have been written.
  Exec(
      "CREATE FUNCTION refuse_jobs() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'no jobs'; END$$");
  Exec(
      "CREATE TRIGGER refuse_jobs BEFORE INSERT ON outbox FOR EACH ROW EXECUTE FUNCTION "
      "refuse_jobs()");
  EXPECT_FALSE(b_->RecordAnswer("alice@example.org", "bob@example.org", "u1", "ACCEPTED"));
  EXPECT_EQ(Stored("/bob/calendars/home/u1.ics").first, before);

  // The same call is repeated without the trigger, which shows that the refusal came from the jobs
  // and not from the arguments. The function stays behind, but nothing calls it any more.
  Exec("DROP TRIGGER refuse_jobs ON outbox");
  Logged([&] {
    auto r = b_->RecordAnswer("alice@example.org", "bob@example.org", "u1", "ACCEPTED");
    EXPECT_TRUE(r) << r.error().text();
  });
  EXPECT_THAT(Stored("/bob/calendars/home/u1.ics").first,
              HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org"));
  EXPECT_THAT(BobsEntryIn(Stored("/alice/calendars/work/u1.ics").first),
              HasSubstr("PARTSTAT=ACCEPTED"));
  // Alice is a local user, so the REPLY for her lands as an object in her inbox. Exactly one is
  // expected: a second would mean that the refused attempt had left a job behind.
  const auto replies = Rows(
      "SELECT o.data FROM calendar_objects o JOIN calendars c ON c.id = o.calendar_id "
      "WHERE c.path = '/alice/calendars/inbox/'");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_THAT(replies[0].text(0), HasSubstr("METHOD:REPLY\r\n"));
}

// The REPLY mails of the answering page count against the attendee's hourly allowance like their
// other mails.
TEST_F(RepliesTest, AnswersOnTheAnsweringPageMailWithinTheHourlyLimit) {
  // The fixture's backend is dropped first, so that the one with the limit is the only one at work
  // on this database.
  b_.reset();
  std::string limited = Config(smtp_->port());
  limited.replace(limited.find("port: "), 6, "max_mails_per_hour: 1, port: ");
  auto b = NewBackend(limited);
  ASSERT_TRUE(b) << b.error().text();
  b_ = std::move(*b);
  Insert(
      "/bob/calendars/home/", "x1.ics",
      Calendar(Vevent({"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org",
                       "DTSTAMP:20240101T000000Z", "DTSTART:20300101T100000Z",
                       "ORGANIZER:mailto:olga@elsewhere.example", "SUMMARY:Outside", "UID:x1"})));
  ::testing::internal::CaptureStderr();
  // Two answers against an allowance of one mail: one is mailed and the other meets the limit.
  // Both calls still succeed, because the limit holds back the mail and not the answer. Hence the
  // checks below find one SMTP session, one warning and the later status, DECLINED, in bob's copy.
  for (const char* status : {"ACCEPTED", "DECLINED"}) {
    auto r = b_->RecordAnswer("olga@elsewhere.example", "bob@example.org", "x1", status);
    EXPECT_TRUE(r) << r.error().text();
  }
  b_->WaitForBackgroundTasks();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("WARNING: [scheduling] Mail limit of 1 per hour reached for user bob; "
                             "not mailing olga@elsewhere.example"));
  EXPECT_EQ(smtp_->sessions(1).size(), 1u);
  EXPECT_THAT(Stored("/bob/calendars/home/x1.ics").first,
              HasSubstr("ATTENDEE;PARTSTAT=DECLINED:mailto:bob@example.org"));
}

// Both copies with their time zone first, as clients write them.
TEST_F(RepliesTest, AnswerReachesACopyWhoseTimeZoneComesFirst) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Puts the zone between the calendar's header and its first component. In text built by Calendar
  // the VERSION line starts at 37 and is 13 characters long, so the zone goes in at 50, right
  // before BEGIN:VEVENT.
  const auto zoned = [&](const std::string& text) {
    const std::string head = "VERSION:2.0\r\n";
    const auto at = text.find(head) + head.size();
    return text.substr(0, at) + zone + text.substr(at);
  };
  Insert(kAliceWork, "u1.ics", zoned(OrganizerCopy("u1")));
  Logged([&] {
    auto r = Put("bob", "/bob/calendars/home/u1.ics", zoned(AttendeeCopy("u1", "bob", "DECLINED")));
    ASSERT_TRUE(r) << r.error().text();
  });

  const auto [data, etag] = Stored("/alice/calendars/work/u1.ics");
  EXPECT_THAT(data, HasSubstr("ATTENDEE;PARTSTAT=DECLINED;RSVP=TRUE:MAILTO:Bob@Example.ORG"));
  // The zone must come through the rewrite unchanged, including the DTSTART inside it, which is
  // not the event's.
  EXPECT_THAT(data, HasSubstr(zone));
  EXPECT_EQ(etag, store::EntityTag(data));
}

TEST_F(RepliesTest, RecurringEventGetsTheAnswerInMasterAndOverridesWithOneWrite) {
  // The master's ATTENDEE line has no PARTSTAT while the overrides have TENTATIVE. The answer must
  // be added in one place and replaced in the others, and all three must end up as the same line.
  const std::string master =
      Vevent({"ATTENDEE;RSVP=TRUE:mailto:bob@example.org", "DTSTAMP:20240101T000000Z",
              "DTSTART:20300101T100000Z", "ORGANIZER:mailto:alice@example.org", "RRULE:FREQ=WEEKLY",
              "UID:r1"});
  // An override for one occurrence of the weekly event that keeps its time, since DTSTART equals
  // RECURRENCE-ID. The two dates used are the second and third occurrence, 7 and 14 days after the
  // first on January 1.
  auto override = [](const std::string& when) {
    return Vevent({"ATTENDEE;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:bob@example.org",
                   "DTSTAMP:20240101T000000Z", "DTSTART:" + when,
                   "ORGANIZER:mailto:alice@example.org", "RECURRENCE-ID:" + when, "UID:r1"});
  };
  Insert(kAliceWork, "r1.ics",
         Calendar(master + override("20300108T100000Z") + override("20300115T100000Z")));

  const Lines log = Logged([&] {
    ASSERT_TRUE(Put("bob", "/bob/calendars/home/r1.ics", AttendeeCopy("r1", "bob", "DECLINED")));
  });

  const std::string data = Stored("/alice/calendars/work/r1.ics").first;
  const std::string declinedLine =
      "ATTENDEE;PARTSTAT=DECLINED;RSVP=TRUE:mailto:bob@example.org\r\n";
  std::size_t declined = 0;
  for (auto at = data.find(declinedLine); at != std::string::npos;
       at = data.find(declinedLine, at + 1)) {
    ++declined;
  }
  EXPECT_EQ(declined, 3u) << data;
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "[scheduling] Updating bob@example.org status to DECLINED in organizer's "
                       "copy /alice/calendars/work/r1.ics"),
            3);
  EXPECT_EQ(log.back(),
            "[scheduling] Organizer's copy /alice/calendars/work/r1.ics updated successfully");
  // One line from the store, one for the search, three for the updated components and one for the
  // finished write make six. A write per component would log more than one success line.
  EXPECT_EQ(log.size(), 6u);
}

TEST_F(RepliesTest, CopiesInSeveralCalendarsOfTheOrganizerAreAllUpdated) {
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));
  // The file name differs from the UID's, so this copy can be found only by the UID in its data
  // and not by its path.
  Insert(kAliceHome, "copy-of-u1.ics", OrganizerCopy("u1"));
  const Lines log = Logged([&] {
    ASSERT_TRUE(Put("bob", "/bob/calendars/home/u1.ics", AttendeeCopy("u1", "bob", "ACCEPTED")));
  });
  for (const char* path :
       {"/alice/calendars/work/u1.ics", "/alice/calendars/home/copy-of-u1.ics"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(Stored(path).first, HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob"));
  }
  // Counts lines instead of comparing the log as a whole, since the order in which the two copies
  // are written is not part of what is tested.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.ends_with("updated successfully"); }),
            2);
}

// The messages in the organizer's inbox share the event's UID, but are no copies of it: an answer
// leaves them as they were sent.
TEST_F(RepliesTest, MessagesInTheOrganizersInboxAreNoCopies) {
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));
  const std::string reply =
      "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nPRODID:-//test//EN\r\nVERSION:2.0\r\n" +
      Vevent({"ATTENDEE;PARTSTAT=TENTATIVE:mailto:bob@example.org", "DTSTAMP:20240101T000000Z",
              "ORGANIZER:mailto:alice@example.org", "UID:u1"}) +
      "END:VCALENDAR\r\n";
  // The message names bob with TENTATIVE, so it would visibly change if it were taken for a copy.
  // The propagation is called directly below, because a store by bob would also deliver a REPLY of
  // its own to this inbox.
  Insert("/alice/calendars/inbox/", "r1.ics", reply);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(sched::PropagateStatusToOrganizer(*pool_, "alice@example.org", "bob@example.org",
                                                "u1", "ACCEPTED"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Stored("/alice/calendars/inbox/r1.ics").first, reply);
  EXPECT_THAT(Stored("/alice/calendars/work/u1.ics").first,
              HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob"));
}

TEST_F(RepliesTest, OnlyExactUidMatchesInTheOrganizersCalendarsChange) {
  // The UID's "%" and "_" make the pre-selection match "aXcYe" too; "a%c_e" is inside the
  // RELATED-TO of another event; carol's copy is not the organizer's.
  const std::string uid = "a%c_e";
  Insert(kAliceWork, "exact.ics", OrganizerCopy(uid));
  Insert(kAliceWork, "lookalike.ics", OrganizerCopy("aXcYe"));
  const std::string related = Calendar(
      Vevent({"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org", "DTSTAMP:20240101T000000Z",
              "ORGANIZER:mailto:alice@example.org", "RELATED-TO:" + uid, "UID:other"}));
  Insert(kAliceWork, "related.ics", related);
  Insert("/carol/calendars/home/", "exact.ics", OrganizerCopy(uid));

  // Taken before bob's store, so his new x.ics is not in the list and the loop below covers just
  // the rows that existed beforehand.
  const auto before = Rows("SELECT path, data, etag FROM calendar_objects ORDER BY path");
  const Lines log = Logged([&] {
    ASSERT_TRUE(Put("bob", "/bob/calendars/home/x.ics", AttendeeCopy(uid, "bob", "ACCEPTED")));
  });

  EXPECT_THAT(Stored("/alice/calendars/work/exact.ics").first,
              HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob@Example.ORG"));
  for (const auto& row : before) {
    if (row.text(0) == "/alice/calendars/work/exact.ics") continue;
    SCOPED_TRACE(row.text(0));
    const auto [data, etag] = Stored(row.text(0));
    EXPECT_EQ(data, row.text(1));
    // Comparing the etag as well catches a row whose data stayed the same but whose etag was
    // changed.
    EXPECT_EQ(etag, row.text(2));
  }
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.starts_with("[scheduling] Updating"); }),
      1);
}

TEST_F(RepliesTest, UidWithLikeEscapeCharacterStillFindsTheCopy) {
  // A backslash is LIKE's escape character: it must neither hide the copy nor break the search.
  const std::pair<std::string, std::string> cases[] = {{"inside.ics", "a\\b"},
                                                       {"at-end.ics", "ends-with\\"}};
  // The doubled backslashes are C++ escapes, so the UIDs are a\b and ends-with\. Put into a LIKE
  // pattern unescaped, the first would match "ab" and not itself, and the second would take away
  // the special meaning of whatever follows it in the pattern.
  for (const auto& [file, uid] : cases) {
    SCOPED_TRACE(uid);
    Insert(kAliceWork, file, OrganizerCopy(uid));
    const Lines log = Logged([&] {
      ASSERT_TRUE(Put("bob", "/bob/calendars/home/" + file, AttendeeCopy(uid, "bob", "ACCEPTED")));
    });
    EXPECT_THAT(Stored(kAliceWork + file).first,
                HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob@Example.ORG"));
    EXPECT_THAT(log, ::testing::Contains("[scheduling] Organizer's copy " + (kAliceWork + file) +
                                         " updated successfully"));
  }
}

TEST_F(RepliesTest, OrganizerLookup) {
  struct Case {
    const char* name;
    const char* organizer;  // as in the answer's ORGANIZER, before "@example.org"
    const char* wantOrganizer;
    Lines wantAfterSearch;
  };
  // Dave's name has a capital letter, so the lower-case organizer address never finds him.
  const Case cases[] = {
      {"LocalPartFound",
       "alice",
       "alice@example.org",
       {"[scheduling] Updating bob@example.org status to ACCEPTED in organizer's copy "
        "/alice/calendars/work/LocalPartFound.ics",
        "[scheduling] Organizer's copy /alice/calendars/work/LocalPartFound.ics updated "
        "successfully"}},
      {"NoSuchUser",
       "nobody",
       "nobody@example.org",
       {"[scheduling] Could not find organizer user nobody@example.org: no rows in result set"}},
      {"CapitalizedUserName",
       "Dave",
       "dave@example.org",
       {"[scheduling] Could not find organizer user dave@example.org: no rows in result set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Insert(kAliceWork, std::string(c.name) + ".ics", OrganizerCopy(c.name));
    const Lines log = Logged([&] {
      ASSERT_TRUE(Put("bob", "/bob/calendars/home/" + std::string(c.name) + ".ics",
                      AttendeeCopy(c.name, "bob", "ACCEPTED", c.organizer)));
    });
    // Guards the access to log[1] and the range from begin() + 2 below. log[0] is the store's line
    // and log[1] the search; what follows depends on whether the organizer was found.
    ASSERT_GE(log.size(), 2u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[1], "[scheduling] Searching for original event UID " + std::string(c.name) +
                          " for organizer " + c.wantOrganizer)
        << ::testing::PrintToString(log);
    EXPECT_THAT(Lines(log.begin() + 2, log.end()), ElementsAreArray(c.wantAfterSearch));
  }
}

TEST_F(RepliesTest, OrganizerAtAnotherDomainIsFoundByLocalPart) {
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));
  // Only the domain of ORGANIZER differs from alice's address in her own copy. The answer still
  // reaches her calendar, so the part before the "@" must be what finds the user.
  const std::string answer = Calendar(
      Vevent({"ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org", "DTSTAMP:20240101T000000Z",
              "ORGANIZER:mailto:alice@elsewhere.test", "UID:u1"}));
  const Lines log = Logged([&] { ASSERT_TRUE(Put("bob", "/bob/calendars/home/u1.ics", answer)); });
  EXPECT_THAT(Stored("/alice/calendars/work/u1.ics").first,
              HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob@Example.ORG"));
  EXPECT_EQ(log.back(),
            "[scheduling] Organizer's copy /alice/calendars/work/u1.ics updated "
            "successfully");
}

TEST_F(RepliesTest, AttendeeNotInTheCopyChangesNothing) {
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));
  const auto before = Stored("/alice/calendars/work/u1.ics");
  const Lines log = Logged([&] {
    ASSERT_TRUE(Put("erin", "/erin/calendars/home/u1.ics", AttendeeCopy("u1", "erin", "ACCEPTED")));
  });
  EXPECT_EQ(Stored("/alice/calendars/work/u1.ics"), before);
  // The copy is searched for, but no "Updating" or "updated successfully" line may follow.
  // Together with the unchanged data and etag this shows that a copy without the attendee is not
  // written at all.
  EXPECT_THAT(log, ElementsAre("[scheduling] Attendee erin@example.org updated event. "
                               "Propagating to organizer alice@example.org",
                               "[scheduling] Searching for original event UID u1 for organizer "
                               "alice@example.org"));
}

// The organizer stores an edit after the propagation has read the copy and before it writes:
// the edit stays, and the answer is applied on top of it.
TEST_F(RepliesTest, OrganizersStoreBetweenReadAndWriteIsNeverLost) {
  const std::string path = "/alice/calendars/work/u1.ics";
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));

  // Hold the row: the propagation reads it, then waits on the lock with its write.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx) << tx.error().text();
  // A row locked FOR UPDATE blocks other writers but not a plain SELECT in PostgreSQL. The
  // propagation can therefore still read the old text and gets stuck only at its UPDATE.
  ASSERT_TRUE(tx->query("SELECT 1 FROM calendar_objects WHERE path = $1 FOR UPDATE", {path}));

  ::testing::internal::CaptureStderr();
  // The capture is opened by hand here because Logged waits for the background work, and that
  // cannot finish while this test holds the lock.
  ASSERT_TRUE(Put("bob", "/bob/calendars/home/u1.ics", AttendeeCopy("u1", "bob", "ACCEPTED")));

  // Polls until a session is seen waiting for a lock with that UPDATE, for up to 200 rounds of 50
  // ms, about ten seconds. The polling query contains the searched text itself, but it waits for
  // no lock and so does not count itself.
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    auto rows = Rows(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
        "'%UPDATE calendar_objects SET data%'");
    waiting = !rows.empty() && rows[0].int64(0) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without this check the edit might be committed before the propagation had read the copy, and
  // the test would pass without testing the overlap.
  ASSERT_TRUE(waiting) << "the propagation never tried to write";

  const std::string edited = OrganizerCopy("u1", "alice", "Planning (moved)");
  ASSERT_TRUE(tx->exec("UPDATE calendar_objects SET data = $1, etag = $2 WHERE path = $3",
                       {edited, store::EntityTag(edited), path}));
  // The commit releases the lock, and the waiting write now meets a row that is no longer the one
  // it read.
  ASSERT_TRUE(tx->commit());

  b_->WaitForBackgroundTasks();
  const Lines log = SchedulingLines(::testing::internal::GetCapturedStderr());

  const auto [data, etag] = Stored(path);
  // Both changes must be there: a summary of "Planning" would mean that the organizer's edit was
  // overwritten, and NEEDS-ACTION for bob that his answer was dropped.
  EXPECT_EQ(data, Calendar(Vevent({"ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob@Example.ORG",
                                   "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol@example.org",
                                   "DTSTAMP:20240101T000000Z", "DTSTART:20300101T100000Z",
                                   "ORGANIZER:mailto:alice@example.org", "SEQUENCE:2",
                                   "SUMMARY:Planning (moved)", "UID:u1"})));
  EXPECT_EQ(etag, store::EntityTag(data));
  EXPECT_EQ(log.back(), "[scheduling] Organizer's copy " + path + " updated successfully");
}

// Two attendees answering at once both end up in the copy, round after round.
TEST_F(RepliesTest, ConcurrentAnswersOfTwoAttendeesAreBothKept) {
  const std::string path = "/alice/calendars/work/u1.ics";
  Insert(kAliceWork, "u1.ics", OrganizerCopy("u1"));
  const auto bobAnswer = *ical::ParseCalendar(AttendeeCopy("u1", "bob", "ACCEPTED"));
  const auto carolAnswer = *ical::ParseCalendar(AttendeeCopy("u1", "carol", "DECLINED"));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Each round starts again with both attendees at NEEDS-ACTION; otherwise the answers kept from
    // the round before would satisfy the checks. The attendees' own copies are not reset, so from
    // the second round on the same answer is stored over itself and must still be propagated.
    const std::string reset = OrganizerCopy("u1");
    ASSERT_EQ(Exec("UPDATE calendar_objects SET data = $1, etag = $2 WHERE path = $3",
                   {reset, store::EntityTag(reset), path}),
              1);
    ::testing::internal::CaptureStderr();
    std::thread bob([&] {
      EXPECT_TRUE(
          b_->PutCalendarObject(As(*b_, "bob"), "/bob/calendars/home/u1.ics", bobAnswer, {}));
    });
    std::thread carol([&] {
      EXPECT_TRUE(
          b_->PutCalendarObject(As(*b_, "carol"), "/carol/calendars/home/u1.ics", carolAnswer, {}));
    });
    // The threads are joined before the wait, because a store still running could queue its work
    // after the wait had ended. Joining within the round also keeps the captured references valid.
    bob.join();
    carol.join();
    b_->WaitForBackgroundTasks();
    (void)::testing::internal::GetCapturedStderr();
    const std::string data = Stored(path).first;
    EXPECT_THAT(data, HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:MAILTO:Bob@Example.ORG\r\n"));
    EXPECT_THAT(data, HasSubstr("ATTENDEE;PARTSTAT=DECLINED:mailto:carol@example.org\r\n"));
  }
}

TEST_F(RepliesTest, OrganizersStoreMailsEveryOtherAttendee) {
  const std::string ics = Calendar(
      Vevent({"ATTENDEE:mailto:alice@example.org", "ATTENDEE;RSVP=TRUE:mailto:bob@example.net",
              "ATTENDEE:MAILTO:Carol@Example.net", "DTSTAMP:20240101T000000Z",
              "ORGANIZER:mailto:alice@example.org", "SUMMARY:Kick-off", "UID:k1"}));
  const Lines log = Logged([&] { ASSERT_TRUE(Put("alice", "/alice/calendars/work/k1.ics", ics)); });

  const auto sessions = smtp_->sessions(2);
  ASSERT_EQ(sessions.size(), 2u);
  // A set, because the two mails may arrive in either order. Lines starting with "C: " are the
  // client's side of the session.
  std::set<std::string> recipients;
  for (const Lines& s : sessions) {
    for (const std::string& l : s) {
      if (l.starts_with("C: RCPT TO:")) recipients.insert(l);
    }
    EXPECT_THAT(s, ::testing::Contains("C: MAIL FROM:<alice@example.org>"));
    EXPECT_THAT(s, ::testing::Contains("C: Subject: Invitation: Kick-off"));
    EXPECT_THAT(s, ::testing::Contains("C: METHOD:REQUEST"));
    // Checked in both mails: bob's entry is sent with RSVP=FALSE although the stored event says
    // TRUE.
    EXPECT_THAT(s, ::testing::Contains("C: ATTENDEE;RSVP=FALSE:mailto:bob@example.net"));
  }
  // Alice is listed as an attendee but gets no mail, being the organizer herself. Carol's address
  // keeps the capital letters it has in the event.
  EXPECT_THAT(recipients, UnorderedElementsAre("C: RCPT TO:<bob@example.net>",
                                               "C: RCPT TO:<Carol@Example.net>"));
  EXPECT_THAT(
      log, UnorderedElementsAre("[email] Successfully sent iMIP invitation to bob@example.net",
                                "[email] Successfully sent iMIP invitation to Carol@Example.net"));
}

TEST_F(RepliesTest, TasksAndStoresIntoOtherUsersCalendarsMailNobody) {
  // Has an organizer and an outside attendee just like the event that is mailed in the test above,
  // so being a VTODO is what must keep it from being sent.
  const std::string task = Calendar(
      "BEGIN:VTODO\r\nATTENDEE:mailto:bob@example.net\r\nDTSTAMP:20240101T000000Z\r\n"
      "ORGANIZER:mailto:alice@example.org\r\nUID:t1\r\nEND:VTODO\r\n");
  const std::string event =
      Calendar(Vevent({"ATTENDEE:mailto:carol@example.net", "DTSTAMP:20240101T000000Z", "UID:e1"}));
  const Lines log = Logged([&] {
    ASSERT_TRUE(Put("alice", "/alice/calendars/work/t1.ics", task));
    // bob may write alice's home calendar, but he sends no invitations from it.
    ASSERT_TRUE(Put("bob", "/alice/calendars/home/e1.ics", event));
  });
  EXPECT_THAT(log, IsEmpty());
  EXPECT_FALSE(smtp_->connected());
}

// Adds the /respond page to the fixture: Serve hands a request to the handler directly, without a
// network, and the answer then takes the same way into alice's copy as in the tests above. SetUp
// puts three objects into her work calendar: one that lists bob, one that does not, and one that
// carol organizes.
class RespondTest : public RepliesTest {
 protected:
  void SetUp() override {
    RepliesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The "&", "<" and ">" in the summary are there for the page test, which expects them escaped
    // in the HTML.
    Insert(kAliceWork, "u1.ics", OrganizerCopy("u1", "alice", "Planning & <review>"));
    Insert(kAliceWork, "other.ics",
           Calendar(Vevent({"ATTENDEE:mailto:carol@example.org", "DTSTAMP:20240101T000000Z",
                            "ORGANIZER:mailto:alice@example.org", "UID:o1"})));
    // In alice's calendar, but organized by carol: alice's copy is no organizer's.
    Insert(kAliceWork, "carols.ics",
           Calendar(Vevent({"ATTENDEE:mailto:bob@example.org", "DTSTAMP:20240101T000000Z",
                            "ORGANIZER:mailto:carol@example.org", "UID:c1"})));
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Builds a request as the given user, with no login step. The query goes into both target and
  // rawQuery, and the form, if there is one, into the body, so a test can send the answer in
  // either or in both.
  http::BufferedResponse Serve(const std::string& user, const std::string& method,
                               const std::string& query, const std::string& form = "",
                               const Headers& headers = {}) {
    http::Request r;
    r.method = method;
    r.path = "/respond";
    r.target = query.empty() ? "/respond" : "/respond?" + query;
    r.rawQuery = query;
    r.host = "cal.example.org";
    r.body = form;
    if (!form.empty()) r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    // A form of this site's pages, unless a case says otherwise.
    if (method == "POST") r.headers.set("Referer", "https://cal.example.org/respond");
    // Set after the defaults so that a case can replace them: {"Referer", ""} blanks the Referer
    // that a POST gets above.
    for (const auto& [name, value] : headers) r.headers.set(name, value);
    r.ctx = As(*b_, user);
    http::BufferedResponse w;
    // As main wires it, from the configuration's public_url and email_domain.
    web::RespondHandler(*b_, {b_->BasePath(), "example.org", "https://cal.example.org/"})
        .serve(w, r);
    return w;
  }

  std::string BobsEntry() { return BobsEntryIn(Stored("/alice/calendars/work/u1.ics").first); }

  // %2F stands for "/" and %40 for "@", so this is bob's ACCEPTED for
  // /alice/calendars/work/u1.ics.
  static constexpr const char* kAccept =
      "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics&attendee=bob%40example.org&status=ACCEPTED";
};

TEST_F(RespondTest, PageConfirmsAndItsFormRecordsTheAnswer) {
  // The attendee in the link may differ from the user's address in letter case.
  const std::string query =
      "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics&attendee=Bob%40Example.org&status=ACCEPTED";
  http::BufferedResponse page = Serve("bob", "GET", query);
  ASSERT_EQ(page.status(), 200) << page.body();
  EXPECT_EQ(page.headers().get("Content-Type"), "text/html; charset=utf-8");
  // Keeps browsers from showing the page in a frame, where another site could trick the user into
  // pressing the button.
  EXPECT_EQ(page.headers().get("X-Frame-Options"), "DENY");
  // The stored summary, although the event is confidential to everybody but its owner: bob is
  // invited to it.
  EXPECT_THAT(page.body(), HasSubstr("<h1>Planning &amp; &lt;review&gt;</h1>"));
  EXPECT_THAT(page.body(), HasSubstr("<button type=\"submit\">Accept</button>"));
  // A GET may only show the page. Waiting first makes sure that an answer wrongly recorded in the
  // background would be seen by the check that follows.
  b_->WaitForBackgroundTasks();
  EXPECT_EQ(BobsEntry(), "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:");

  // What the browser posts: the same URL with the hidden fields, from the same origin.
  http::BufferedResponse done;
  const Lines log = Logged([&] {
    done = Serve("bob", "POST", query,
                 "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics&attendee=Bob%40Example.org&status="
                 "ACCEPTED",
                 {{"Origin", "https://cal.example.org"}, {"Sec-Fetch-Site", "same-origin"}});
  });
  ASSERT_EQ(done.status(), 200) << done.body();
  EXPECT_THAT(done.body(), HasSubstr("Your answer (ACCEPTED)"));
  EXPECT_EQ(BobsEntry(), "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:");
  EXPECT_EQ(log.back(),
            "[scheduling] Organizer's copy /alice/calendars/work/u1.ics updated successfully");
}

TEST_F(RespondTest, FormBodyAloneCarriesTheAnswer) {
  // The query is empty here, so path, attendee and status can come only from the form. DECLINED
  // also covers the status that the test above does not send.
  Logged([&] {
    http::BufferedResponse w = Serve("bob", "POST", "",
                                     "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics&attendee=bob%"
                                     "40example.org&status=DECLINED");
    EXPECT_EQ(w.status(), 200) << w.body();
  });
  EXPECT_EQ(BobsEntry(), "ATTENDEE;PARTSTAT=DECLINED;RSVP=TRUE:");
}

// Invitations go to people without any grant on the organizer's calendar: carol may not read
// alice's home calendar, but she is listed in the event and answers for herself.
TEST_F(RespondTest, InvitedAttendeeNeedsNoGrant) {
  Insert(kAliceHome, "h1.ics", OrganizerCopy("h1"));
  Logged([&] {
    http::BufferedResponse w = Serve(
        "carol", "POST",
        "path=%2Falice%2Fcalendars%2Fhome%2Fh1.ics&attendee=carol%40example.org&status=ACCEPTED");
    EXPECT_EQ(w.status(), 200) << w.body();
  });
  // Carol's entry has no RSVP, so PARTSTAT is its single parameter before and after the answer.
  EXPECT_THAT(Stored("/alice/calendars/home/h1.ics").first,
              HasSubstr("ATTENDEE;PARTSTAT=ACCEPTED:mailto:carol@example.org"));
}

TEST_F(RespondTest, RefusalsChangeNothing) {
  // One refused request per case. The requests carry no form body, so the query alone gives the
  // answer, and `headers` replaces or adds to what Serve sets. The wanted status is 400 for an
  // unusable answer, 403 for the wrong user or site, 404 where there is nothing to answer and 405
  // for the method.
  struct Case {
    const char* name;
    const char* user;
    const char* method;
    std::string query;
    Headers headers;
    int wantStatus;
    const char* wantBody;
  };
  const Case cases[] = {
      {"TentativeIsNoAnswerHere",
       "bob",
       "POST",
       "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics&attendee=bob%40example.org&status=TENTATIVE",
       {},
       400,
       "status must be ACCEPTED or DECLINED\n"},
      {"NoStatus",
       "bob",
       "GET",
       "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics&attendee=bob%40example.org",
       {},
       400,
       "status must be ACCEPTED or DECLINED\n"},
      {"AnotherUsersAnswer", "carol", "POST", kAccept, {}, 403, "not the invited attendee\n"},
      {"AnotherUsersPage", "carol", "GET", kAccept, {}, 403, "not the invited attendee\n"},
      {"PostFromAnotherSite",
       "bob",
       "POST",
       kAccept,
       {{"Origin", "https://evil.test"}},
       403,
       "cross-site request refused\n"},
      {"CrossSiteFetch",
       "bob",
       "POST",
       kAccept,
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross-site request refused\n"},
      {"PostThatShowsNoOrigin",
       "bob",
       "POST",
       kAccept,
       {{"Referer", ""}},
       403,
       "cross-site request refused\n"},
      {"NotInvited",
       "erin",
       "POST",
       "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics&attendee=erin%40example.org&status=ACCEPTED",
       {},
       404,
       "calendar object not found\n"},
      {"NoSuchObject",
       "bob",
       "POST",
       "path=%2Falice%2Fcalendars%2Fwork%2Fnone.ics&attendee=bob%40example.org&status=ACCEPTED",
       {},
       404,
       "calendar object not found\n"},
      {"NoSuchCalendar",
       "bob",
       "GET",
       "path=%2Falice%2Fcalendars%2Fnone%2Fu1.ics&attendee=bob%40example.org&status=ACCEPTED",
       {},
       404,
       "404 Not Found: calendar not found\n"},
      {"NotListed",
       "bob",
       "POST",
       "path=%2Falice%2Fcalendars%2Fwork%2Fother.ics&attendee=bob%40example.org&status=ACCEPTED",
       {},
       404,
       "calendar object not found\n"},
      // An existing object that does not list the user answers like a missing one, and one that
      // lists them but that its calendar's owner does not organize takes no answer.
      {"NotTheOrganizersCopy",
       "bob",
       "POST",
       "path=%2Falice%2Fcalendars%2Fwork%2Fcarols.ics&attendee=bob%40example.org&status=ACCEPTED",
       {},
       404,
       "calendar object not found\n"},
      {"OtherMethod", "bob", "PUT", kAccept, {}, 405, "method not allowed\n"},
      // No stored path holds a NUL byte or malformed UTF-8, and the database takes neither.
      {"PathWithNulByte",
       "bob",
       "POST",
       "path=%2Falice%2Fcalendars%2Fwork%2Fu1.ics%00&attendee=bob%40example.org&status=ACCEPTED",
       {},
       404,
       "calendar object not found\n"},
      {"PathNotUtf8",
       "bob",
       "GET",
       "path=%2Falice%2Fcalendars%2Fw%FF%2Fu1.ics&attendee=bob%40example.org&status=ACCEPTED",
       {},
       404,
       "calendar object not found\n"},
  };
  // One snapshot covers the whole table of cases, so a change made by any of them shows in the
  // comparison at the end, though not which case made it.
  const auto before = Rows("SELECT path, data, etag FROM calendar_objects ORDER BY path");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::BufferedResponse w = Serve(c.user, c.method, c.query, "", c.headers);
    EXPECT_EQ(w.status(), c.wantStatus);
    EXPECT_EQ(w.body(), c.wantBody);
  }
  // Without the wait, a change still on its way in a background task would be missed by the second
  // snapshot.
  b_->WaitForBackgroundTasks();
  const auto after = Rows("SELECT path, data, etag FROM calendar_objects ORDER BY path");
  // Fatal, because the loop uses one index for both lists. With equal sizes and both sorted by
  // path, the same index stands for the same object unless one was replaced by another.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].text(1), before[i].text(1)) << after[i].text(0);
    EXPECT_EQ(after[i].text(2), before[i].text(2)) << after[i].text(0);
  }
}

}  // namespace
