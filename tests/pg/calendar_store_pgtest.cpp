// The calendar store against a real database: access decisions, collections, objects with their
// entity tags and preconditions, privacy on every read, and the aggregate calendars.

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/path.hpp"
#include "ical/ical.hpp"
#include "pg_fixture.hpp"
#include "store/etag.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Passwords already in bcrypt form are stored as they are, so no test pays for hashing.
constexpr const char* kConfig = R"(
server:
  public_url: "http://localhost/"
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa", groups: [family]}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa", groups: [family]}
  - {name: carol, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa", groups: [viewers]}
  - {name: dave, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: erin, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: frank, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    color: "#ff0000"
    access:
      - {user: alice, mode: read}
      - {user: bob, mode: read}
      - {user: carol, mode: read-write}
      - {user: dave, mode: READ-WRITE}
      - {user: erin, mode: viewer}
  - id: home
    owner: alice
    access:
      - {user: bob, mode: read-write}
  - id: other
    owner: alice
    access:
      - {user: bob, mode: read}
  - id: x__y
    owner: alice
  - id: team
    owner: bob
    access:
      - {group: family, mode: read}
      - {user: alice, mode: read}
aggregates:
  - id: all
    owner: alice
    color: "#00ff00"
    sources: [work, home, nosuch, x__y]
    access:
      - {user: bob}
      - {group: viewers}
)";

// All three collections are alice's, and the trailing slash is part of the name: tests append an
// object's file name directly, and the store reports collections in this form even when asked
// without the slash.
constexpr const char* kWork = "/alice/calendars/work/";
constexpr const char* kHome = "/alice/calendars/home/";
constexpr const char* kAll = "/alice/calendars/all/";

// One calendar object holding one event; `extra` is added inside the VEVENT as it stands.
std::string Event(const std::string& uid, const std::string& cls, const std::string& extra = "") {
  // The uid goes into both UID and SUMMARY, so Event("c1", ...) is titled "Meeting c1". Tests rely
  // on that title to tell a whole object from a redacted one, whose title reads "Busy". LOCATION
  // is present in each event, so its absence in a result shows redaction too.
  std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
      "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\nDTEND:20300101T110000Z\r\n"
      "SUMMARY:Meeting " +
      uid + "\r\nLOCATION:Room 1\r\n";
  // An empty class leaves the CLASS line out altogether, which is how a test reaches the
  // configured default.
  if (!cls.empty()) ics += "CLASS:" + cls + "\r\n";
  // The caller ends each extra line with its own CRLF and does its own iCalendar escaping. Without
  // the line end, END:VEVENT would run on into the last property.
  ics += extra;
  ics += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return ics;
}

// A parse error marks the test as failed but does not stop it: the caller gets an empty component
// instead of a null pointer and may dereference the result. The error text is only evaluated when
// the expectation fails, so a successful result is never asked for its error.
ical::ComponentPtr Parse(const std::string& text) {
  auto cal = ical::ParseCalendar(text);
  EXPECT_TRUE(cal) << cal.error().text();
  return cal ? *cal : std::make_shared<ical::Component>();
}

// The first VEVENT of a calendar, or nullptr.
const ical::Component* FirstEvent(const ical::ComponentPtr& cal) {
  // Data is null when a read asked for the stored text only. The returned pointer belongs to the
  // calendar and is good only as long as somebody holds that calendar.
  if (!cal) return nullptr;
  for (const auto& c : cal->children) {
    if (c->name == "VEVENT") return c.get();
  }
  return nullptr;
}

// Keeps order and duplicates, so a comparison with ElementsAre also notices an object listed
// twice.
std::vector<std::string> Paths(const std::vector<dav::CalendarResource>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.Path);
  return out;
}

// Gives each test a backend built from kConfig, with short helpers that act under a user's name.
// Put, Get, List and Delete go through the store with its access checks, while StoredRows and
// CalendarId read the tables directly, so a test can compare what the store answers with what it
// has written.
class CalendarStoreTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the code would go on to build a backend after the base had given up.
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  // The context is made from the backend that b_ holds at the time of the call, so this works only
  // after SetUp, and a test that replaces b_ gets contexts for the new one.
  core::Context User(const std::string& name) const { return As(*b_, name); }

  // The text is parsed first and the store receives the component tree, so what ends up in the
  // table is the writer's form of it. Preconditions left at their default make the write
  // unconditional.
  core::Result<dav::CalendarResource> Put(const std::string& user, const std::string& path,
                                          const std::string& ics,
                                          const dav::Preconditions& pre = {}) {
    return b_->PutCalendarObject(User(user), path, Parse(ics), pre);
  }

  // Stores as the owner and fails the test when that does not work.
  std::string MustPut(const std::string& path, const std::string& ics) {
    // alice owns work, home, other and x__y, so this can fill those four. It cannot fill team,
    // which is bob's and only readable for her.
    auto r = Put("alice", path, ics);
    EXPECT_TRUE(r) << path << ": " << r.error().text();
    // The expectation above does not end the test, so a failed store yields an empty tag and the
    // test carries on.
    return r ? r->ETag : "";
  }

  // The default data request asks for the parsed object, so a successful result has Data set.
  // Tests that want the stored text, or no data, call the backend themselves.
  core::Result<dav::CalendarResource> Get(const core::Context& ctx, const std::string& path) {
    return b_->GetCalendarObject(ctx, path, {});
  }

  core::Result<std::vector<dav::CalendarResource>> List(const core::Context& ctx,
                                                        const std::string& path) {
    return b_->ListCalendarObjects(ctx, path, {});
  }

  core::Result<void> Delete(const std::string& user, const std::string& path,
                            const dav::Preconditions& pre = {}) {
    return b_->DeleteCalendarObject(User(user), path, pre);
  }

  // Returns -1 when no calendar has this path. The path must match the column exactly, trailing
  // slash included.
  std::int64_t CalendarId(const std::string& path) {
    auto rows = Rows("SELECT id FROM calendars WHERE path = $1", {path});
    return rows.empty() ? -1 : rows[0].int64(0);
  }

  // Column 0 is the text and column 1 the entity tag. An empty result means that nothing is stored
  // under the path, whatever the store would answer to a given user.
  std::vector<pg::Row> StoredRows(const std::string& path) {
    return Rows("SELECT data, etag FROM calendar_objects WHERE path = $1", {path});
  }

  std::unique_ptr<backend::DBBackend> b_;
};

// --- access decisions ---

