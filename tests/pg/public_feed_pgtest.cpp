// The public feed against a real database: lookup of feed paths, the privacy of a stranger, the
// future-only rule at its boundaries, aggregate feeds, empty feeds, time zone definitions and the
// writer's refusals.

#include <map>

#include "http/request.hpp"
#include "http/response.hpp"
#include "ical/ical.hpp"
#include "pg_fixture.hpp"
#include "web/feed.hpp"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Each entry exists for a case below: "fut" is the one calendar with the future-only rule, "empty"
// never gets an object, "gone" loses its database row in one test, and "unpublished" has no ics
// access. The aggregate names "nosuch", which is not configured, so its tests also show that an
// unknown source does not spoil the feed.
constexpr const char* kConfig = R"(
server:
  public_url: "http://localhost/"
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: pub
    owner: alice
    access: [{ics: "yes"}]
  - id: fut
    owner: alice
    access: [{ics: future-only}]
  - id: empty
    owner: alice
    access: [{ics: "yes"}]
  - id: gone
    owner: alice
    access: [{ics: "yes"}]
  - id: unpublished
    owner: alice
aggregates:
  - id: agg
    owner: alice
    sources: [pub, nosuch, empty]
    access: [{ics: "yes"}]
)";

// 2030-06-15 12:00:00 UTC.
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds{1907755200}};

std::string Calendar(const std::string& components) {
  // `components` must be whole components that each end in CRLF, since END:VCALENDAR is appended
  // directly after them.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + components +
         "END:VCALENDAR\r\n";
}

// A public event; `times` holds its DTSTART/DTEND/DURATION/RRULE lines.
std::string Event(const std::string& uid, const std::string& times,
                  const std::string& cls = "PUBLIC") {
  // The UID is repeated in the SUMMARY, so a search of the body for the UID text catches a leak
  // through either property. `times` may be empty; otherwise its last line needs its own CRLF, or
  // END:VEVENT would run on from it.
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nCLASS:" + cls +
         "\r\nSUMMARY:Event " + uid + "\r\n" + times + "END:VEVENT\r\n";
}

// A minimal VTIMEZONE for `tzid`.
std::string TimeZone(const std::string& tzid) {
  // The offsets are the same whatever `tzid` is, so a definition for Asia/Tokyo also says +0100.
  // That is enough for tests which only look at which definitions a feed carries; do not use it to
  // check converted times.
  return "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
         "\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
         "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
}

// Compared byte for byte, so the order of PRODID and VERSION and the closing CRLF matter.
constexpr std::string_view kEmptyFeed =
    "BEGIN:VCALENDAR\r\nPRODID:-//velmorin//Public ICS//EN\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

// What the tests look at in one response. `Answered` fills it by position, so a change in the
// order of the fields has to be made there too.
struct Answer {
  int status;
  std::string contentType;
  std::size_t headerCount;
  std::string body;
  std::string etag;
  std::string cacheControl;
};

