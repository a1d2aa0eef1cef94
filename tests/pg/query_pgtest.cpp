// calendar-query, free-busy and addressbook-query against a real database: the filters, parsed
// as a client sends them, answer what matches the requester's view of the objects, so that a
// reader learns nothing of a private item or of a confidential item's hidden text.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "dav/xml_request.hpp"
#include "ical/ical.hpp"
#include "pg_fixture.hpp"
#include "store/object_table.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Names = std::set<std::string>;

// alice owns work and reads it whole, bob may only read it; the aggregate shows work to both.
constexpr const char* kConfig = R"(
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    access: [{user: bob, mode: read}]
aggregates:
  - id: all
    owner: alice
    sources: [work]
    access: [{user: bob}]
address_books:
  - id: main
    owner: alice
    access: [{user: bob, mode: read}]
)";

// The trailing slash is part of each path: the Put helpers append the file name directly, and the
// raw INSERT further down finds the calendar by comparing its stored path with kWork.
constexpr const char* kWork = "/alice/calendars/work/";
constexpr const char* kAll = "/alice/calendars/all/";
constexpr const char* kBook = "/alice/addressbooks/main/";

// The components must end in CRLF themselves, because END:VCALENDAR is appended straight after
// them. Item returns text of that form, so several items can be joined with + into one object.
std::string Calendar(const std::string& components) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + components +
         "END:VCALENDAR\r\n";
}

// The property lines must each end in CRLF. Two items with the same UID in one Calendar form one
// recurring object: weekly.ics joins a master and an override, tied together by RECURRENCE-ID.
std::string Item(const std::string& kind, const std::string& uid, const std::string& lines) {
  return "BEGIN:" + kind + "\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n" + lines +
         "END:" + kind + "\r\n";
}

// The fixture calendar, by file name. Times in the comments are UTC.
const std::vector<std::pair<std::string, std::string>>& Fixture() {
  // Built once and returned by reference, so the tests share one list. It holds eight objects, and
  // a change here reaches further than this table: kEvents, the totals of 12 and 9 in the listing
  // test and the free-busy periods are all written out from it.
  static const std::vector<std::pair<std::string, std::string>> objects = {
      // 10 June 08:00-09:00.
      {"tz.ics", Calendar(Item("VEVENT", "tz",
                               "DTSTART;TZID=Europe/Berlin:20240610T100000\r\n"
                               "DTEND;TZID=Europe/Berlin:20240610T110000\r\nSUMMARY:Planning "
                               "meeting\r\nCLASS:PUBLIC\r\n"
                               "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"))},
      // 12 June, the whole day.
      {"allday.ics", Calendar(Item("VEVENT", "allday",
                                   "DTSTART;VALUE=DATE:20240612\r\nSUMMARY:Holiday\r\n"
                                   "CLASS:PUBLIC\r\n"))},
      // 11 June 22:00-23:00.
      {"floating.ics", Calendar(Item("VEVENT", "floating",
                                     "DTSTART:20240611T220000\r\nDTEND:20240611T230000\r\n"
                                     "SUMMARY:Late call\r\nCLASS:PUBLIC\r\n"))},
      // Mondays 13:00-14:00 from 3 June, five times; 10 June removed, 17 June moved to
      // 19 June 09:00-10:00.
      {"weekly.ics", Calendar(Item("VEVENT", "weekly",
                                   "DTSTART:20240603T130000Z\r\nDTEND:20240603T140000Z\r\n"
                                   "RRULE:FREQ=WEEKLY;COUNT=5\r\nEXDATE:20240610T130000Z\r\n"
                                   "SUMMARY:Weekly sync\r\nCLASS:PUBLIC\r\n") +
                              Item("VEVENT", "weekly",
                                   "RECURRENCE-ID:20240617T130000Z\r\nDTSTART:20240619T090000Z\r\n"
                                   "DTEND:20240619T100000Z\r\nSUMMARY:Weekly sync (moved)\r\n"
                                   "CLASS:PUBLIC\r\n"))},
      // Due 14 June 17:00.
      {"task.ics", Calendar(Item("VTODO", "task",
                                 "DUE:20240614T170000Z\r\nSUMMARY:Write report\r\n"
                                 "STATUS:NEEDS-ACTION\r\nCLASS:PUBLIC\r\n"))},
      {"done.ics", Calendar(Item("VTODO", "done",
                                 "COMPLETED:20240601T120000Z\r\nSTATUS:COMPLETED\r\n"
                                 "SUMMARY:Old task\r\nCLASS:PUBLIC\r\n"))},
      // 13 June 15:00-16:00; a reader sees it as "Busy".
      {"conf.ics", Calendar(Item("VEVENT", "conf",
                                 "DTSTART:20240613T150000Z\r\nDTEND:20240613T160000Z\r\n"
                                 "SUMMARY:Salary talk\r\nDESCRIPTION:secret\r\n"
                                 "CLASS:CONFIDENTIAL\r\n"))},
      // 14 June 09:00-10:00; a reader does not see it at all.
      {"priv.ics", Calendar(Item("VEVENT", "priv",
                                 "DTSTART:20240614T090000Z\r\nDTEND:20240614T100000Z\r\n"
                                 "SUMMARY:Doctor\r\nCLASS:PRIVATE\r\n"))},
  };
  return objects;
}