TEST_F(CalendarStoreTest, AccessDecisionTable) {
  // These two objects separate the levels of reading: for a plain reader the private one vanishes
  // and the confidential one comes back redacted, while a user who may write sees both as stored.
  MustPut(std::string(kWork) + "private.ics", Event("p1", "PRIVATE"));
  MustPut(std::string(kWork) + "conf.ics", Event("c1", "CONFIDENTIAL"));

  // One row is one user on one calendar, with the expected outcome of reading and of writing kept
  // apart, since a reader passes the first and fails the second. The messages matter only where
  // the status beside them is not 0.
  struct Case {
    const char* name;
    const char* user;  // nullptr: a request without a principal
    const char* calendar;
    int readStatus;  // 0: reading is allowed
    const char* readMessage;
    bool seesWhole;   // private and confidential items unfiltered
    int writeStatus;  // 0: writing is allowed
    const char* writeMessage;
  };
  // A grant never lowers the owner: alice has a "read" grant on her own calendar and still writes.
  // Modes and user names are compared by exact case, so "READ-WRITE" gives dave no more than
  // "read", and "Alice" is a stranger. A missing calendar is reported before access is looked at,
  // hence 404 even without a principal, where an existing one gives 403.
  const Case cases[] = {
      {"OwnerDespiteOwnReadGrant", "alice", kWork, 0, "", true, 0, ""},
      {"ReadGrant", "bob", kWork, 0, "", false, 403, "read-only access"},
      {"ReadWriteGrant", "carol", kWork, 0, "", true, 0, ""},
      {"ReadWriteInCapitalsIsReadOnly", "dave", kWork, 0, "", false, 403, "read-only access"},
      {"OtherWordReadsLikeRead", "erin", kWork, 0, "", false, 403, "read-only access"},
      {"OwnerNameInOtherCase", "Alice", kWork, 403, "access denied", false, 403, "access denied"},
      {"NoGrant", "frank", kWork, 403, "access denied", false, 403, "access denied"},
      {"NoPrincipal", nullptr, kWork, 403, "access denied", false, 403, "access denied"},
      {"MissingCalendar", "alice", "/alice/calendars/nope/", 404, "calendar not found", false, 404,
       "calendar not found"},
      {"MissingCalendarNoPrincipal", nullptr, "/alice/calendars/nope/", 404, "calendar not found",
       false, 404, "calendar not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Context ctx = c.user ? User(c.user) : core::Context::Background();
    const std::string cal = c.calendar;

    auto collection = b_->GetCalendar(ctx, cal);
    // On the missing calendar these paths lie in a collection that does not exist, and the
    // expected message is the calendar's, not the object's: the calendar is resolved first.
    auto priv = Get(ctx, cal + "private.ics");
    auto conf = Get(ctx, cal + "conf.ics");
    if (c.readStatus != 0) {
      EXPECT_THAT(collection, IsStatusError(c.readStatus, c.readMessage));
      EXPECT_THAT(priv, IsStatusError(c.readStatus, c.readMessage));
      EXPECT_THAT(List(ctx, cal), IsStatusError(c.readStatus, c.readMessage));
    } else {
      EXPECT_TRUE(collection) << collection.error().text();
      // conf is dereferenced right below, so this has to be an ASSERT. It ends the whole test, not
      // just the current row.
      ASSERT_TRUE(conf) << conf.error().text();
      const ical::Component* ev = FirstEvent(conf->Data);
      ASSERT_NE(ev, nullptr);
      if (c.seesWhole) {
        EXPECT_TRUE(priv) << priv.error().text();
        EXPECT_EQ(ev->value("SUMMARY"), "Meeting c1");
      } else {
        // A reader gets the same status and message for a private object as for one that was never
        // stored.
        EXPECT_THAT(priv, IsStatusError(404, "calendar object not found"));
        EXPECT_EQ(ev->value("SUMMARY"), "Busy");
      }
    }

    // Deleting an object that is not there probes the right to write without changing anything, so
    // both objects survive for the next row. It also fixes the order of checks: bob gets 403, not
    // 404, because access is decided before the object is looked up.
    auto del = b_->DeleteCalendarObject(ctx, cal + "missing.ics", {});
    if (c.writeStatus != 0) {
      EXPECT_THAT(del, IsStatusError(c.writeStatus, c.writeMessage));
    } else {
      // Allowed to write: only the object itself is missing.
      EXPECT_THAT(del, IsStatusError(404, "calendar object not found"));
    }
  }
}

// A reader's tag for a redacted object is keyed by the installation, so that hashing the
// redacted copy with a guess of the hidden title cannot confirm the guess; it is the same on
// every way of reading, and changes whenever the stored object does (also where only hidden
// text changed).
TEST_F(CalendarStoreTest, ReadersTagsCannotConfirmGuesses) {
  // The event has a hidden title and a hidden description. The first part of the test works on the
  // title, the last part changes only the description.
  const std::string path = std::string(kWork) + "salary.ics";
  const std::string stored = MustPut(path, Event("s", "CONFIDENTIAL", "DESCRIPTION:raise\r\n"));
  auto got = Get(User("bob"), path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(got->ETag, stored);
  auto guess = ical::WriteCalendar(*got->Data);
  ASSERT_TRUE(guess);
  const std::string title = "SUMMARY:Busy";
  // Puts the true title back into bob's redacted copy, which is what a reader could do with a
  // correct guess. If the copy held no "SUMMARY:Busy", find would return npos and replace would
  // throw, so the test cannot pass without having made the substitution.
  guess->replace(guess->find(title), title.size(), "SUMMARY:Meeting s");
  // EntityTag is the plain function behind the stored tags and needs nothing but the text. A
  // reader's tag that equalled its result here would tell him that his guess was right.
  EXPECT_NE(got->ETag, store::EntityTag(*guess));
  auto listed = List(User("bob"), kWork);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ETag, got->ETag);
  dav::DataRequest noData;
  // Asks for the tag without the object, the third way of reading after the single fetch and the
  // listing. A client comparing tags across them must see one value.
  noData.wanted = false;
  auto many = b_->GetCalendarObjects(User("bob"), {path}, noData);
  // There is one result per requested path, each with its own success or error. at() checks the
  // index, so an empty answer throws instead of reading past the end.
  ASSERT_TRUE(many.at(0));
  EXPECT_EQ(many[0]->ETag, got->ETag);
  auto mine = Get(User("alice"), path);
  ASSERT_TRUE(mine);
  // The owner sees the object whole and gets the stored tag itself, the one the write returned.
  EXPECT_EQ(mine->ETag, stored);

  // Only the description differs, and redaction removes it, so bob's two copies read the same. A
  // tag made from the visible copy alone would not change here.
  MustPut(path, Event("s", "CONFIDENTIAL", "DESCRIPTION:no raise\r\n"));
  auto again = Get(User("bob"), path);
  ASSERT_TRUE(again);
  EXPECT_NE(again->ETag, got->ETag);
}

TEST_F(CalendarStoreTest, ReadWriteGrantStoresAndDeletes) {
  const std::string path = std::string(kWork) + "by-carol.ics";
  // carol is not the owner; her read-write grant alone lets her create an object in alice's
  // calendar.
  auto put = Put("carol", path, Event("e1", "PUBLIC"));
  ASSERT_TRUE(put) << put.error().text();
  // bob's put is refused although the text is the same as the stored one: the right to write is
  // checked whether or not the content would change.
  EXPECT_THAT(Put("bob", path, Event("e1", "PUBLIC")), IsStatusError(403, "read-only access"));
  EXPECT_THAT(Delete("bob", path), IsStatusError(403, "read-only access"));
  EXPECT_TRUE(Delete("carol", path));
  EXPECT_THAT(StoredRows(path), IsEmpty());
}

// --- collections ---

TEST_F(CalendarStoreTest, ListCalendarsCountsEachCalendarOnceAndAggregatesLast) {
  auto alice = b_->ListCalendars(User("alice"));
  ASSERT_TRUE(alice) << alice.error().text();
  // Five calendars and one aggregate: work, home, other and x__y are her own, team is bob's, and
  // "all" comes last. The size must be asserted first, as the range below ends one before the end
  // and would be invalid on an empty list.
  ASSERT_EQ(alice->size(), 6u);
  std::vector<std::string> paths;
  for (const auto& c : *alice) paths.push_back(c.Path);
  // alice owns work and also holds a grant on it; team reaches her through her group and by
  // name; each still comes once.
  EXPECT_THAT(std::vector<std::string>(paths.begin(), paths.end() - 1),
              UnorderedElementsAre("/alice/calendars/work/", "/alice/calendars/home/",
                                   "/alice/calendars/other/", "/alice/calendars/x__y/",
                                   "/bob/calendars/team/"));
  const dav::CalendarCollection& agg = alice->back();
  EXPECT_EQ(agg.Path, kAll);
  EXPECT_EQ(agg.Name, "all");
  EXPECT_THAT(agg.SupportedComponentSet, ElementsAre("VEVENT", "VTODO", "VJOURNAL"));
  for (const auto& c : *alice) {
    SCOPED_TRACE(c.Path);
    // The displayed name is the last segment of the path, for calendars and for the aggregate
    // alike.
    EXPECT_EQ(c.Name, core::LastSegment(c.Path));
    EXPECT_THAT(c.SupportedComponentSet, ElementsAre("VEVENT", "VTODO", "VJOURNAL"));
    EXPECT_EQ(c.Description, "");
    EXPECT_EQ(c.MaxResourceSize, 0);
  }

  auto carol = b_->ListCalendars(User("carol"));
  ASSERT_TRUE(carol) << carol.error().text();
  std::vector<std::string> carolPaths;
  for (const auto& c : *carol) carolPaths.push_back(c.Path);
  // carol reaches work by name and the aggregate through the group viewers. home is a source of
  // that aggregate but is not listed for her, because she has no grant on the calendar itself.
  EXPECT_THAT(carolPaths, ElementsAre("/alice/calendars/work/", kAll));

  auto frank = b_->ListCalendars(User("frank"));
  ASSERT_TRUE(frank) << frank.error().text();
  // A user with no grants gets an empty list and no error, and so does a request without a
  // principal. The 403 answers belong to requests for one particular collection.
  EXPECT_THAT(*frank, IsEmpty());
  auto nobody = b_->ListCalendars(core::Context::Background());
  ASSERT_TRUE(nobody) << nobody.error().text();
  EXPECT_THAT(*nobody, IsEmpty());
}

TEST_F(CalendarStoreTest, CollectionPathsFollowBasePath) {
  EXPECT_EQ(b_->CalendarHomeSetPath(User("alice")).value(), "/alice/calendars/");

  std::string yaml = kConfig;
  yaml.replace(yaml.find("http://localhost/"), 17, "http://localhost/dav/");
  auto dav = NewBackend(yaml);
  ASSERT_TRUE(dav) << dav.error().text();
  // The context comes from the second backend, not from b_, since the user helper of the fixture
  // would bind it to the wrong one.
  EXPECT_EQ((*dav)->CalendarHomeSetPath(As(**dav, "alice")).value(), "/dav/alice/calendars/");
  auto work = (*dav)->GetCalendar(As(**dav, "bob"), "/dav/alice/calendars/work");
  ASSERT_TRUE(work) << work.error().text();
  EXPECT_EQ(work->Path, "/dav/alice/calendars/work/");
  EXPECT_EQ(
      (*dav)->GetColor(core::Context::Background(), "http://localhost/dav/alice/calendars/work/"),
      "#ff0000");
  EXPECT_EQ((*dav)->GetColor(core::Context::Background(), "/dav/alice/calendars/all"), "#00ff00");
  // Without the prefix the path names nothing in this backend, and an unknown calendar answers
  // with an empty colour.
  EXPECT_EQ((*dav)->GetColor(core::Context::Background(), "/alice/calendars/work/"), "");
}

TEST_F(CalendarStoreTest, GetCalendarCases) {
  auto noSlash = b_->GetCalendar(User("bob"), "/alice/calendars/work");
  ASSERT_TRUE(noSlash) << noSlash.error().text();
  // The request came without the trailing slash; the answer carries the normal form with it.
  EXPECT_EQ(noSlash->Path, kWork);
  EXPECT_EQ(noSlash->Name, "work");
  EXPECT_THAT(noSlash->SupportedComponentSet, ElementsAre("VEVENT", "VTODO", "VJOURNAL"));

  auto agg = b_->GetCalendar(User("carol"), "/alice/calendars/all");
  ASSERT_TRUE(agg) << agg.error().text();
  EXPECT_EQ(agg->Path, kAll);
  EXPECT_EQ(agg->Name, "all");

  // home exists and frank has no grant, so this is 403, while the unknown path below is 404 even
  // for alice. An aggregate refuses with a message of its own.
  EXPECT_THAT(b_->GetCalendar(User("frank"), kHome), IsStatusError(403, "access denied"));
  EXPECT_THAT(b_->GetCalendar(User("dave"), kAll),
              IsStatusError(403, "access denied to aggregate"));
  EXPECT_THAT(b_->GetCalendar(User("alice"), "/alice/calendars/nope/"),
              IsStatusError(404, "calendar not found"));
  // The home set is the parent of the calendars and not a calendar itself.
  EXPECT_THAT(b_->GetCalendar(User("alice"), "/alice/calendars/"),
              IsStatusError(404, "calendar not found"));

  dav::CalendarCollection wanted;
  wanted.Path = "/alice/calendars/new/";
  // Refused even for alice inside her own home set: calendars come from the configuration only.
  EXPECT_THAT(b_->CreateCalendar(User("alice"), wanted),
              IsStatusError(403, "calendar creation only via config"));
}

TEST_F(CalendarStoreTest, GetColorCases) {
  struct Case {
    const char* name;
    const char* href;
    const char* want;
  };
  // An absolute URL is reduced to its path, whatever its scheme and host, and percent escapes in
  // it are decoded: "w%6Frk" becomes "work", as %6F is "o". A bare path is taken as it stands, so
  // the same escape finds nothing there. An empty answer stands both for a calendar without a
  // colour and for a path that is no calendar.
  const Case cases[] = {
      {"AbsoluteUrl", "http://localhost/alice/calendars/work/", "#ff0000"},
      {"AbsoluteUrlWithoutSlash", "https://example.org/alice/calendars/work", "#ff0000"},
      {"AbsoluteUrlIsDecoded", "http://localhost/alice/calendars/w%6Frk/", "#ff0000"},
      {"Path", "/alice/calendars/work/", "#ff0000"},
      {"PathWithoutSlash", "/alice/calendars/work", "#ff0000"},
      {"PathIsNotDecoded", "/alice/calendars/w%6Frk/", ""},
      {"NoColour", "/alice/calendars/home/", ""},
      {"NoCalendar", "http://localhost/alice/calendars/nope/", ""},
      {"ObjectPath", "/alice/calendars/work/e1.ics", ""},
      {"HomeSet", "/alice/calendars/", ""},
      {"AggregateHasItsOwnColour", "/alice/calendars/all/", "#00ff00"},
      {"AggregateUrl", "http://localhost/alice/calendars/all", "#00ff00"},
  };
  // The colours of one answer are GetColor's, block after block, in any order.
  const auto answer = b_->AnswerColors(core::Context::Background());
  // The second round repeats each question after all the others have been asked, so an answer that
  // depended on earlier lookups, hits or misses, would show up.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // No access check: anybody, even a request without a user, gets the colour.
      EXPECT_EQ(b_->GetColor(core::Context::Background(), c.href), c.want);
      EXPECT_EQ(answer(c.href), c.want);
    }
  }
}