// Gives each test a backend built from kConfig and helpers for both ends: `Store` and `StoreRaw`
// put objects in, `Serve` and `Revalidate` read feeds back through the HTTP handler at a chosen
// time.
class PublicFeedTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure only leaves the function it happens in, so the base class's SetUp
    // returns here as if nothing had happened. Without this check the backend would be built
    // anyway.
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  // Goes through the backend as the owner, so the object passes the same checks as a client's PUT.
  // Text that does not parse or that the backend refuses fails the test; such objects need
  // `StoreRaw`.
  void Store(const std::string& calendar, const std::string& file, const std::string& ics) {
    auto cal = ical::ParseCalendar(ics);
    ASSERT_TRUE(cal) << cal.error().text();
    auto r = b_->PutCalendarObject(As(*b_, "alice"), "/alice/calendars/" + calendar + "/" + file,
                                   *cal, {});
    ASSERT_TRUE(r) << r.error().text();
  }

  // Inserts the row directly, past the parser and the backend, for content a PUT would not accept.
  // The INSERT takes the calendar's id from a SELECT, so an unknown calendar inserts no row and
  // the count of 1 catches it.
  void StoreRaw(const std::string& calendar, const std::string& file, const std::string& text) {
    const std::string cal = "/alice/calendars/" + calendar + "/";
    ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) "
                   "SELECT id, $2, $3, '\"raw\"' FROM calendars WHERE path = $1",
                   {cal, cal + file, text}),
              1);
  }

  // Builds a new handler for each call, so an answer cannot come from what an earlier handler
  // kept. The time is fixed at kNow, and the default context carries no principal: the caller is a
  // stranger.
  Answer Serve(const std::string& path, const std::string& query = "",
               core::Context ctx = core::Context::Background(), const char* method = "GET") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    r.target = path + (query.empty() ? "" : "?" + query);
    r.ctx = std::move(ctx);
    return Answered(web::PublicFeed(*b_, 300, "test"), r, kNow);
  }

  // A GET of `path` by a cache holding `tag`, at `now`, from one feed handler.
  static Answer Revalidate(const web::PublicFeed& feed, const std::string& path,
                           const std::string& tag, std::chrono::sys_seconds now = kNow) {
    // The caller passes the handler in, so that several requests can reach the same instance. An
    // empty `tag` sends no If-None-Match, which makes it a first, unconditional request.
    http::Request r;
    r.method = "GET";
    r.path = r.target = path;
    if (!tag.empty()) r.headers.set("If-None-Match", tag);
    return Answered(feed, r, now);
  }

  static Answer Answered(const web::PublicFeed& feed, const http::Request& r,
                         std::chrono::sys_seconds now) {
    http::BufferedResponse w;
    // The handler has to run before the response is read. The time is passed in instead of being
    // taken from the clock, which makes the boundary tests to the second repeatable.
    feed.serveAt(w, r, now);
    return {w.status(), w.headers().get("Content-Type"), w.headers().all().size(),
            w.body(),   w.headers().get("ETag"),         w.headers().get("Cache-Control")};
  }

  // The UIDs of the feed's items (its children but the time zones), failing when the body does
  // not parse.
  static std::vector<std::string> Uids(const std::string& body) {
    auto cal = ical::ParseCalendar(body);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. After a
    // failed parse the list stays empty.
    EXPECT_TRUE(cal) << cal.error().text() << "\n" << body;
    std::vector<std::string> out;
    if (cal) {
      for (const auto& c : (*cal)->children) {
        // Repeated UIDs are kept: an override that wrongly stayed in the feed beside its series
        // would show as a second entry and fail the matchers.
        if (c->name != "VTIMEZONE") out.push_back(c->value("UID"));
      }
    }
    return out;
  }

  // Set by SetUp. It stays null when setup is skipped or fails, but then GoogleTest does not run
  // the test body.
  std::unique_ptr<backend::DBBackend> b_;
};