// Each test gets a backend built from kConfig. The Put helpers write as alice, who owns both
// collections, and the query helpers then take the requester by name, so that the same stored
// objects can be compared as the owner and as a reader see them.
class QueryTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the code would go on to open a backend on a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  core::Context User(const std::string& name) const { return As(*b_, name); }

  // The text has to parse before it is stored, so an object with broken text cannot be set up this
  // way; the listing test inserts such rows by SQL. A failed ASSERT ends only this helper, not the
  // calling test.
  void PutCalendar(const std::string& file, const std::string& text) {
    auto cal = ical::ParseCalendar(text);
    ASSERT_TRUE(cal) << file << ": " << cal.error().text();
    auto r = b_->PutCalendarObject(User("alice"), std::string(kWork) + file, *cal, {});
    ASSERT_TRUE(r) << file << ": " << r.error().text();
  }

  void PutCard(const std::string& file, const std::string& text) {
    auto card = ical::ParseVCard(text);
    ASSERT_TRUE(card) << file << ": " << card.error().text();
    auto r = b_->PutAddressObject(User("alice"), std::string(kBook) + file, *card, {});
    ASSERT_TRUE(r) << file << ": " << r.error().text();
  }

  // The request a client sends: a REPORT body parsed as the handler parses it.
  static core::Result<dav::ReportRequest> Parse(const std::string& body) {
    // EXPECT is used because ASSERT needs a function returning void. A failed parse is recorded
    // here and the result is still returned, so callers must test it before they use the request.
    auto r = dav::ParseReport(body);
    EXPECT_TRUE(r) << body << ": " << r.error().text();
    return r;
  }

  // The file names a calendar-query with the filter holding `inner` in VCALENDAR answers; an
  // aggregate's "work__" prefix is taken off.
  // `zone` is the request's time zone element ("" for none).
  Names CalendarQuery(const std::string& user, const std::string& path, const std::string& inner,
                      const std::string& zone = "") {
    auto rep = Parse(
        "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
        "<D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">" +
        inner + "</C:comp-filter></C:filter>" + zone + "</C:calendar-query>");
    // No fixture file bears this marker, so even a case that expects an empty set does not match
    // after a failure. "<failed>" below serves the same end.
    if (!rep) return {"<unparsed>"};
    // With the objects' data, and as a getetag-only query, which the index may answer.
    Names answers[2];
    // The flag doubles as the array index: answers[1] is the run with data, answers[0] the one
    // without. Both runs use the same parsed filter.
    for (bool wanted : {true, false}) {
      dav::DataRequest req;
      req.wanted = wanted;
      auto r = b_->QueryCalendarObjects(User(user), path, rep->calendarQuery, req);
      EXPECT_TRUE(r) << r.error().text();
      if (!r) return {"<failed>"};
      for (const auto& o : *r) {
        std::string name = core::LastSegment(o.Path);
        // Six is the length of "work__", so work__tz.ics becomes tz.ics and one expected set
        // serves both the calendar and the aggregate. The names go into a set, so the order of the
        // rows does not count.
        if (name.starts_with("work__")) name = name.substr(6);
        answers[wanted].insert(name);
      }
    }
    // This makes each call a double check: the two ways of answering must agree with each other
    // before the caller compares the result with its own expectation.
    EXPECT_EQ(answers[true], answers[false]) << "index and text disagree";
    return answers[true];
  }

  // Every row as an earlier version left it: not indexed yet.
  void ForgetTheIndex() {
    // Only the index columns are emptied; data and etag stay. The running backend is kept as well,
    // so the queries that follow must work from the stored text until Restart fills the columns
    // again.
    Exec(
        "UPDATE calendar_objects SET readable = NULL, components = NULL, reader_class = NULL, "
        "first_start = NULL, last_end = NULL");
  }

  // A start on the same database, which indexes what is not yet.
  void Restart() {
    // The old backend is destroyed before the new one is opened, so two never work on the database
    // at once. The rows survive, since they live in the database and not in the backend.
    b_.reset();
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  // The written free-busy answer for `range` (the attributes of a time-range).
  std::string FreeBusy(const std::string& user, const std::string& path, const std::string& range) {
    // The range is pasted in as raw attributes, so it has to carry its own quotes, as in
    // start="20240610T000000Z" end="20240620T000000Z".
    auto rep = Parse("<C:free-busy-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><C:time-range " +
                     range + "/></C:free-busy-query>");
    if (!rep) return "<unparsed>";
    auto cal = b_->FreeBusy(User(user), path, rep->freeBusyRange);
    EXPECT_TRUE(cal) << cal.error().text();
    if (!cal) return "<failed>";
    // The first star takes the value out of the result, the second reaches the calendar it points
    // to. Writing it out lets the tests check the exact text of the answer.
    auto text = ical::WriteCalendar(**cal);
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : "<unwritten>";
  }

  // Null until SetUp succeeds, and for a moment during Restart. User and the query helpers
  // dereference it, so they need a SetUp that went through.
  std::unique_ptr<backend::DBBackend> b_;
};