// --- objects ---

TEST_F(CalendarStoreTest, PutStoresWriterOutputAndReplaces) {
  const std::string path = std::string(kWork) + "e1.ics";
  // Unsorted input with LF line ends: what is stored is the writer's form, not the body.
  const std::string body =
      "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\nBEGIN:VEVENT\nUID:e1\n"
      "SUMMARY:First\nDTSTAMP:20240101T000000Z\nDTSTART:20300101T100000Z\nEND:VEVENT\n"
      "END:VCALENDAR\n";
  // Kept in a variable because the test later compares the result with this very component and
  // writes it out once more.
  auto cal = Parse(body);
  auto first = b_->PutCalendarObject(User("alice"), path, cal, {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Path, path);
  // Compares pointers: a successful put hands back the component it was given, not a copy parsed
  // from the stored text.
  EXPECT_EQ(first->Data, cal);

  auto rows = StoredRows(path);
  ASSERT_EQ(rows.size(), 1u);
  // The store must keep exactly what the writer makes of the component, since the tag is computed
  // from that text.
  EXPECT_EQ(rows[0].text(0), ical::WriteCalendar(*cal).value());
  // In the body above a bare LF separates these two lines, so this match proves that the stored
  // text has CRLF line ends.
  EXPECT_THAT(rows[0].text(0), HasSubstr("DTSTAMP:20240101T000000Z\r\nDTSTART:"));
  // Ties the tag column to the text column of the same row; the next line ties the tag given to
  // the client to that column.
  EXPECT_EQ(rows[0].text(1), store::EntityTag(rows[0].text(0)));
  EXPECT_EQ(first->ETag, rows[0].text(1));

  auto got = Get(User("alice"), path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ETag, first->ETag);
  EXPECT_EQ(got->Path, path);
  EXPECT_EQ(FirstEvent(got->Data)->value("SUMMARY"), "First");

  auto second = Put("alice", path, Event("e1", "PUBLIC"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->ETag, first->ETag);
  rows = StoredRows(path);
  // Still one row: a second put to the same path replaces the object instead of adding another.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].text(0), HasSubstr("SUMMARY:Meeting e1"));
  EXPECT_EQ(rows[0].text(1), second->ETag);
}

TEST_F(CalendarStoreTest, EntityTagChangesExactlyWhenTextChanges) {
  const std::string path = std::string(kWork) + "e1.ics";
  const std::string a = MustPut(path, Event("e1", "PUBLIC", "DESCRIPTION:aaaa\r\n"));
  // Storing the same text again gives the same tag, so a client's cached copy stays valid after a
  // write that changed nothing.
  EXPECT_EQ(MustPut(path, Event("e1", "PUBLIC", "DESCRIPTION:aaaa\r\n")), a);
  // Same length in bytes, other text: a length-based tag would not tell these apart.
  const std::string b = MustPut(path, Event("e1", "PUBLIC", "DESCRIPTION:bbbb\r\n"));
  EXPECT_NE(b, a);
  // 34 bytes are 32 characters between two double quotes. The quotes are part of the stored tag,
  // and the last check makes sure that they are not escaped with backslashes, so the value can be
  // compared and sent as it is.
  EXPECT_EQ(b.size(), 34u);
  EXPECT_EQ(b.front(), '"');
  EXPECT_EQ(b.back(), '"');
  EXPECT_EQ(b.find('\\'), std::string::npos);
}

TEST_F(CalendarStoreTest, StoreAndDeleteStatusErrors) {
  const std::string e = Event("e1", "PUBLIC");
  // The aggregate refuses before anything else is considered: alice owns it and its source, and
  // still gets 403 for the item as well as for the collection path.
  EXPECT_THAT(Put("alice", std::string(kAll) + "work__e1.ics", e),
              IsStatusError(403, "aggregates are read-only"));
  EXPECT_THAT(Put("alice", kAll, e), IsStatusError(403, "aggregates are read-only"));
  EXPECT_THAT(Delete("alice", std::string(kAll) + "work__e1.ics"),
              IsStatusError(403, "aggregates are read-only"));
  EXPECT_THAT(Delete("alice", kAll), IsStatusError(403, "aggregates are read-only"));
  // The collection is everything up to the last slash. Here that is ".../all/deeper/", which is
  // neither a calendar nor the aggregate, so the answer is 404 and not the read-only refusal. The
  // two puts that follow fail in the same way, one in the home set and one in a subfolder of work.
  EXPECT_THAT(Put("alice", std::string(kAll) + "deeper/x.ics", e),
              IsStatusError(404, "calendar not found"));
  EXPECT_THAT(Put("alice", "/alice/calendars/x.ics", e), IsStatusError(404, "calendar not found"));
  EXPECT_THAT(Put("alice", std::string(kWork) + "sub/x.ics", e),
              IsStatusError(404, "calendar not found"));
  EXPECT_THAT(Delete("alice", std::string(kWork) + "missing.ics"),
              IsStatusError(404, "calendar object not found"));
  // Counts the whole table, which works because no put has been accepted so far in this test. None
  // of the refusals may leave a row behind.
  EXPECT_THAT(Rows("SELECT count(*) FROM calendar_objects")[0].int64(0), 0);

  const std::string path = std::string(kWork) + "e1.ics";
  MustPut(path, e);
  struct Miss {
    const char* name;
    std::string path;
  };
  // Object paths are matched byte for byte. "%31" is an escaped "1", so "e%31.ics" would find
  // e1.ics if the store decoded paths; it does not, nor does it fold case or merge slashes.
  const Miss misses[] = {
      {"CollectionItself", kWork},
      {"OtherCase", std::string(kWork) + "E1.ics"},
      {"PercentEscape", std::string(kWork) + "e%31.ics"},
      {"DoubleSlash", "/alice/calendars/work//e1.ics"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.name);
    EXPECT_THAT(Get(User("alice"), m.path), IsStatusError(404, "calendar object not found"));
  }
  EXPECT_TRUE(Delete("alice", path));
  EXPECT_THAT(Get(User("alice"), path), IsStatusError(404, "calendar object not found"));
  // Deleting twice is not silently accepted: the second attempt reports that the object is gone.
  EXPECT_THAT(Delete("alice", path), IsStatusError(404, "calendar object not found"));
}

TEST_F(CalendarStoreTest, WriterRefusalIs403AndStoresNothing) {
  const std::string path = std::string(kWork) + "bad.ics";
  // Each text gets through the parser and is turned down only by the writer, so the refusal under
  // test happens inside the put and not before it.
  const std::string cases[] = {
      // No UID.
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      // DTEND beside DURATION.
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTAMP:20240101T000000Z\r\n"
      "DTSTART:20300101T100000Z\r\nDTEND:20300101T110000Z\r\nDURATION:PT1H\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n",
      // No component at all.
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n",
  };
  for (const std::string& ics : cases) {
    SCOPED_TRACE(ics);
    auto cal = Parse(ics);
    // Runs the writer directly to learn its message. The test then demands that the store pass
    // this message on with a 403, without repeating the wording here. The assertion also guards
    // against a case the writer has come to accept.
    auto refusal = ical::WriteCalendar(*cal);
    ASSERT_FALSE(refusal);
    EXPECT_THAT(b_->PutCalendarObject(User("alice"), path, cal, {}),
                IsStatusError(403, refusal.error().text()));
  }
  EXPECT_THAT(StoredRows(path), IsEmpty());
}

// The database holds UTF-8 text without NUL bytes; such bytes from a client are its fault (403),
// not a failed store (500).
TEST_F(CalendarStoreTest, TextTheDatabaseCannotHoldIs403AndStoresNothing) {
  using namespace std::string_literals;
  const std::string path = std::string(kWork) + "bytes.ics";
  // The s suffix keeps the NUL inside the string; built from a plain literal it would end at
  // "SUMMARY:a" and the case would test nothing. The other two are broken UTF-8: \xE9 opens a
  // longer sequence that never comes, and \xC3 needs a continuation byte but stands alone as the
  // parameter's value.
  const std::pair<std::string, std::string> cases[] = {
      {"SUMMARY:a\0b"s, "ical: value of SUMMARY in VEVENT contains a NUL byte"},
      {"SUMMARY:caf\xE9", "ical: value of SUMMARY in VEVENT is not valid UTF-8"},
      {"ATTENDEE;CN=\xC3:mailto:a@example.org",
       "ical: parameter CN of ATTENDEE in VEVENT is not valid UTF-8"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(error);
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTAMP:20240101T000000Z\r\n" +
        line + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The message names the property, and for a parameter also the parameter, so the client can
    // find the offending text.
    EXPECT_THAT(Put("alice", path, ics), IsStatusError(403, error));
  }
  EXPECT_THAT(StoredRows(path), IsEmpty());
}

// RFC 9110 13.1.1 and 13.1.2, evaluated in the same statement as the write.
TEST_F(CalendarStoreTest, ConditionalPut) {
  const std::string path = std::string(kWork) + "e1.ics";
  const std::string v1 = Event("e1", "PUBLIC", "DESCRIPTION:one\r\n");
  // Differs from the first version only in the description, so the stored row shows at once which
  // of the two won.
  const std::string v2 = Event("e1", "PUBLIC", "DESCRIPTION:two\r\n");

  struct Case {
    const char* name;
    bool existing;
    dav::Preconditions pre;  // "{tag}" stands for the current entity tag
    bool stored;
  };
  // If-None-Match compares weakly, so W/ before the current tag still counts as a match and blocks
  // the write. If-Match compares strongly, so the same weak tag never satisfies it. With both
  // headers given, both must hold: a matching If-Match does not help when If-None-Match fails. On
  // a missing object any If-Match fails, "*" included.
  const Case cases[] = {
      {"IfNoneMatchStarOnExisting", true, {"", "*"}, false},
      {"IfNoneMatchStarOnMissing", false, {"", "*"}, true},
      {"IfNoneMatchCurrentTag", true, {"", "{tag}"}, false},
      {"IfNoneMatchWeakCurrentTag", true, {"", "W/{tag}"}, false},
      {"IfNoneMatchOtherTag", true, {"", "\"other\""}, true},
      {"IfMatchStale", true, {"\"stale\"", ""}, false},
      {"IfMatchOnMissing", false, {"{tag}", ""}, false},
      {"IfMatchStarOnMissing", false, {"*", ""}, false},
      {"IfMatchStarOnExisting", true, {"*", ""}, true},
      {"IfMatchCurrent", true, {"{tag}", ""}, true},
      {"IfMatchInList", true, {"\"stale\", {tag}", ""}, true},
      {"IfMatchWeakNeverMatches", true, {"W/{tag}", ""}, false},
      {"IfMatchAndIfNoneMatchStar", true, {"{tag}", "*"}, false},
      {"IfMatchButIfNoneMatchTag", true, {"{tag}", "{tag}"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty table, so "existing" means exactly the one object stored
    // below.
    Exec("DELETE FROM calendar_objects");
    // Computed without storing, so the rows for a missing object can also send a realistic tag,
    // the one this text would have had.
    const std::string current = store::EntityTag(ical::WriteCalendar(*Parse(v1)).value());
    if (c.existing) {
      ASSERT_EQ(MustPut(path, v1), current);
    }
    // Replaces each "{tag}", five characters long, also inside a list or after W/: "\"stale\",
    // {tag}" becomes the stale tag followed by the real one. The loop ends because a tag never
    // contains the placeholder itself.
    auto fill = [&](std::string s) {
      for (auto at = s.find("{tag}"); at != std::string::npos; at = s.find("{tag}")) {
        s.replace(at, 5, current);
      }
      return s;
    };
    const dav::Preconditions pre{fill(c.pre.IfMatch), fill(c.pre.IfNoneMatch)};
    auto r = Put("alice", path, v2, pre);
    auto rows = StoredRows(path);
    if (c.stored) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_THAT(rows[0].text(0), HasSubstr("DESCRIPTION:two"));
      EXPECT_EQ(rows[0].text(1), r->ETag);
    } else {
      EXPECT_THAT(r, IsStatusError(412, "precondition failed"));
      // A refused write must leave the table as it was: the old row with its old tag, or no row at
      // all.
      ASSERT_EQ(rows.size(), c.existing ? 1u : 0u);
      if (c.existing) {
        EXPECT_EQ(rows[0].text(1), current);
      }
    }
  }
}

TEST_F(CalendarStoreTest, ConditionalDelete) {
  const std::string path = std::string(kWork) + "e1.ics";
  struct Case {
    const char* name;
    bool existing;
    dav::Preconditions pre;
    int status;  // 0: deleted
  };
  // On a missing object the two headers part ways. If-Match cannot hold without an object and
  // gives 412, whereas If-None-Match holds, so the delete goes ahead and then finds nothing, which
  // is 404. On an existing object only a satisfied condition removes the row.
  const Case cases[] = {
      {"IfMatchCurrent", true, {"{tag}", ""}, 0},
      {"IfMatchStarOnExisting", true, {"*", ""}, 0},
      {"IfMatchStale", true, {"\"stale\"", ""}, 412},
      {"IfMatchOnMissing", false, {"{tag}", ""}, 412},
      {"IfMatchStarOnMissing", false, {"*", ""}, 412},
      {"IfNoneMatchStarOnExisting", true, {"", "*"}, 412},
      {"IfNoneMatchStarOnMissing", false, {"", "*"}, 404},
      {"IfNoneMatchCurrentTag", true, {"", "{tag}"}, 412},
      {"IfNoneMatchOtherTag", true, {"", "\"other\""}, 0},
      {"IfNoneMatchOtherTagOnMissing", false, {"", "\"other\""}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM calendar_objects");
    // A well-formed tag for the rows in which nothing is stored.
    std::string current = "\"never-stored\"";
    if (c.existing) current = MustPut(path, Event("e1", "PUBLIC"));
    // Replaces only when the whole value is the placeholder, which is enough for this table: it
    // has no lists and no weak tags.
    auto fill = [&](std::string s) { return s == "{tag}" ? current : s; };
    auto r = Delete("alice", path, {fill(c.pre.IfMatch), fill(c.pre.IfNoneMatch)});
    if (c.status == 0) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_THAT(StoredRows(path), IsEmpty());
    } else if (c.status == 412) {
      EXPECT_THAT(r, IsStatusError(412, "precondition failed"));
      EXPECT_EQ(StoredRows(path).size(), c.existing ? 1u : 0u);
    } else {
      EXPECT_THAT(r, IsStatusError(404, "calendar object not found"));
    }
  }
}

TEST_F(CalendarStoreTest, ConcurrentPutsLeaveOneCompleteRow) {
  const std::string path = std::string(kWork) + "race.ics";
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::set<std::string> texts;
  std::vector<ical::ComponentPtr> cals;
  for (int t = 0; t < kThreads; ++t) {
    // The descriptions are 1, 8, 15 and so on up to 50 characters long, so each thread writes a
    // text of its own length and a row mixed from two writers would equal none of them.
    cals.push_back(
        Parse(Event("race", "PUBLIC", "DESCRIPTION:" + std::string(t * 7 + 1, 'x') + "\r\n")));
    texts.insert(ical::WriteCalendar(*cals.back()).value());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on while the thread runs. Everything
    // else is shared by reference, which holds because the vectors are complete before the first
    // thread starts and the threads are joined before anything goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!b_->PutCalendarObject(User("alice"), path, cals[t], {})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 80 puts must succeed: writers to the same path may replace one another's object but may
  // not fail because of each other.
  EXPECT_EQ(failures.load(), 0);
  auto rows = StoredRows(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(texts.contains(rows[0].text(0)));
  // Any of the eight texts may be the last one, but the tag must belong to the text beside it.
  // Text from one writer with the tag of another would fail here.
  EXPECT_EQ(rows[0].text(1), store::EntityTag(rows[0].text(0)));
}

TEST_F(CalendarStoreTest, UnparsableStoredObjectIsLeftOutOfListingsAndFailsFetch) {
  MustPut(std::string(kWork) + "good.ics", Event("good", "PUBLIC"));
  const std::string broken = std::string(kWork) + "broken.ics";
  // Inserted past the store, since a put only ever writes the writer's output. The count of 1
  // confirms that the row is really there before the test relies on it.
  ASSERT_EQ(Exec("INSERT INTO calendar_objects (calendar_id, path, data, etag) "
                 "VALUES ($1, $2, 'this is no calendar', '\"x\"')",
                 {CalendarId(kWork), broken}),
            1);

  auto list = List(User("alice"), kWork);
  ASSERT_TRUE(list) << list.error().text();
  // One unreadable row must not take the rest of the calendar with it: it is dropped and the
  // listing still succeeds.
  EXPECT_THAT(Paths(*list), ElementsAre(std::string(kWork) + "good.ics"));
  dav::CalendarQuery query;
  auto queried = b_->QueryCalendarObjects(User("alice"), kWork, query, {});
  ASSERT_TRUE(queried) << queried.error().text();
  EXPECT_THAT(Paths(*queried), ElementsAre(std::string(kWork) + "good.ics"));

  auto got = Get(User("alice"), broken);
  ASSERT_FALSE(got);
  // The error has no HTTP status attached, unlike the 404 of a missing object: the object exists
  // but cannot be read, which is not the client's mistake.
  EXPECT_EQ(got.error().status(), nullptr) << got.error().text();
}

TEST_F(CalendarStoreTest, PrivacyOnListingsAndFetches) {
  MustPut(std::string(kWork) + "public.ics", Event("pub", "PUBLIC", "DESCRIPTION:agenda\r\n"));
  MustPut(std::string(kWork) + "conf.ics", Event("conf", "CONFIDENTIAL", "DESCRIPTION:secret\r\n"));
  MustPut(std::string(kWork) + "private.ics", Event("priv", "PRIVATE"));
  // Without CLASS the configured default (CONFIDENTIAL) applies.
  MustPut(std::string(kWork) + "noclass.ics", Event("none", ""));

  auto reader = List(User("bob"), kWork);
  ASSERT_TRUE(reader) << reader.error().text();
  // The map holds bare pointers into the calendars of the listing, so reader has to outlive it.
  // Looking up a name that is not there would insert a null pointer, which is why the number of
  // entries is asserted first.
  std::map<std::string, const ical::Component*> seen;
  for (const auto& r : *reader) seen[core::LastSegment(r.Path)] = FirstEvent(r.Data);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.contains("private.ics"));
  EXPECT_EQ(seen["public.ics"]->value("DESCRIPTION"), "agenda");
  EXPECT_EQ(seen["public.ics"]->value("LOCATION"), "Room 1");
  for (const char* redacted : {"conf.ics", "noclass.ics"}) {
    SCOPED_TRACE(redacted);
    EXPECT_EQ(seen[redacted]->value("SUMMARY"), "Busy");
    // The property is gone altogether, not left blank. The start time stays, so the reader still
    // sees when the owner is busy.
    EXPECT_EQ(seen[redacted]->prop("DESCRIPTION"), nullptr);
    EXPECT_EQ(seen[redacted]->prop("LOCATION"), nullptr);
    EXPECT_EQ(seen[redacted]->value("DTSTART"), "20300101T100000Z");
  }
  EXPECT_THAT(Get(User("bob"), std::string(kWork) + "private.ics"),
              IsStatusError(404, "calendar object not found"));
  auto conf = Get(User("bob"), std::string(kWork) + "conf.ics");
  ASSERT_TRUE(conf) << conf.error().text();
  EXPECT_EQ(FirstEvent(conf->Data)->value("SUMMARY"), "Busy");

  // alice as the owner and carol with her read-write grant get all four objects with nothing
  // removed.
  for (const char* whole : {"alice", "carol"}) {
    SCOPED_TRACE(whole);
    auto list = List(User(whole), kWork);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), 4u);
    auto priv = Get(User(whole), std::string(kWork) + "private.ics");
    ASSERT_TRUE(priv) << priv.error().text();
    EXPECT_EQ(FirstEvent(priv->Data)->value("SUMMARY"), "Meeting priv");
    auto c = Get(User(whole), std::string(kWork) + "conf.ics");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(FirstEvent(c->Data)->value("DESCRIPTION"), "secret");
  }
}

TEST_F(CalendarStoreTest, LogLinesNameUserAndPathWithControlCharactersEscaped) {
  ::testing::internal::CaptureStderr();
  (void)List(User("bob"), "/alice/calendars/work");
  (void)b_->QueryCalendarObjects(User("bob"), kWork, {}, {});
  (void)Get(User("bob"), "/alice/calendars/work/x\n2026/01/01 00:00:00 forged.ics");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The request left the trailing slash out, yet the line shows the normal form with it.
  EXPECT_THAT(log, HasSubstr("[user: bob] ListCalendarObjects /alice/calendars/work/\n"));
  EXPECT_THAT(log, HasSubstr("[user: bob] QueryCalendarObjects /alice/calendars/work/\n"));
  // The line break in the requested name is logged as the four characters \x0a, so a client cannot
  // start a line of its own in the log.
  EXPECT_THAT(log, HasSubstr("[user: bob] GetCalendarObject /alice/calendars/work/x\\x0a2026"));
  EXPECT_THAT(log, Not(HasSubstr("\n2026/01/01 00:00:00 forged")));
  // An exact count of line ends, which a raw line break from the path would raise. It also has to
  // be adjusted when one of these reads starts to log more or less.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

// --- aggregates ---

class AggregateTest : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    // Same check as in the base class, needed again because its early return does not reach this
    // function, and without it the puts would run on a null backend.
    if (IsSkipped() || HasFatalFailure()) return;
    // In the stored text the comma and the line break are escaped as "\," and "\n". This shows
    // whether the mark put in front of the description leaves the escaping intact.
    workTag_ = MustPut(std::string(kWork) + "e1.ics",
                       Event("w1", "PUBLIC", "DESCRIPTION:Bring a\\, b\\nand c\r\n"));
    MustPut(std::string(kWork) + "conf.ics", Event("wc", "CONFIDENTIAL", "DESCRIPTION:x\r\n"));
    // The object's own name contains the "__" that joins source and item names in the aggregate.
    MustPut(std::string(kWork) + "a__b.ics", Event("wab", "PUBLIC"));
    homeTag_ = MustPut(std::string(kHome) + "h1.ics", Event("h1", "PUBLIC"));
    MustPut(std::string(kHome) + "private.ics", Event("hp", "PRIVATE"));
    MustPut(std::string(kWork) + "private.ics", Event("wp", "PRIVATE"));
    MustPut("/alice/calendars/x__y/z.ics", Event("xy", "PUBLIC"));
    // The calendar "other" is not among the sources of the aggregate, so this object must never
    // turn up in it.
    MustPut("/alice/calendars/other/o.ics", Event("o", "PUBLIC"));
  }

  // Keys the items by their path below the aggregate, such as "work__e1.ics". The map sorts them
  // and would merge duplicates, so a test about order has to use the list itself.
  std::map<std::string, dav::CalendarResource> ListAll(const std::string& user) {
    auto list = List(User(user), kAll);
    EXPECT_TRUE(list) << list.error().text();
    std::map<std::string, dav::CalendarResource> out;
    if (list) {
      for (auto& r : *list) out[r.Path.substr(std::string(kAll).size())] = r;
    }
    return out;
  }

  std::string workTag_, homeTag_;
};

std::vector<std::string> Keys(const std::map<std::string, dav::CalendarResource>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Returns the raw value with its escapes, so an added line break reads as a backslash and an n.
// The placeholder keeps a missing event apart from an empty description.
std::string Description(const dav::CalendarResource& r) {
  const ical::Component* ev = FirstEvent(r.Data);
  return ev ? ev->value("DESCRIPTION") : "<no event>";
}

TEST_F(AggregateTest, OwnerListsEverySourceInOrderWithMarkedDescriptions) {
  auto list = List(User("alice"), kAll);
  ASSERT_TRUE(list) << list.error().text();
  // Sources in configured order; the missing source "nosuch" is skipped without an error.
  std::vector<std::string> sources;
  for (const auto& r : *list) {
    const std::string name = core::LastSegment(r.Path);
    // Cut at the first "__", so "x__y__z.ics" is reduced to "x". That is sufficient here, because
    // the ranking below treats everything but work and home as the last source.
    sources.push_back(name.substr(0, name.find("__")));
  }
  // Neighbours of equal rank count as sorted, so the order of the items within one source is left
  // open.
  EXPECT_TRUE(std::is_sorted(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
    auto rank = [](const std::string& s) { return s == "work" ? 0 : s == "home" ? 1 : 2; };
    return rank(a) < rank(b);
  }));

  auto items = ListAll("alice");
  // Seven items from three sources, private ones included, as alice owns them all. The object in
  // "other" is absent.
  EXPECT_THAT(Keys(items), UnorderedElementsAre("work__e1.ics", "work__conf.ics", "work__a__b.ics",
                                                "work__private.ics", "home__h1.ics",
                                                "home__private.ics", "x__y__z.ics"));
  // The mark changes the text of the item but not its tag: for the owner an item keeps the tag of
  // the stored object.
  EXPECT_EQ(items["work__e1.ics"].ETag, workTag_);
  EXPECT_EQ(items["home__h1.ics"].ETag, homeTag_);
  // A comma and a line break of the source read the same after the mark.
  EXPECT_EQ(Description(items["work__e1.ics"]), "[work]\\nBring a\\, b\\nand c");
  EXPECT_EQ(ical::UnescapeText(Description(items["work__e1.ics"])), "[work]\nBring a, b\nand c");
  // An event without a description still gets the mark, with the line break after it.
  EXPECT_EQ(Description(items["home__h1.ics"]), "[home]\\n");
  EXPECT_EQ(Description(items["work__private.ics"]), "[work]\\n");
  const ical::Component* ev = FirstEvent(items["work__e1.ics"].Data);
  ASSERT_NE(ev, nullptr);
  // The marked text replaces the description; a second DESCRIPTION beside the first one would fail
  // here.
  ASSERT_EQ(ev->props.at("DESCRIPTION").size(), 1u);
  EXPECT_TRUE(ev->props.at("DESCRIPTION")[0].params.empty());
}

TEST_F(AggregateTest, EachSourceIsFilteredByTheViewersOwnStanding) {
  // bob: "read" on work, "read-write" on home.
  auto bob = ListAll("bob");
  // Private events show for bob in home, where he may write, and not in work. He has no grant on
  // x__y at all and still gets its public event, because access to the aggregate opens its sources
  // for plain reading.
  EXPECT_THAT(Keys(bob), UnorderedElementsAre("work__e1.ics", "work__conf.ics", "work__a__b.ics",
                                              "home__h1.ics", "home__private.ics", "x__y__z.ics"));
  // The item was redacted before it was marked: the original description "x" is gone and only the
  // mark remains.
  EXPECT_EQ(Description(bob["work__conf.ics"]), "[work]\\n");
  EXPECT_EQ(FirstEvent(bob["work__conf.ics"].Data)->value("SUMMARY"), "Busy");
  EXPECT_EQ(FirstEvent(bob["home__private.ics"].Data)->value("SUMMARY"), "Meeting hp");

  // carol: sees the aggregate through her group, "read-write" on work, nothing on home.
  auto carol = ListAll("carol");
  // home's private event is hidden from carol, who has no grant there, while the one in work
  // appears because of her read-write grant.
  EXPECT_THAT(Keys(carol),
              UnorderedElementsAre("work__e1.ics", "work__conf.ics", "work__a__b.ics",
                                   "work__private.ics", "home__h1.ics", "x__y__z.ics"));
  EXPECT_EQ(FirstEvent(carol["work__private.ics"].Data)->value("SUMMARY"), "Meeting wp");

  // dave has a grant on work, but a grant on a source does not open the aggregate.
  EXPECT_THAT(List(User("dave"), kAll), IsStatusError(403, "access denied to aggregate"));
  EXPECT_THAT(Get(User("dave"), std::string(kAll) + "work__e1.ics"),
              IsStatusError(403, "access denied to aggregate"));
  EXPECT_THAT(List(core::Context::Background(), kAll),
              IsStatusError(403, "access denied to aggregate"));
}

TEST_F(AggregateTest, FetchItemCases) {
  // The event is public, so bob sees it unredacted, and yet his tag is not the stored one: the tag
  // follows from his standing on the source, not from whether anything was hidden. The expected
  // value is built from the stored tag and the installation's key.
  auto item = Get(User("bob"), std::string(kAll) + "work__e1.ics");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->Path, std::string(kAll) + "work__e1.ics");
  // bob reads the source: his tag is a reader's.
  EXPECT_EQ(
      item->ETag,
      store::ReaderTag(workTag_,
                       Rows("SELECT value FROM installation WHERE name = 'tag_key'")[0].text(0)));
  EXPECT_EQ(Description(*item), "[work]\\nBring a\\, b\\nand c");

  // The item name is split at its first "__", giving the source "work" and the object "a__b.ics".
  auto ab = Get(User("bob"), std::string(kAll) + "work__a__b.ics");
  ASSERT_TRUE(ab) << ab.error().text();
  EXPECT_EQ(FirstEvent(ab->Data)->value("UID"), "wab");

  auto home = Get(User("bob"), std::string(kAll) + "home__private.ics");
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(Description(*home), "[home]\\n");

  struct Case {
    const char* name;
    const char* user;
    std::string path;
    int status;
    const char* message;
  };
  // A name without "__" cannot be split, which covers the collection path too, as nothing follows
  // its slash. "x__y__z.ics" splits into the source "x", which is not configured. bob may read
  // "other" directly, but only configured sources are reachable here, and "nosuch" is configured
  // without having a calendar; both get the same message.
  const Case cases[] = {
      {"CollectionItself", "alice", kAll, 404, "invalid aggregate item path"},
      {"NoSeparator", "alice", std::string(kAll) + "e1.ics", 404, "invalid aggregate item path"},
      {"SourceNotConfigured", "bob", std::string(kAll) + "other__o.ics", 404,
       "source calendar not found"},
      {"SourceWithoutCalendar", "alice", std::string(kAll) + "nosuch__e1.ics", 404,
       "source calendar not found"},
      {"SourceIdWithSeparator", "alice", std::string(kAll) + "x__y__z.ics", 404,
       "source calendar not found"},
      {"MissingInSource", "alice", std::string(kAll) + "work__nope.ics", 404,
       "item not found in source"},
      {"FilteredOut", "bob", std::string(kAll) + "work__private.ics", 404, "item filtered out"},
      {"NotAViewer", "dave", std::string(kAll) + "work__e1.ics", 403, "access denied to aggregate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Get(User(c.user), c.path), IsStatusError(c.status, c.message));
  }
}

}  // namespace

// --- what a read parses ---

// A GET of a reader who sees an object whole is its stored text, parsed by nobody; a reader who
// sees it filtered needs it parsed, and what is parsed at once, over all requests, is held to
// server.max_parse_bytes: beyond it the read answers 503.
TEST_F(CalendarStoreTest, OnlyFilteredReadsParseAndTheyAreBounded) {
  std::string config(kConfig);
  // 8 is the length of "server:" with its line break, so the limit is inserted as the first key of
  // that section.
  config.replace(config.find("server:\n"), 8, "server:\n  max_parse_bytes: 2000\n");
  auto b = NewBackend(config);
  ASSERT_TRUE(b) << b.error().text();
  // The helpers of the fixture use b_, so from here on they all run under the small limit.
  b_ = std::move(*b);
  const std::string big = std::string(kWork) + "big.ics";
  const std::string small = std::string(kWork) + "small.ics";
  // With 2500 characters of description this object exceeds the limit of 2000 bytes by itself, so
  // any read that has to parse it is refused even when nothing else is being read. The second
  // object fits easily.
  MustPut(big, Event("big", "PUBLIC", "DESCRIPTION:" + std::string(2500, 'd') + "\r\n"));
  MustPut(small, Event("small", "CONFIDENTIAL"));
  const std::string stored = StoredRows(big)[0].text(0);

  dav::DataRequest asStored;
  // Asks for the object as text: the result then has Text filled in and Data null.
  asStored.storedText = true;
  for (const char* owner : {"alice", "carol"}) {
    SCOPED_TRACE(owner);
    auto whole = b_->GetCalendarObject(User(owner), big, asStored);
    ASSERT_TRUE(whole) << whole.error().text();
    // The object is larger than the limit and still comes back byte for byte, which is possible
    // only because it is not parsed. carol gets it in the same way, as her grant lets her see it
    // whole.
    EXPECT_EQ(whole->Text, stored);
    EXPECT_EQ(whole->Data, nullptr);
  }
  auto redacted = b_->GetCalendarObject(User("bob"), small, asStored);
  ASSERT_TRUE(redacted) << redacted.error().text();
  EXPECT_EQ(redacted->Data, nullptr);
  // For bob the text is written anew from the redacted copy, so asking for the stored text does
  // not get him around the filter.
  EXPECT_THAT(redacted->Text, HasSubstr("SUMMARY:Busy\r\n"));
  EXPECT_THAT(redacted->Text, Not(HasSubstr("Meeting")));

  const auto tooMuch = IsStatusError(503, "too many objects being read at once");
  // The object is public and nothing in it would be hidden from bob, but that is only known after
  // parsing, so the limit applies.
  EXPECT_THAT(b_->GetCalendarObject(User("bob"), big, asStored), tooMuch);
  EXPECT_THAT(Get(User("bob"), big), tooMuch);
  // One object over the limit makes the whole listing fail with 503. It is not left out quietly,
  // as an unparsable one is.
  EXPECT_THAT(List(User("bob"), kWork), tooMuch);
  // The owner's listing with data parses too.
  EXPECT_THAT(List(User("alice"), kWork), tooMuch);
  // Deleting works although the object is too large to be parsed under this limit.
  ASSERT_TRUE(Delete("alice", big));
  auto listed = List(User("bob"), kWork);
  // With the large object gone the same listing succeeds, so the earlier refusals do not block a
  // later read that fits.
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_THAT(Paths(*listed), ElementsAre(small));
}