TEST_F(PublicFeedTest, ShowsWhatAStrangerMaySee) {
  // One object holds all three classes, so the filter has to work on single components and not on
  // whole objects.
  Store("pub", "mix.ics",
        Calendar(
            TimeZone("Europe/Berlin") +
            Event("public",
                  "DTSTART;TZID=Europe/Berlin:20200101T100000\r\nLOCATION:Hall\r\n"
                  "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\n"
                  "DESCRIPTION:soon\r\nEND:VALARM\r\n") +
            Event("confidential", "DTSTART:20200101T100000Z\r\nLOCATION:Hall\r\n", "CONFIDENTIAL") +
            Event("private", "DTSTART:20200101T100000Z\r\n", "PRIVATE")));
  // Here nothing is left of the object after filtering, so it must add nothing to the feed.
  Store("pub", "only-private.ics", Calendar(Event("private2", "", "PRIVATE")));

  const Answer a = Serve("/public/alice/pub.ics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "text/calendar; charset=utf-8");
  EXPECT_EQ(a.headerCount, 3u);  // and the entity tag and caching directive, no dates
  EXPECT_THAT(a.body, StartsWith("BEGIN:VCALENDAR\r\nPRODID:-//velmorin//Public ICS//EN\r\n"
                                 "VERSION:2.0\r\nBEGIN:VTIMEZONE\r\n"));
  // Covers the UID and the summary of both private events, as "private2" contains the same text.
  // The search is case-sensitive.
  EXPECT_THAT(a.body, Not(HasSubstr("private")));
  EXPECT_THAT(Uids(a.body), UnorderedElementsAre("public", "confidential"));

  auto feed = ical::ParseCalendar(a.body).value();
  for (const auto& c : feed->children) {
    SCOPED_TRACE(c->value("UID"));
    if (c->name == "VTIMEZONE") continue;
    if (c->value("UID") == "public") {
      EXPECT_EQ(c->value("LOCATION"), "Hall");
      // ASSERT guards the index on the next line. The alarm must survive for a public event, along
      // with the location and the zoned start.
      ASSERT_EQ(c->children.size(), 1u);
      EXPECT_EQ(c->children[0]->name, "VALARM");
      EXPECT_EQ(c->prop("DTSTART")->param("TZID"), "Europe/Berlin");
    } else {
      // A confidential event still takes up its time, but its summary "Event confidential" is
      // replaced and its location is dropped.
      EXPECT_EQ(c->value("SUMMARY"), "Busy");
      EXPECT_EQ(c->prop("LOCATION"), nullptr);
    }
  }
}

TEST_F(PublicFeedTest, LooksUpTheDecodedPathOnly) {
  Store("pub", "e.ics", Calendar(Event("e", "DTSTART:20200101T100000Z\r\n")));
  // The working path comes first, so that the 404s below are known to come from the changed path.
  // Its body is also the reference for the comparisons at the end.
  const Answer ok = Serve("/public/alice/pub.ics");
  ASSERT_EQ(ok.status, 200);
  EXPECT_THAT(Uids(ok.body), UnorderedElementsAre("e"));

  struct Case {
    const char* name;
    const char* path;
  };
  // Mostly near misses of the working path. "Unpublished" is a configured calendar without ics
  // access and gets the same answer as a path that does not exist, so a stranger cannot tell the
  // two apart.
  for (const Case& c :
       {Case{"TrailingSlash", "/public/alice/pub.ics/"}, Case{"OwnerCase", "/public/Alice/pub.ics"},
        Case{"IdCase", "/public/alice/PUB.ics"}, Case{"NoSuffix", "/public/alice/pub"},
        Case{"Unpublished", "/public/alice/unpublished.ics"},
        Case{"CalendarPath", "/alice/calendars/pub/"}, Case{"Prefix", "/public/"}}) {
    SCOPED_TRACE(c.name);
    const Answer a = Serve(c.path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Not Found\n");
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  }

  // The query, the method and the caller are not looked at: anybody gets the stranger's view.
  Store("pub", "p.ics", Calendar(Event("p", "DTSTART:20200101T100000Z\r\n", "PRIVATE")));
  // `ok` was taken before the private event "p" was stored, so equal bodies also show that "p"
  // stays hidden, even from its owner alice in the last request.
  EXPECT_EQ(Serve("/public/alice/pub.ics", "x=1&y").body, ok.body);
  EXPECT_EQ(Serve("/public/alice/pub.ics", "", core::Context::Background(), "POST").body, ok.body);
  EXPECT_EQ(Serve("/public/alice/pub.ics", "", As(*b_, "alice")).body, ok.body);
}

TEST_F(PublicFeedTest, FutureOnlyListsWhatHasNotEnded) {
  struct Case {
    const char* uid;
    std::string component;
    bool listed;
  };
  // Now is 12:00:00Z, and an end at exactly now still counts as listed. Berlin is two hours ahead
  // of UTC in June, so 14:00 there is now and 13:59:59 is a second too early. An all-day event on
  // 14 June ends at midnight, before now. Ten daily instances from 10 June run to 19 June, while
  // UNTIL 12 June leaves a last end at 11:00 that day. An event without an end is over once it
  // starts. An unknown zone and tasks, even overdue ones, are kept.
  const Case cases[] = {
      {"ends-now", Event("ends-now", "DTSTART:20300615T110000Z\r\nDTEND:20300615T120000Z\r\n"),
       true},
      {"ended-a-second-ago",
       Event("ended-a-second-ago", "DTSTART:20300615T110000Z\r\nDTEND:20300615T115959Z\r\n"),
       false},
      {"ends-now-in-berlin",
       Event("ends-now-in-berlin", "DTEND;TZID=Europe/Berlin:20300615T140000\r\n"), true},
      {"ended-in-berlin", Event("ended-in-berlin", "DTEND;TZID=Europe/Berlin:20300615T135959\r\n"),
       false},
      {"running-by-duration",
       Event("running-by-duration", "DTSTART:20300615T110000Z\r\nDURATION:PT2H\r\n"), true},
      {"ended-by-duration",
       Event("ended-by-duration", "DTSTART:20300615T080000Z\r\nDURATION:PT1H\r\n"), false},
      {"all-day-today", Event("all-day-today", "DTSTART;VALUE=DATE:20300615\r\n"), true},
      {"all-day-yesterday", Event("all-day-yesterday", "DTSTART;VALUE=DATE:20300614\r\n"), false},
      {"started-without-end", Event("started-without-end", "DTSTART:20300615T115959Z\r\n"), false},
      {"future", Event("future", "DTSTART:20300701T100000Z\r\nDTEND:20300701T110000Z\r\n"), true},
      {"unknown-zone",
       Event("unknown-zone",
             "DTSTART;TZID=Nowhere/Land:20200101T100000\r\n"
             "DTEND;TZID=Nowhere/Land:20200101T110000\r\n"),
       true},
      {"series-still-running",
       Event("series-still-running",
             "DTSTART:20300610T100000Z\r\nDTEND:20300610T110000Z\r\n"
             "RRULE:FREQ=DAILY;COUNT=10\r\n"),
       true},
      {"series-over",
       Event("series-over",
             "DTSTART:20300610T100000Z\r\nDTEND:20300610T110000Z\r\n"
             "RRULE:FREQ=DAILY;UNTIL=20300612T100000Z\r\n"),
       false},
      {"unbounded-series",
       Event("unbounded-series",
             "DTSTART:20200101T100000Z\r\nDTEND:20200101T110000Z\r\n"
             "RRULE:FREQ=WEEKLY\r\n"),
       true},
      {"overdue-task",
       "BEGIN:VTODO\r\nUID:overdue-task\r\nDTSTAMP:20240101T000000Z\r\nCLASS:PUBLIC\r\n"
       "DUE:20200101T000000Z\r\nEND:VTODO\r\n",
       true},
      {"task-without-dates",
       "BEGIN:VTODO\r\nUID:task-without-dates\r\nDTSTAMP:20240101T000000Z\r\nCLASS:PUBLIC\r\n"
       "END:VTODO\r\n",
       true},
  };
  std::vector<std::string> listed, everything;
  for (const Case& c : cases) {
    Store("fut", std::string(c.uid) + ".ics", Calendar(c.component));
    // The same objects go into "pub", whose feed must show all of them. This proves that a missing
    // entry in "fut" comes from the future-only rule and not from storing or parsing.
    Store("pub", std::string(c.uid) + ".ics", Calendar(c.component));
    if (c.listed) listed.push_back(c.uid);
    everything.push_back(c.uid);
  }
  const Answer fut = Serve("/public/alice/fut.ics");
  ASSERT_EQ(fut.status, 200);
  EXPECT_THAT(Uids(fut.body), UnorderedElementsAreArray(listed));

  // Any other ics value publishes the past as well.
  const Answer all = Serve("/public/alice/pub.ics");
  ASSERT_EQ(all.status, 200);
  EXPECT_THAT(Uids(all.body), UnorderedElementsAreArray(everything));
}

// A cache revalidates a feed with its tag: 304 while nothing a stranger sees changed, the new
// feed and tag after a change to a calendar (or to a source of an aggregate over it), and for a
// future-only feed once one of its items has ended.
TEST_F(PublicFeedTest, CachesRevalidateWithTheEntityTag) {
  // One handler serves the whole test, so the later requests reach an instance that has already
  // written these feeds and must still notice changes.
  const web::PublicFeed feed(*b_, 60, "test");
  Store("pub", "a.ics", Calendar(Event("a", "DTSTART:20200101T100000Z\r\n")));
  Store("fut", "soon.ics",
        Calendar(Event("soon", "DTSTART:20300615T110000Z\r\nDTEND:20300615T130000Z\r\n")));
  Store("fut", "later.ics",
        Calendar(Event("later", "DTSTART:20300616T110000Z\r\nDTEND:20300616T120000Z\r\n")));

  // The first tag of each feed by path, sent again after the changes below.
  std::map<std::string, std::string> tags;
  for (const char* path :
       {"/public/alice/pub.ics", "/public/alice/agg.ics", "/public/alice/fut.ics"}) {
    SCOPED_TRACE(path);
    const Answer first = Revalidate(feed, path, "");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.cacheControl, "public, max-age=60");
    // The opening quote means a strong entity tag; a weak one would start with W/.
    EXPECT_THAT(first.etag, StartsWith("\""));
    const Answer again = Revalidate(feed, path, first.etag);
    // A 304 has no body but repeats the tag and the caching directive.
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.etag, first.etag);
    EXPECT_EQ(again.cacheControl, "public, max-age=60");
    // Another instance, which has not written the feed yet, hands out the same tag.
    EXPECT_EQ(Revalidate(web::PublicFeed(*b_, 60, "test"), path, first.etag).status, 304);
    // A newer writer may write the feed otherwise.
    EXPECT_EQ(Revalidate(web::PublicFeed(*b_, 60, "newer"), path, first.etag).status, 200);
    tags[path] = first.etag;
  }

  // Changes "pub" and through it the aggregate, but not "fut", whose old tag must go on giving
  // 304.
  Store("pub", "b.ics", Calendar(Event("b", "DTSTART:20200102T100000Z\r\n")));
  for (const char* path : {"/public/alice/pub.ics", "/public/alice/agg.ics"}) {
    SCOPED_TRACE(path);
    const Answer changed = Revalidate(feed, path, tags[path]);
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.etag, tags[path]);
    EXPECT_THAT(Uids(changed.body), UnorderedElementsAre("a", "b"));
  }
  EXPECT_EQ(Revalidate(feed, "/public/alice/fut.ics", tags["/public/alice/fut.ics"]).status, 304);

  // "soon" ends at 13:00: the feed stays until then and changes the second after.
  const std::string fut = "/public/alice/fut.ics";
  // A time of day in UTC on the day of kNow, which is 12:00: at(13, 1) is kNow plus one hour and
  // one second, or 13:00:01.
  const auto at = [](int hour, int second) {
    return kNow + std::chrono::hours(hour - 12) + std::chrono::seconds(second);
  };
  EXPECT_EQ(Revalidate(feed, fut, tags[fut], at(13, 0)).status, 304);
  // No object was written in between: the passing of time alone must change both the feed and its
  // tag.
  const Answer ended = Revalidate(feed, fut, tags[fut], at(13, 1));
  EXPECT_EQ(ended.status, 200);
  EXPECT_NE(ended.etag, tags[fut]);
  EXPECT_THAT(Uids(ended.body), UnorderedElementsAre("later"));
  // "later" ends on the next day, so the new tag still holds an hour on.
  EXPECT_EQ(Revalidate(feed, fut, ended.etag, at(14, 0)).status, 304);
}