struct FilterCase {
  const char* name;
  std::string inner;  // inside the VCALENDAR comp-filter
  Names owner;        // what alice finds
  Names reader;       // what bob finds
};

// Both times are UTC in the basic form, such as 20240610T080000Z. The end is exclusive on both
// sides: an all-day event on 12 June ends at 13 June 00:00 and is not found by a range that starts
// at that instant.
std::string Range(const char* comp, const char* start, const char* end) {
  return std::string("<C:comp-filter name=\"") + comp + "\"><C:time-range start=\"" + start +
         "\" end=\"" + end + "\"/></C:comp-filter>";
}

// The match looks for a substring and ignores ASCII case, so "salary" finds "Salary talk". The
// text goes into the XML unescaped and must hold no markup characters. With negate, an object is
// found when the text is absent.
std::string Text(const char* comp, const char* prop, const char* text, bool negate = false) {
  return std::string("<C:comp-filter name=\"") + comp + "\"><C:prop-filter name=\"" + prop +
         "\"><C:text-match" + (negate ? " negate-condition=\"yes\"" : "") + ">" + text +
         "</C:text-match></C:prop-filter></C:comp-filter>";
}

// The events as bob finds them: conf.ics is here because he sees it as busy time, priv.ics is not.
// The owner's set is this one plus priv.ics.
const Names kEvents = {"tz.ics", "allday.ics", "floating.ics", "weekly.ics", "conf.ics"};