TEST_F(PublicFeedTest, AggregateFeedMarksSources) {
  Store("pub", "e.ics",
        Calendar(Event("e", "DTSTART:20200101T100000Z\r\nDESCRIPTION:Bring cake\\, tea\r\n") +
                 Event("c", "DTSTART:20200101T100000Z\r\n", "CONFIDENTIAL") +
                 Event("p", "DTSTART:20200101T100000Z\r\n", "PRIVATE")));
  const Answer a = Serve("/public/alice/agg.ics");
  ASSERT_EQ(a.status, 200);
  auto feed = ical::ParseCalendar(a.body);
  ASSERT_TRUE(feed) << feed.error().text();
  std::map<std::string, std::string> descriptions;
  // No time zone is stored here, so each child is an item with its own UID. A definition would add
  // an entry and break the count of 2.
  for (const auto& c : (*feed)->children) descriptions[c->value("UID")] = c->value("DESCRIPTION");
  EXPECT_EQ(descriptions.size(), 2u);
  // The values are compared in their escaped form: "\\n" in C++ is a backslash and an n, which is
  // how iCalendar text writes a line break, and the comma keeps its backslash. The source's id
  // comes before the original text.
  EXPECT_EQ(descriptions["e"], "[pub]\\nBring cake\\, tea");
  // The marker is added even where there is no description to put it in front of.
  EXPECT_EQ(descriptions["c"], "[pub]\\n");
}

TEST_F(PublicFeedTest, NothingToShowIsAnEmptyCalendar) {
  // "empty" holds nothing; "pub" (and so the aggregate over it) a private event with its time
  // zone and an unreadable object; "fut" an event that has ended, with its time zone.
  Store("pub", "p.ics",
        Calendar(TimeZone("Europe/Berlin") +
                 Event("p", "DTSTART;TZID=Europe/Berlin:20200101T100000\r\n", "PRIVATE")));
  // `Store` would stop at the parse, so the unreadable text has to go in directly.
  StoreRaw("pub", "broken.ics", "not a calendar");
  Store(
      "fut", "old.ics",
      Calendar(TimeZone("Europe/Berlin") + Event("old",
                                                 "DTSTART;TZID=Europe/Berlin:20200101T100000\r\n"
                                                 "DTEND;TZID=Europe/Berlin:20200101T110000\r\n")));
  for (const char* path : {"/public/alice/empty.ics", "/public/alice/pub.ics",
                           "/public/alice/agg.ics", "/public/alice/fut.ics"}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    const Answer a = Serve(path);
    // Reading the log also ends the capture. That must happen in every round, because GoogleTest
    // allows only one capture of stderr at a time.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "text/calendar; charset=utf-8");
    // The whole body is compared, so a zone definition left behind by a hidden or ended event
    // would fail here.
    EXPECT_EQ(a.body, kEmptyFeed);
    // A calendar without components must not be reported as an encoding error, although the feed
    // has nothing to write.
    EXPECT_THAT(log, Not(HasSubstr("Error encoding public ICS")));
  }
}