// The same answers on the calendar and through the aggregate, which shows it to both.
TEST_F(QueryTest, FiltersAnswerWhatMatchesTheRequestersView) {
  for (const auto& [file, text] : Fixture()) PutCalendar(file, text);
  Names allEvents = kEvents;
  allEvents.insert("priv.ics");
  // The windows are placed where a misreading would change the answer. Berlin is two hours ahead
  // in June, so 10:00 there is 08:00 UTC, and a search from 09:30 UTC must miss tz.ics. The series
  // has starts on 3, 10, 17 and 24 June and 1 July: the excluded 10 June still counts towards
  // COUNT=5, so 1 July is found and 8 July is not.
  const FilterCase cases[] = {
      {"Everything", "", {}, {}},
      {"Events", "<C:comp-filter name=\"VEVENT\"/>", allEvents, kEvents},
      {"Tasks",
       "<C:comp-filter name=\"VTODO\"/>",
       {"task.ics", "done.ics"},
       {"task.ics", "done.ics"}},
      {"NoTasks", "<C:comp-filter name=\"VTODO\"><C:is-not-defined/></C:comp-filter>", allEvents,
       kEvents},
      {"ZonedTime",
       Range("VEVENT", "20240610T080000Z", "20240610T083000Z"),
       {"tz.ics"},
       {"tz.ics"}},
      {"ZonedTimeReadInItsZone", Range("VEVENT", "20240610T093000Z", "20240610T120000Z"), {}, {}},
      {"FloatingInUtc",
       Range("VEVENT", "20240611T225000Z", "20240611T231000Z"),
       {"floating.ics"},
       {"floating.ics"}},
      {"AllDayInUtc",
       Range("VEVENT", "20240612T230000Z", "20240613T000000Z"),
       {"allday.ics"},
       {"allday.ics"}},
      {"AllDayEndsAtMidnight", Range("VEVENT", "20240613T000000Z", "20240613T010000Z"), {}, {}},
      {"ExcludedInstance", Range("VEVENT", "20240610T120000Z", "20240610T150000Z"), {}, {}},
      {"MovedInstanceGone", Range("VEVENT", "20240617T120000Z", "20240617T150000Z"), {}, {}},
      {"MovedInstanceFound",
       Range("VEVENT", "20240619T093000Z", "20240619T094000Z"),
       {"weekly.ics"},
       {"weekly.ics"}},
      {"LastInstance",
       Range("VEVENT", "20240701T133000Z", "20240701T134000Z"),
       {"weekly.ics"},
       {"weekly.ics"}},
      {"AfterTheSeries", Range("VEVENT", "20240708T000000Z", "20240709T000000Z"), {}, {}},
      {"TaskDue",
       Range("VTODO", "20240614T000000Z", "20240615T000000Z"),
       {"task.ics"},
       {"task.ics"}},
      {"OpenTasks",
       "<C:comp-filter name=\"VTODO\"><C:prop-filter name=\"COMPLETED\"><C:is-not-defined/>"
       "</C:prop-filter></C:comp-filter>",
       {"task.ics"},
       {"task.ics"}},
      {"AttendeeAccepted",
       "<C:comp-filter name=\"VEVENT\"><C:prop-filter name=\"ATTENDEE\"><C:param-filter "
       "name=\"PARTSTAT\"><C:text-match>accepted</C:text-match></C:param-filter>"
       "</C:prop-filter></C:comp-filter>",
       {"tz.ics"},
       {"tz.ics"}},
      {"SummaryNotMeeting",
       Text("VEVENT", "SUMMARY", "meeting", true),
       {"allday.ics", "floating.ics", "weekly.ics", "conf.ics", "priv.ics"},
       {"allday.ics", "floating.ics", "weekly.ics", "conf.ics"}},
      // A reader matches the redacted copy: neither its hidden summary nor its description.
      {"ConfidentialSummary", Text("VEVENT", "SUMMARY", "salary"), {"conf.ics"}, {}},
      {"ConfidentialDescription", Text("VEVENT", "DESCRIPTION", "secret"), {"conf.ics"}, {}},
      {"RedactedSummary", Text("VEVENT", "SUMMARY", "busy"), {}, {"conf.ics"}},
      // A private item shows neither by its text nor by its time.
      {"PrivateSummary", Text("VEVENT", "SUMMARY", "doctor"), {"priv.ics"}, {}},
      {"PrivateTime",
       Range("VEVENT", "20240613T000000Z", "20240615T000000Z"),
       {"conf.ics", "priv.ics"},
       {"conf.ics"}},
  };
  // Taken from the fixture and not typed out, so the "Everything" case keeps up when an object is
  // added.
  Names every;
  for (const auto& [file, text] : Fixture()) every.insert(file);
  Names readable = every;
  readable.erase("priv.ics");
  // Indexed at store time, not indexed (read from the text), and indexed at the next start.
  for (const char* state : {"stored", "unindexed", "restarted"}) {
    SCOPED_TRACE(state);
    // The order of the states matters. The restart has index columns to fill only because the
    // state before it emptied them.
    if (std::string(state) == "unindexed") ForgetTheIndex();
    if (std::string(state) == "restarted") {
      Restart();
      // A row that was not indexed again would have NULL in readable and drop out of the count.
      // The private item is counted too: the column tells whether the text can be read, not who
      // may see it.
      EXPECT_EQ(Rows("SELECT count(*) FROM calendar_objects WHERE readable")[0].int64(0),
                static_cast<std::int64_t>(every.size()));
    }
    for (const FilterCase& c : cases) {
      SCOPED_TRACE(c.name);
      // This case has no inner filter, so tasks match as well as events. Its two sets in the table
      // are placeholders that are not compared; every and readable take their place.
      const bool all = std::string(c.name) == "Everything";
      for (const char* path : {kWork, kAll}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(CalendarQuery("alice", path, c.inner), all ? every : c.owner);
        EXPECT_EQ(CalendarQuery("bob", path, c.inner), all ? readable : c.reader);
      }
    }
  }
}