TEST_F(PublicFeedTest, CarriesOneTimeZoneForEachZoneItsItemsUse) {
  // Berlin is used by items of two objects that each define it, Tokyo only inside an alarm;
  // New York is defined but unused, Kolkata used by a private instance only, and Nowhere/Land
  // has no definition anywhere. In the future-only feed only "c", "d" and "e" remain.
  for (const char* cal : {"pub", "fut"}) {
    Store(cal, "a.ics",
          Calendar(TimeZone("America/New_York") + TimeZone("Europe/Berlin") +
                   Event("a",
                         "DTSTART;TZID=Europe/Berlin:20200101T100000\r\n"
                         "DTEND;TZID=Europe/Berlin:20200101T110000\r\n")));
    // The start and end are in UTC, so only EXDATE refers to Berlin. 11:00 there in January is
    // 10:00Z, the second of the three instances.
    Store(cal, "b.ics",
          Calendar(TimeZone("Europe/Berlin") +
                   Event("b",
                         "DTSTART:20200102T100000Z\r\nDTEND:20200102T110000Z\r\n"
                         "RRULE:FREQ=DAILY;COUNT=3\r\n"
                         "EXDATE;TZID=Europe/Berlin:20200103T110000\r\n")));
    // The TZID sits on a property of the nested alarm, so a search through the event's own
    // properties alone would miss Tokyo.
    Store(cal, "c.ics",
          Calendar(TimeZone("Asia/Tokyo") +
                   Event("c",
                         "DTSTART:20310101T100000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                         "DESCRIPTION:wake\r\nTRIGGER:-PT1H\r\n"
                         "X-SNOOZED-UNTIL;TZID=Asia/Tokyo:20310101T183000\r\nEND:VALARM\r\n")));
    // A stranger sees the series but not its private override, so Kolkata has no visible user left
    // and "d" is listed once.
    Store(cal, "d.ics",
          Calendar(TimeZone("Asia/Kolkata") +
                   Event("d", "DTSTART:20310101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n") +
                   Event("d",
                         "RECURRENCE-ID:20310102T100000Z\r\n"
                         "DTSTART;TZID=Asia/Kolkata:20310102T170000\r\n",
                         "PRIVATE")));
    // An item whose zone has no definition stays in the feed; only the definition is absent.
    Store(cal, "e.ics", Calendar(Event("e", "DTSTART;TZID=Nowhere/Land:20310101T100000\r\n")));
  }

  struct Case {
    const char* path;
    std::vector<std::string> zones;
    std::vector<std::string> items;
  };
  // The aggregate equals "pub", as its other sources add nothing. Objects "a" and "b" ended in
  // 2020, which takes Berlin out of the future-only feed with them.
  const Case cases[] = {
      {"/public/alice/pub.ics", {"Europe/Berlin", "Asia/Tokyo"}, {"a", "b", "c", "d", "e"}},
      {"/public/alice/agg.ics", {"Europe/Berlin", "Asia/Tokyo"}, {"a", "b", "c", "d", "e"}},
      {"/public/alice/fut.ics", {"Asia/Tokyo"}, {"c", "d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a = Serve(c.path);
    ASSERT_EQ(a.status, 200);
    auto feed = ical::ParseCalendar(a.body);
    ASSERT_TRUE(feed) << feed.error().text();
    std::vector<std::string> zones;
    bool itemSeen = false;
    for (const auto& child : (*feed)->children) {
      // Turns true at the first item, after which no definition may follow: they all come before
      // the items.
      if (child->name != "VTIMEZONE") {
        itemSeen = true;
        continue;
      }
      EXPECT_FALSE(itemSeen) << "VTIMEZONE " << child->value("TZID") << " after an item";
      // The definition must arrive whole and single: two definitions of Berlin merged into one
      // would have two children.
      ASSERT_EQ(child->children.size(), 1u);
      EXPECT_EQ(child->children[0]->name, "STANDARD");
      zones.push_back(child->value("TZID"));
    }
    // The matcher counts repeats, so Berlin written once for each object that defines it would
    // fail.
    EXPECT_THAT(zones, UnorderedElementsAreArray(c.zones));
    EXPECT_THAT(Uids(a.body), UnorderedElementsAreArray(c.items));
  }
}

TEST_F(PublicFeedTest, UnreadableObjectsAreSkipped) {
  Store("pub", "e.ics", Calendar(Event("e", "DTSTART:20200101T100000Z\r\n")));
  StoreRaw("pub", "broken.ics", "not a calendar");
  const Answer a = Serve("/public/alice/pub.ics");
  EXPECT_EQ(a.status, 200);
  // One unreadable row costs only itself; the readable object beside it is still served.
  EXPECT_THAT(Uids(a.body), UnorderedElementsAre("e"));
}

TEST_F(PublicFeedTest, WriterRefusalPartWayKeepsWhatWasWritten) {
  // Stored behind the writer's back: the second event has no UID.
  StoreRaw("pub", "half.ics",
           Calendar(Event("good", "DTSTART:20200101T100000Z\r\n") +
                    "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nCLASS:PUBLIC\r\nEND:VEVENT\r\n"));
  ::testing::internal::CaptureStderr();
  // The writer refuses at the second event, when "good" is already written. The status stays 200,
  // and the refusal shows only in the log and in the cut-off body.
  const Answer a = Serve("/public/alice/pub.ics");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, StartsWith("BEGIN:VCALENDAR\r\n"));
  EXPECT_THAT(a.body, HasSubstr("UID:good\r\n"));
  // The body ends after the last complete event, with nothing of the refused one behind it.
  EXPECT_THAT(a.body, EndsWith("END:VEVENT\r\n"));
  // The missing end line keeps the partial feed from passing as a complete calendar.
  EXPECT_THAT(a.body, Not(HasSubstr("END:VCALENDAR")));
  EXPECT_THAT(log, HasSubstr("Error encoding public ICS: ical: VEVENT must have exactly one UID"));
}

TEST_F(PublicFeedTest, MissingCalendarIs500) {
  // The running backend still has "gone" in its configuration, so the feed path is found and only
  // the fetch of its objects fails. That is why the answer is 500 and not 404. The count of 1
  // proves that the row was there to delete.
  ASSERT_EQ(Exec("DELETE FROM calendars WHERE path = '/alice/calendars/gone/'"), 1);
  ::testing::internal::CaptureStderr();
  const Answer a = Serve("/public/alice/gone.ics");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  // The client gets a fixed text; the reason goes to the log.
  EXPECT_EQ(a.body, "Internal Server Error\n");
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_THAT(log, HasSubstr("Error fetching public objects: "));
}

}  // namespace