// Listings, multigets and queries that need no object data are answered from the index, and
// answer exactly what reading every row does: rows whose text does not read are left out, a
// reader sees what the privacy filter leaves (an empty CLASS hides, a missing one follows the
// default), and an object holding several kinds of component is read when a reader asks for one
// kind (they may see only some of its components).
TEST_F(QueryTest, AnswersWithoutDataEqualReadingEveryRow) {
  for (const auto& [file, text] : Fixture()) PutCalendar(file, text);
  // Plain SQL skips the backend's parsing and leaves the index columns unset, which gives rows
  // that still need indexing. The function returns the number of rows inserted: 1, or 0 if no
  // calendar had the path kWork.
  const auto insert = [&](const std::string& file, const std::string& text) {
    return Exec(
        "INSERT INTO calendar_objects (calendar_id, path, data, etag) SELECT id, "
        "path || $1, $2, '\"x\"' FROM calendars WHERE path = $3",
        {file, text, kWork});
  };
  ASSERT_EQ(insert("broken.ics", "BEGIN:VCALENDAR\r\nno end\r\n"), 1);
  // A private object with a component that is neither event nor task. It counts in alice's listing
  // and is missing from bob's.
  ASSERT_EQ(insert("journal.ics", Calendar(Item("VJOURNAL", "journal", "CLASS:PRIVATE\r\n"))), 1);
  ASSERT_EQ(insert("emptyclass.ics", Calendar(Item("VEVENT", "emptyclass",
                                                   "DTSTART:20240610T100000Z\r\nCLASS:\r\n"))),
            1);
  ASSERT_EQ(
      insert("noclass.ics", Calendar(Item("VEVENT", "noclass", "DTSTART:20240610T100000Z\r\n"))),
      1);
  // One object with a private event and a public task. The row holds both kinds, yet bob may see
  // only the task, so the kinds stored for the row cannot settle his query: he must find it under
  // VTODO and not under VEVENT, while alice finds it under VEVENT.
  ASSERT_EQ(insert("mixed.ics", Calendar(Item("VEVENT", "mixed",
                                              "DTSTART:20240610T100000Z\r\nCLASS:PRIVATE\r\n") +
                                         Item("VTODO", "mixed", "CLASS:PUBLIC\r\n"))),
            1);
  const auto check = [&](bool indexed) {
    for (const char* user : {"alice", "bob"}) {
      for (const char* path : {kWork, kAll}) {
        SCOPED_TRACE(std::string(user) + " " + path);
        std::vector<std::string> listed[2];
        // The multiget list starts with a path that has no row, so the comparison covers errors as
        // well as found objects.
        std::vector<std::string> paths = {std::string(path) + "missing.ics"};
        for (bool wanted : {true, false}) {
          dav::DataRequest req;
          req.wanted = wanted;
          auto r = b_->ListCalendarObjects(User(user), path, req);
          ASSERT_TRUE(r) << r.error().text();
          for (const auto& o : *r) {
            listed[wanted].push_back(o.Path + " " + o.ETag);
            // Paths are collected in one of the two passes only; otherwise every listed object
            // would be requested twice.
            if (wanted) paths.push_back(o.Path);
            // Before the restart some rows can be answered only by reading their text, so nothing
            // is required of Data then. Once all rows are indexed, it must be set exactly when it
            // was asked for.
            if (indexed) {
              EXPECT_EQ(o.Data != nullptr, wanted) << o.Path;
            }
          }
          std::sort(listed[wanted].begin(), listed[wanted].end());
        }
        EXPECT_EQ(listed[true], listed[false]);
        // Eight fixture objects and five inserted ones make 13. Alice gets 12, since broken.ics is
        // left out. Bob also misses priv.ics, journal.ics and emptyclass.ics, which leaves 9.
        EXPECT_EQ(listed[true].size(), std::string(user) == "alice" ? 12U : 9U);
        // These are asked for by name although a listing may omit them, to show that the multiget
        // gives the same refusal with and without data. For alice on the calendar itself, some
        // paths are then in the list twice.
        for (const char* file : {"broken.ics", "priv.ics", "journal.ics", "emptyclass.ics"})
          paths.push_back(std::string(kWork) + file);
        std::vector<std::string> got[2];
        for (bool wanted : {true, false}) {
          dav::DataRequest req;
          req.wanted = wanted;
          // A failure is kept as its error text in its place in the list. The results are not
          // sorted, so order, objects and errors must all be the same in both passes.
          for (const auto& r : b_->GetCalendarObjects(User(user), paths, req))
            got[wanted].push_back(r ? r->Path + " " + r->ETag : r.error().text());
        }
        EXPECT_EQ(got[true], got[false]);
      }
    }
    EXPECT_EQ(CalendarQuery("bob", kWork, "<C:comp-filter name=\"VTODO\"/>"),
              (Names{"task.ics", "done.ics", "mixed.ics"}));
    EXPECT_EQ(
        CalendarQuery("bob", kWork, "<C:comp-filter name=\"VEVENT\"/>"),
        (Names{"tz.ics", "allday.ics", "floating.ics", "weekly.ics", "conf.ics", "noclass.ics"}));
    EXPECT_EQ(CalendarQuery("alice", kWork, "<C:comp-filter name=\"VEVENT\"/>").count("mixed.ics"),
              1U);
  };
  {
    SCOPED_TRACE("unindexed");
    // The fixture objects were indexed when stored and the inserted rows were not, so this first
    // round runs on a mixture of both.
    check(false);
  }
  Restart();
  // No NULL may remain, not even for text that fails to parse: broken.ics is marked false, and it
  // is the single row the next count finds.
  EXPECT_EQ(Rows("SELECT count(*) FROM calendar_objects WHERE readable IS NULL")[0].int64(0), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM calendar_objects WHERE NOT readable")[0].int64(0), 1);
  {
    SCOPED_TRACE("indexed");
    check(true);
  }
}

// Rows that an earlier version indexed (before a THISANDFUTURE override moved a series in its
// index) are indexed again at the next start, once; until then their index is trusted.
TEST_F(QueryTest, RowsOfAnOlderIndexAreIndexedAgainAtStart) {
  PutCalendar("moved.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
              "BEGIN:VEVENT\r\nUID:moved\r\nDTSTAMP:20240101T000000Z\r\n"
              "DTSTART:20240701T100000Z\r\nDTEND:20240701T110000Z\r\n"
              "RRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"
              "BEGIN:VEVENT\r\nUID:moved\r\nDTSTAMP:20240101T000000Z\r\n"
              "RECURRENCE-ID;RANGE=THISANDFUTURE:20240702T100000Z\r\n"
              "DTSTART:20240902T100000Z\r\nDTEND:20240902T110000Z\r\nEND:VEVENT\r\n"
              "END:VCALENDAR\r\n");
  const std::string moved = Range("VEVENT", "20240903T000000Z", "20240904T000000Z");
  ASSERT_EQ(CalendarQuery("alice", kWork, moved), Names{"moved.ics"});
  // As the version before kept it: the series ending with its own rule, no version recorded.
  Exec(
      "UPDATE calendar_objects SET last_end = extract(epoch FROM "
      "timestamptz '2024-07-03 11:00Z')::bigint WHERE path LIKE '%moved.ics'");
  Exec("DELETE FROM installation WHERE name = 'calendar_objects index'");
  EXPECT_EQ(CalendarQuery("alice", kWork, moved), Names{});
  Restart();
  EXPECT_EQ(CalendarQuery("alice", kWork, moved), Names{"moved.ics"});
  EXPECT_EQ(Rows("SELECT value FROM installation WHERE name = 'calendar_objects index'")[0].text(0),
            std::to_string(store::kIndexVersion));
  // A start with the version recorded indexes nothing again.
  Exec("UPDATE calendar_objects SET components = 'stale' WHERE path LIKE '%moved.ics'");
  Restart();
  EXPECT_EQ(Rows("SELECT components FROM calendar_objects WHERE path LIKE '%moved.ics'")[0].text(0),
            "stale");
}

// Floating times and DATEs are read in the zone the request names, UTC without one; times with
// a TZID stay where they are.
TEST_F(QueryTest, FloatingTimesAreReadInTheRequestsZone) {
  for (const auto& [file, text] : Fixture()) PutCalendar(file, text);
  const std::string newYork = "<C:timezone-id>America/New_York</C:timezone-id>";
  struct Case {
    const char* name;
    std::string inner;
    Names utc;
    Names inNewYork;
  };
  // New York is four hours behind UTC in June. The floating call at 22:00 on 11 June then starts
  // at 02:00 UTC on 12 June and is hit by the 02:10 window. The holiday runs from 04:00 UTC on 12
  // June to 04:00 UTC on 13 June, so it leaves that window and enters the one at 01:00 on 13 June.
  // The Berlin event has its own zone and does not move.
  const Case cases[] = {
      {"FloatingEvent",
       Range("VEVENT", "20240612T021000Z", "20240612T022000Z"),
       {"allday.ics"},
       {"floating.ics"}},
      {"AllDayEvent", Range("VEVENT", "20240613T010000Z", "20240613T020000Z"), {}, {"allday.ics"}},
      {"ZonedEvent",
       Range("VEVENT", "20240610T080000Z", "20240610T083000Z"),
       {"tz.ics"},
       {"tz.ics"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {kWork, kAll}) {
      EXPECT_EQ(CalendarQuery("bob", path, c.inner), c.utc);
      EXPECT_EQ(CalendarQuery("bob", path, c.inner, newYork), c.inNewYork);
    }
  }
}

// No objects are stored and the filters are empty, so the errors can come only from looking up the
// collection and checking access to it.
TEST_F(QueryTest, QueryKeepsTheAccessChecksOfListings) {
  EXPECT_THAT(b_->QueryCalendarObjects(User("bob"), "/alice/calendars/nope/", {}, {}),
              IsStatusError(404, "calendar not found"));
  EXPECT_THAT(b_->FreeBusy(User("bob"), "/alice/calendars/nope/", {}),
              IsStatusError(404, "calendar not found"));
  // This principal does not appear in kConfig, so the context is built by hand. The calendar and
  // the aggregate refuse it with different messages.
  auto stranger = core::Context::Background().withPrincipal("/carol/");
  EXPECT_THAT(b_->QueryCalendarObjects(stranger, kWork, {}, {}),
              IsStatusError(403, "access denied"));
  EXPECT_THAT(b_->FreeBusy(stranger, kAll, {}), IsStatusError(403, "access denied to aggregate"));
}

// RFC 4791 7.10: the requester's busy time, confidential items busy and private ones only for
// who may see them; tasks, transparent and cancelled events are no busy time, and an object
// whose times cannot be read is left out instead of failing the answer.
TEST_F(QueryTest, FreeBusyShowsTheRequestersView) {
  for (const auto& [file, text] : Fixture()) PutCalendar(file, text);
  // This event and the next are the only ones on 15 June, so a single search for that date shows
  // that both are left out.
  PutCalendar("free.ics", Calendar(Item("VEVENT", "free",
                                        "DTSTART:20240615T100000Z\r\nDTEND:20240615T110000Z\r\n"
                                        "TRANSP:TRANSPARENT\r\nCLASS:PUBLIC\r\n")));
  // The unknown frequency is accepted when the object is stored and matters only once its
  // occurrences are worked out.
  PutCalendar("unreadable.ics", Calendar(Item("VEVENT", "unreadable",
                                              "DTSTART:20240615T120000Z\r\n"
                                              "RRULE:FREQ=SOMETIMES\r\nCLASS:PUBLIC\r\n")));
  const std::string range = "start=\"20240610T000000Z\" end=\"20240620T000000Z\"";
  // The periods are tz.ics, floating.ics, allday.ics and conf.ics, in order of time. Of the weekly
  // series only the moved instance on 19 June falls in the range, since 10 June is excluded and 17
  // June was moved away.
  const std::string shared =
      "20240610T080000Z/20240610T090000Z,20240611T220000Z/20240611T230000Z,"
      "20240612T000000Z/20240613T000000Z,20240613T150000Z/20240613T160000Z";
  // The line is matched from its property name to its CRLF, so an extra period at either end would
  // fail the test. The owner's line has one period more than the reader's, the private item on 14
  // June.
  const std::string owner =
      "FREEBUSY;FBTYPE=BUSY:" + shared +
      ",20240614T090000Z/20240614T100000Z,20240619T090000Z/20240619T100000Z\r\n";
  const std::string reader =
      "FREEBUSY;FBTYPE=BUSY:" + shared + ",20240619T090000Z/20240619T100000Z\r\n";
  for (const char* path : {kWork, kAll}) {
    SCOPED_TRACE(path);
    const std::string mine = FreeBusy("alice", path, range);
    EXPECT_THAT(mine, HasSubstr(owner));
    // The answer carries the bounds that were asked for, not those of the first and last busy
    // period.
    EXPECT_THAT(mine, HasSubstr("DTSTART:20240610T000000Z\r\n"));
    EXPECT_THAT(mine, HasSubstr("DTEND:20240620T000000Z\r\n"));
    const std::string theirs = FreeBusy("bob", path, range);
    EXPECT_THAT(theirs, HasSubstr(reader));
    for (const std::string& text : {mine, theirs}) {
      EXPECT_THAT(text, HasSubstr("BEGIN:VFREEBUSY\r\n"));
      // This holds for alice too: although she may read the summary, a free-busy answer carries
      // times only.
      EXPECT_THAT(text, Not(HasSubstr("Salary")));
      EXPECT_THAT(text, Not(HasSubstr("20240615T")));
    }
  }
}

constexpr const char* kAda =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ada\r\nFN:Ada Lovelace\r\n"
    "EMAIL;TYPE=work:ada@example.org\r\nTEL:+44 1\r\nEND:VCARD\r\n";
// The bytes are UTF-8 for a capital U with diaeresis. A hex escape runs on through every hex digit
// after it; it stops here because n is not one. The item1. prefix puts EMAIL in a group, which a
// filter on EMAIL must see past.
constexpr const char* kBob =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:bob\r\nFN:Bob \xC3\x9Cnderwood\r\n"
    "item1.EMAIL;TYPE=home:bob@example.net\r\nEND:VCARD\r\n";
// The one card without EMAIL and TEL and the only one with NICKNAME, which is what the tests for
// missing and present properties rest on.
constexpr const char* kCyd =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:cyd\r\nFN:Cyd\r\nNICKNAME:cee\r\nEND:VCARD\r\n";

// RFC 6352 10.5, as a reader of the book.
TEST_F(QueryTest, AddressBookQuery) {
  PutCard("ada.vcf", kAda);
  PutCard("bob.vcf", kBob);
  PutCard("cyd.vcf", kCyd);
  struct Case {
    const char* name;
    std::string filter;  // the filter element
    Names want;
  };
  // With an empty inner part the filter asks only that the property is present.
  const auto prop = [](const char* name, const std::string& inner) {
    return std::string("<R:prop-filter name=\"") + name + "\">" + inner + "</R:prop-filter>";
  };
  // "AllOf" needs a b in FN and an EMAIL, which only Bob's card has; if one condition were enough,
  // Ada's would come too. "AnyOf" names no test and relies on the default, where one match will
  // do: Cyd comes in by NICKNAME and Ada by TEL. The octet case asks for "bob" and finds nothing,
  // because the card has "Bob".
  const Case cases[] = {
      {"NoFilter", "", {"ada.vcf", "bob.vcf", "cyd.vcf"}},
      {"NameContains",
       "<R:filter>" + prop("FN", "<R:text-match>LOVELACE</R:text-match>") + "</R:filter>",
       {"ada.vcf"}},
      {"UnicodeCaseFolded",
       "<R:filter>" + prop("FN", "<R:text-match>\xC3\xBCnder</R:text-match>") + "</R:filter>",
       {"bob.vcf"}},
      {"OctetKeepsCase",
       "<R:filter>" + prop("FN", "<R:text-match collation=\"i;octet\">bob</R:text-match>") +
           "</R:filter>",
       {}},
      {"EndsWith",
       "<R:filter>" +
           prop("EMAIL", "<R:text-match match-type=\"ends-with\">@example.org</R:text-match>") +
           "</R:filter>",
       {"ada.vcf"}},
      {"GroupedProperty",
       "<R:filter>" +
           prop("EMAIL", "<R:text-match match-type=\"equals\">bob@example.net</R:text-match>") +
           "</R:filter>",
       {"bob.vcf"}},
      {"Parameter",
       "<R:filter>" +
           prop("EMAIL",
                "<R:param-filter name=\"TYPE\"><R:text-match match-type=\"equals\">"
                "home</R:text-match></R:param-filter>") +
           "</R:filter>",
       {"bob.vcf"}},
      {"NotDefined",
       "<R:filter>" + prop("EMAIL", "<R:is-not-defined/>") + "</R:filter>",
       {"cyd.vcf"}},
      {"AllOf",
       "<R:filter test=\"allof\">" + prop("FN", "<R:text-match>b</R:text-match>") +
           prop("EMAIL", "") + "</R:filter>",
       {"bob.vcf"}},
      {"AnyOf",
       "<R:filter>" + prop("NICKNAME", "") + prop("TEL", "") + "</R:filter>",
       {"ada.vcf", "cyd.vcf"}},
      {"Negated",
       "<R:filter>" + prop("FN", "<R:text-match negate-condition=\"yes\">ada</R:text-match>") +
           "</R:filter>",
       {"bob.vcf", "cyd.vcf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = Parse(
        "<R:addressbook-query xmlns:D=\"DAV:\" xmlns:R=\"urn:ietf:params:xml:ns:carddav\">"
        "<D:prop><D:getetag/></D:prop>" +
        c.filter + "</R:addressbook-query>");
    // Parse has already recorded the failure, so the remaining cases can still run.
    if (!rep) continue;
    // The cards were stored by alice and are queried by bob, so his read access to the book is
    // exercised as well.
    auto r = b_->QueryAddressObjects(User("bob"), kBook, rep->addressBookQuery, {});
    ASSERT_TRUE(r) << r.error().text();
    Names got;
    for (const auto& contact : *r) got.insert(core::LastSegment(contact.Path));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
