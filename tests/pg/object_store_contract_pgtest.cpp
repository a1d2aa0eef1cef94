// The contract both object stores keep, calendar objects and contacts alike, driven through the
// DBBackend members: storing, replacing and deleting with the writer's text and its entity tag,
// the conditional writes and deletes (RFC 9110 13.1.1, 13.1.2, 13.2.2), the access decisions,
// multiget and listing. What only one store does stays in its own suite.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ical/ical.hpp"
#include "pg_fixture.hpp"
#include "store/etag.hpp"

namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Passwords already in bcrypt form are stored as they are, so no test pays for hashing. Both
// stores get the same grants: alice owns work/main and also holds a read grant on it; dave's
// "READ-WRITE" and erin's "viewer" are not "read-write" and read like "read"; frank has none.
// home/private belong to alice and grant nothing.
constexpr const char* kConfig = R"(
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: carol, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: dave, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: erin, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: frank, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    access:
      - {user: alice, mode: read}
      - {user: bob, mode: read}
      - {user: carol, mode: read-write}
      - {user: dave, mode: READ-WRITE}
      - {user: erin, mode: viewer}
  - {id: home, owner: alice}
address_books:
  - id: main
    owner: alice
    access:
      - {user: alice, mode: read}
      - {user: bob, mode: read}
      - {user: carol, mode: read-write}
      - {user: dave, mode: READ-WRITE}
      - {user: erin, mode: viewer}
  - {id: private, owner: alice}
)";

// What a test sees of a stored or fetched object, whichever store answered.
struct Object {
  std::string path;
  std::string etag;
  std::string text;  // the object as the writer puts it
  bool writable = false;
  bool created = false;
};

using Ctx = const core::Context&;
using Backend = const backend::DBBackend&;

// One of the two object stores.
struct Store {
  const char* name;
  const char* home;             // alice's home set
  const char* collection;       // alice's, with the grants of kConfig
  const char* otherCollection;  // alice's, without grants
  const char* missingCollection;
  const char* table;
  const char* collectionTable;
  const char* collectionColumn;
  const char* collectionNotFound;
  const char* objectNotFound;
  const char* conditionNs;
  const char* invalidCondition;  // the condition of an object the writer refuses
  // An object holding `uid` whose one free-text value is `value`.
  std::function<std::string(const std::string& uid, const std::string& value)> text;
  const char* withoutRequired;  // an object that reads but that the writer refuses
  std::function<core::Result<std::string>(const std::string& text)> written;
  std::function<core::Result<Object>(Backend, Ctx, const std::string& path, const std::string& text,
                                     const dav::Preconditions&)>
      put;
  std::function<core::Result<Object>(Backend, Ctx, const std::string& path)> get;
  std::function<std::vector<core::Result<Object>>(Backend, Ctx, const std::vector<std::string>&)>
      getMany;
  std::function<core::Result<std::vector<Object>>(Backend, Ctx, const std::string& path)> list;
  std::function<core::Result<std::vector<Object>>(Backend, Ctx, const std::string& path)> query;
  std::function<core::Result<void>(Backend, Ctx, const std::string& path,
                                   const dav::Preconditions&)>
      remove;
};

std::string Event(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\nCLASS:PUBLIC\r\nSUMMARY:" +
         summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string Card(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nEND:VCARD\r\n";
}

core::Result<std::string> WrittenCalendar(const std::string& text) {
  auto cal = ical::ParseCalendar(text);
  if (!cal) return core::fail(std::move(cal).error());
  return ical::WriteCalendar(**cal);
}

core::Result<std::string> WrittenCard(const std::string& text) {
  auto card = ical::ParseVCard(text);
  if (!card) return core::fail(std::move(card).error());
  return ical::WriteVCard(**card);
}

std::string WriterText(const ical::ComponentPtr& c, bool card) {
  if (!c) return "<none>";
  auto text = card ? ical::WriteVCard(*c) : ical::WriteCalendar(*c);
  return text ? *text : "<unwritable: " + text.error().text() + ">";
}

Object Of(const dav::CalendarResource& r) {
  return {r.Path, r.ETag, WriterText(r.Data, false), r.Writable, r.Created};
}

Object Of(const dav::ContactResource& r) {
  return {r.Path, r.ETag, WriterText(r.Card, true), r.Writable, r.Created};
}

template <class R>
core::Result<Object> One(core::Result<R> r) {
  if (!r) return core::fail(std::move(r).error());
  return Of(*r);
}

template <class R>
core::Result<std::vector<Object>> Many(core::Result<std::vector<R>> r) {
  if (!r) return core::fail(std::move(r).error());
  std::vector<Object> out;
  for (const R& x : *r) out.push_back(Of(x));
  return out;
}

template <class R>
std::vector<core::Result<Object>> Each(std::vector<core::Result<R>> rs) {
  std::vector<core::Result<Object>> out;
  for (auto& r : rs) out.push_back(One(std::move(r)));
  return out;
}

// The text parsed by the store's reader; a text that does not read fails the test.
template <class Parse>
core::Result<ical::ComponentPtr> Parsed(Parse parse, const std::string& text) {
  auto c = parse(text);
  EXPECT_TRUE(c) << c.error().text();
  return c;
}

const Store kStores[] = {
    {"Calendar",
     "/alice/calendars/",
     "/alice/calendars/work/",
     "/alice/calendars/home/",
     "/alice/calendars/nope/",
     "calendar_objects",
     "calendars",
     "calendar_id",
     "calendar not found",
     "calendar object not found",
     "urn:ietf:params:xml:ns:caldav",
     "valid-calendar-data",
     Event,
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\n"
     "END:VEVENT\r\nEND:VCALENDAR\r\n",
     WrittenCalendar,
     [](Backend b, Ctx ctx, const std::string& path, const std::string& text,
        const dav::Preconditions& pre) -> core::Result<Object> {
       auto cal = Parsed(ical::ParseCalendar, text);
       if (!cal) return core::fail(std::move(cal).error());
       return One(b.PutCalendarObject(ctx, path, *cal, pre));
     },
     [](Backend b, Ctx ctx, const std::string& path) {
       return One(b.GetCalendarObject(ctx, path, {}));
     },
     [](Backend b, Ctx ctx, const std::vector<std::string>& paths) {
       return Each(b.GetCalendarObjects(ctx, paths, {}));
     },
     [](Backend b, Ctx ctx, const std::string& path) {
       return Many(b.ListCalendarObjects(ctx, path, {}));
     },
     [](Backend b, Ctx ctx, const std::string& path) {
       return Many(b.QueryCalendarObjects(ctx, path, {}, {}));
     },
     [](Backend b, Ctx ctx, const std::string& path, const dav::Preconditions& pre) {
       return b.DeleteCalendarObject(ctx, path, pre);
     }},
    {"Contact",
     "/alice/addressbooks/",
     "/alice/addressbooks/main/",
     "/alice/addressbooks/private/",
     "/alice/addressbooks/nope/",
     "addressbook_objects",
     "addressbooks",
     "addressbook_id",
     "address book not found",
     "address book object not found",
     "urn:ietf:params:xml:ns:carddav",
     "valid-address-data",
     Card,
     "BEGIN:VCARD\r\nUID:x\r\nFN:x\r\nEND:VCARD\r\n",
     WrittenCard,
     [](Backend b, Ctx ctx, const std::string& path, const std::string& text,
        const dav::Preconditions& pre) -> core::Result<Object> {
       auto card = Parsed(ical::ParseVCard, text);
       if (!card) return core::fail(std::move(card).error());
       return One(b.PutAddressObject(ctx, path, *card, pre));
     },
     [](Backend b, Ctx ctx, const std::string& path) {
       return One(b.GetAddressObject(ctx, path, {}));
     },
     [](Backend b, Ctx ctx, const std::vector<std::string>& paths) {
       return Each(b.GetAddressObjects(ctx, paths, {}));
     },
     [](Backend b, Ctx ctx, const std::string& path) {
       return Many(b.ListAddressObjects(ctx, path, {}));
     },
     [](Backend b, Ctx ctx, const std::string& path) {
       return Many(b.QueryAddressObjects(ctx, path, {}, {}));
     },
     [](Backend b, Ctx ctx, const std::string& path, const dav::Preconditions& pre) {
       return b.DeleteAddressObject(ctx, path, pre);
     }},
};

void PrintTo(const Store& s, std::ostream* os) { *os << s.name; }

// "ok", "<status> <message>" for a status error, "error" for any other error.
template <class R>
std::string Outcome(const core::Result<R>& r) {
  if (r) return "ok";
  const core::StatusError* s = r.error().status();
  return s ? std::to_string(s->status) + " " + s->message : "error";
}

// One stored row: the text and its tag.
struct Row {
  std::string data;
  std::string etag;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) { *os << "{" << r.etag << ", " << r.data << "}"; }

class ObjectStoreContractTest : public PgTest, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  const Store& S() const { return GetParam(); }
  core::Context User(const char* name) const {
    return name ? As(*b_, name) : core::Context::Background();
  }
  std::string In(const std::string& file) const { return S().collection + file; }

  core::Result<Object> Put(const char* user, const std::string& path, const std::string& text,
                           const dav::Preconditions& pre = {}) {
    return S().put(*b_, User(user), path, text, pre);
  }
  core::Result<Object> Get(const char* user, const std::string& path) {
    return S().get(*b_, User(user), path);
  }
  core::Result<void> Delete(const char* user, const std::string& path,
                            const dav::Preconditions& pre = {}) {
    return S().remove(*b_, User(user), path, pre);
  }

  // Stores as the owner; the tag, or "" after failing the test.
  std::string MustPut(const std::string& path, const std::string& text) {
    auto r = Put("alice", path, text);
    EXPECT_TRUE(r) << path << ": " << r.error().text();
    return r ? r->etag : "";
  }

  // The tag `user` is given for an object stored with `stored`: readers of a calendar who do not
  // see it whole get the installation's keyed tag (it must not let them test guesses of what the
  // privacy filter hides); contacts hide nothing.
  std::string TagFor(const char* user, const std::string& stored) {
    const std::string name = user ? user : "";
    if (std::string(S().name) != "Calendar" || name == "alice" || name == "carol") return stored;
    const std::string key =
        Rows("SELECT value FROM installation WHERE name = 'tag_key'").at(0).text(0);
    return store::ReaderTag(stored, key);
  }

  // The writer's form of a text; a text it refuses fails the test.
  std::string Written(const std::string& text) {
    auto w = S().written(text);
    EXPECT_TRUE(w) << w.error().text();
    return w ? *w : "";
  }

  std::vector<Row> Stored(const std::string& path) {
    std::vector<Row> out;
    for (const pg::Row& r :
         Rows(std::string("SELECT data, etag FROM ") + S().table + " WHERE path = $1", {path}))
      out.push_back({r.text(0), r.text(1)});
    return out;
  }

  std::int64_t Count() {
    return Rows(std::string("SELECT count(*) FROM ") + S().table).at(0).int64(0);
  }

  std::unique_ptr<backend::DBBackend> b_;
};

// --- store, replace, delete ---

TEST_P(ObjectStoreContractTest, StoreFetchReplaceDelete) {
  const std::string path = In("a");
  const std::string v1 = S().text("a", "first");
  auto first = Put("alice", path, v1);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(first->writable);
  EXPECT_EQ(first->path, path);
  // What is stored is the writer's form, tagged by its digest.
  const std::string stored1 = Written(v1);
  EXPECT_EQ(first->etag, store::EntityTag(stored1));
  EXPECT_THAT(Stored(path), ::testing::ElementsAre(Row{stored1, first->etag}));

  auto got = Get("bob", path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->path, path);
  EXPECT_EQ(got->etag, TagFor("bob", first->etag));
  EXPECT_EQ(got->text, stored1);
  EXPECT_FALSE(got->writable);

  // A read-write grant replaces it: one row, the new text and tag.
  auto second = Put("carol", path, S().text("a", "secnd"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->created);
  EXPECT_NE(second->etag, first->etag);
  EXPECT_THAT(Stored(path),
              ::testing::ElementsAre(Row{Written(S().text("a", "secnd")), second->etag}));
  EXPECT_EQ(Count(), 1);

  EXPECT_TRUE(Delete("alice", path));
  EXPECT_THAT(Stored(path), IsEmpty());
  EXPECT_THAT(Get("alice", path), IsStatusError(404, S().objectNotFound));
  EXPECT_THAT(Delete("alice", path), IsStatusError(404, S().objectNotFound));
}

TEST_P(ObjectStoreContractTest, PathsThatNameNoObject) {
  EXPECT_THAT(Delete("alice", In("missing")), IsStatusError(404, S().objectNotFound));
  EXPECT_THAT(Get("alice", In("missing")), IsStatusError(404, S().objectNotFound));
  const std::string text = S().text("a", "x");
  // Below an object path, or right in the home set, there is no collection.
  EXPECT_THAT(Put("alice", In("sub/a"), text), IsStatusError(404, S().collectionNotFound));
  EXPECT_THAT(Put("alice", std::string(S().home) + "a", text),
              IsStatusError(404, S().collectionNotFound));
  EXPECT_EQ(Count(), 0);

  MustPut(In("e1"), text);
  struct Miss {
    const char* name;
    std::string path;
  };
  const Miss misses[] = {
      {"CollectionItself", S().collection},
      {"OtherCase", In("E1")},
      {"PercentEscape", In("e%31")},
      {"DoubleSlash", In("/e1")},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.name);
    EXPECT_THAT(Get("alice", m.path), IsStatusError(404, S().objectNotFound));
  }
}

// The writer's refusals (a required property missing, bytes the database cannot hold) are the
// client's fault: 403 with the valid-data condition and the writer's message, nothing stored.
TEST_P(ObjectStoreContractTest, WriterRefusalIs403AndStoresNothing) {
  using namespace std::string_literals;
  const std::string cases[] = {
      S().withoutRequired,
      S().text("a", "a\0b"s),
      S().text("a", "caf\xE9"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto refusal = S().written(text);
    ASSERT_FALSE(refusal);
    auto r = Put("alice", In("bad"), text);
    EXPECT_THAT(r, IsStatusError(403, refusal.error().text()));
    if (!r && r.error().status()) {
      EXPECT_EQ(r.error().status()->condition.ns, S().conditionNs);
      EXPECT_EQ(r.error().status()->condition.name, S().invalidCondition);
    }
  }
  EXPECT_EQ(Count(), 0);
}

// Equal text, equal tag; other text of the same length, another tag (a length-based tag would
// hand both versions one tag, and clients would keep the stale one).
TEST_P(ObjectStoreContractTest, EntityTagChangesExactlyWhenTextChanges) {
  const std::string path = In("a");
  const std::string a = MustPut(path, S().text("a", "aaaa"));
  EXPECT_EQ(MustPut(path, S().text("a", "aaaa")), a);
  const std::string b = MustPut(path, S().text("a", "bbbb"));
  EXPECT_NE(b, a);
  EXPECT_EQ(b.size(), 34u);
  EXPECT_EQ(b.front(), '"');
  EXPECT_EQ(b.back(), '"');
  EXPECT_EQ(b.find('\\'), std::string::npos);
  EXPECT_EQ(Stored(path).at(0).etag, b);
}

// Stores of one path and UID at once, the first ones included, all succeed (the UID index must
// not refuse a store that meets the row of its own path) and leave one complete row.
TEST_P(ObjectStoreContractTest, ConcurrentPutsLeaveOneCompleteRow) {
  const std::string path = In("race");
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::string> texts;
  std::set<std::string> written;
  for (int t = 0; t < kThreads; ++t) {
    texts.push_back(S().text("race", std::string(t * 7 + 1, 'x')));
    written.insert(Written(texts.back()));
  }
  std::vector<std::vector<std::string>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        outcomes[t].push_back(Outcome(Put("alice", path, texts[t])));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& each : outcomes) EXPECT_THAT(each, ::testing::Each(std::string("ok")));
  auto rows = Stored(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(written.contains(rows[0].data));
  EXPECT_EQ(rows[0].etag, store::EntityTag(rows[0].data));
}

// --- conditional requests ---

// Replaces "{tag}" in a header value with the current tag.
std::string WithTag(std::string value, const std::string& tag) {
  for (auto at = value.find("{tag}"); at != std::string::npos; at = value.find("{tag}"))
    value.replace(at, 5, tag);
  return value;
}

// What "{tag}" stands for when there is no object: a tag that nothing stored has.
constexpr const char* kNeverStored = "\"never-stored\"";

TEST_P(ObjectStoreContractTest, ConditionalPut) {
  const std::string path = In("a");
  const std::string v1 = S().text("a", "one");
  const std::string v2 = S().text("a", "two");
  struct Case {
    const char* name;
    bool existing;
    const char* ifMatch;  // "{tag}" stands for the current entity tag
    const char* ifNoneMatch;
    bool stored;
  };
  const Case cases[] = {
      {"NoHeadersReplace", true, "", "", true},
      {"NoHeadersCreate", false, "", "", true},
      {"BlankHeadersAreAbsent", true, " ", "\t", true},
      {"IfNoneMatchStarOnMissing", false, "", "*", true},
      {"IfNoneMatchStarOnExisting", true, "", "*", false},
      {"IfNoneMatchCurrentTag", true, "", "{tag}", false},
      {"IfNoneMatchWeakCurrentTag", true, "", "W/{tag}", false},
      {"IfNoneMatchListWithCurrent", true, "", "\"other\", {tag}", false},
      {"IfNoneMatchOtherTag", true, "", "\"other\"", true},
      {"IfNoneMatchOtherTags", true, "", "\"other\", W/\"more\"", true},
      {"IfNoneMatchTagOnMissing", false, "", "\"other\"", true},
      {"IfMatchCurrent", true, "{tag}", "", true},
      {"IfMatchStarOnExisting", true, "*", "", true},
      {"IfMatchInList", true, "\"stale\", {tag}", "", true},
      {"IfMatchStale", true, "\"stale\"", "", false},
      {"IfMatchWeakNeverMatches", true, "W/{tag}", "", false},
      {"IfMatchOnMissing", false, "{tag}", "", false},
      {"IfMatchStarOnMissing", false, "*", "", false},
      {"BothCurrentAndOtherTag", true, "{tag}", "\"other\"", true},
      {"BothCurrentAndStar", true, "{tag}", "*", false},
      {"BothCurrentAndCurrent", true, "{tag}", "{tag}", false},
      {"BothCurrentAndWeakCurrent", true, "{tag}", "W/{tag}", false},
      {"BothStarAndCurrent", true, "*", "{tag}", false},
      {"BothStaleAndOtherTag", true, "\"stale\"", "\"other\"", false},
      {"BothOnMissing", false, "{tag}", "\"other\"", false},
      {"BothStarAndStarOnMissing", false, "*", "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(Exec(std::string("DELETE FROM ") + S().table), 0);
    std::vector<Row> before;
    std::string current = kNeverStored;
    if (c.existing) {
      current = MustPut(path, v1);
      before = Stored(path);
    }
    auto r = Put("alice", path, v2, {WithTag(c.ifMatch, current), WithTag(c.ifNoneMatch, current)});
    if (c.stored) {
      EXPECT_TRUE(r) << r.error().text();
      if (!r) continue;
      EXPECT_EQ(r->created, !c.existing);
      EXPECT_THAT(Stored(path), ::testing::ElementsAre(Row{Written(v2), r->etag}));
    } else {
      EXPECT_THAT(r, IsStatusError(412, "precondition failed"));
      EXPECT_EQ(Stored(path), before);
    }
  }
}

TEST_P(ObjectStoreContractTest, ConditionalDelete) {
  const std::string path = In("a");
  struct Case {
    const char* name;
    bool existing;
    const char* ifMatch;
    const char* ifNoneMatch;
    int status;  // 0: deleted
  };
  const Case cases[] = {
      {"NoHeadersOnMissing", false, "", "", 404},
      {"IfMatchCurrent", true, "{tag}", "", 0},
      {"IfMatchStarOnExisting", true, "*", "", 0},
      {"IfMatchInList", true, "\"stale\", {tag}", "", 0},
      {"IfMatchStale", true, "\"stale\"", "", 412},
      {"IfMatchWeakNeverMatches", true, "W/{tag}", "", 412},
      {"IfMatchOnMissing", false, "{tag}", "", 412},
      {"IfMatchStarOnMissing", false, "*", "", 412},
      {"IfNoneMatchStarOnExisting", true, "", "*", 412},
      {"IfNoneMatchStarOnMissing", false, "", "*", 404},
      {"IfNoneMatchCurrentTag", true, "", "{tag}", 412},
      {"IfNoneMatchWeakCurrentTag", true, "", "W/{tag}", 412},
      {"IfNoneMatchOtherTag", true, "", "\"other\"", 0},
      {"IfNoneMatchOtherTagOnMissing", false, "", "\"other\"", 404},
      {"BothCurrentAndOtherTag", true, "{tag}", "\"other\"", 0},
      {"BothCurrentAndStar", true, "{tag}", "*", 412},
      {"BothCurrentAndCurrent", true, "{tag}", "{tag}", 412},
      {"BothStaleAndOtherTag", true, "\"stale\"", "\"other\"", 412},
      {"BothOnMissing", false, "{tag}", "\"other\"", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(Exec(std::string("DELETE FROM ") + S().table), 0);
    std::vector<Row> before;
    std::string current = kNeverStored;
    if (c.existing) {
      current = MustPut(path, S().text("a", "one"));
      before = Stored(path);
    }
    auto r = Delete("alice", path, {WithTag(c.ifMatch, current), WithTag(c.ifNoneMatch, current)});
    if (c.status == 0) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_THAT(Stored(path), IsEmpty());
    } else {
      EXPECT_THAT(
          r, IsStatusError(c.status, c.status == 412 ? "precondition failed" : S().objectNotFound));
      EXPECT_EQ(Stored(path), before);
    }
  }
}

// The precondition is part of the write itself: of concurrent writers that all hold the current
// tag (or all expect no object), exactly one succeeds.
TEST_P(ObjectStoreContractTest, ConcurrentConditionalWritesLetOneWin) {
  constexpr int kThreads = 6;
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "IfNoneMatchStar" : "IfMatchCurrent");
    ASSERT_GE(Exec(std::string("DELETE FROM ") + S().table), 0);
    const std::string path = In("race");
    const std::string tag = create ? "" : MustPut(path, S().text("race", "start"));
    const dav::Preconditions pre =
        create ? dav::Preconditions{"", "*"} : dav::Preconditions{tag, ""};
    std::vector<std::string> outcomes(kThreads), tags(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto r = Put("alice", path, S().text("race", "writer" + std::to_string(t)), pre);
        outcomes[t] = Outcome(r);
        if (r) tags[t] = r->etag;
      });
    }
    for (auto& th : threads) th.join();
    const auto won = std::find(outcomes.begin(), outcomes.end(), "ok");
    ASSERT_NE(won, outcomes.end());
    std::vector<std::string> lost(outcomes.begin(), won);
    lost.insert(lost.end(), won + 1, outcomes.end());
    EXPECT_THAT(lost, ::testing::Each(std::string("412 precondition failed")));
    EXPECT_THAT(Stored(path),
                ::testing::ElementsAre(::testing::Field(
                    &Row::etag, tags[static_cast<std::size_t>(won - outcomes.begin())])));
  }
}

// --- access ---

TEST_P(ObjectStoreContractTest, AccessDecisionTable) {
  struct Case {
    const char* name;
    const char* user;  // nullptr: a request without a principal
    bool missingCollection;
    int readStatus;  // 0: reading is allowed
    const char* readMessage;
    int writeStatus;  // 0: writing is allowed
    const char* writeMessage;
  };
  const char* denied = "access denied";
  const char* readOnly = "read-only access";
  const char* missing = S().collectionNotFound;
  const Case cases[] = {
      {"OwnerDespiteOwnReadGrant", "alice", false, 0, "", 0, ""},
      {"ReadGrant", "bob", false, 0, "", 403, readOnly},
      {"ReadWriteGrant", "carol", false, 0, "", 0, ""},
      {"ReadWriteInCapitalsIsReadOnly", "dave", false, 0, "", 403, readOnly},
      {"OtherWordReadsLikeRead", "erin", false, 0, "", 403, readOnly},
      {"OwnerNameInOtherCase", "Alice", false, 403, denied, 403, denied},
      {"NoGrant", "frank", false, 403, denied, 403, denied},
      {"NoPrincipal", nullptr, false, 403, denied, 403, denied},
      {"MissingCollection", "alice", true, 404, missing, 404, missing},
      {"MissingCollectionBeforeAccess", "frank", true, 404, missing, 404, missing},
      {"MissingCollectionNoPrincipal", nullptr, true, 404, missing, 404, missing},
  };
  const std::string seedPath = In("seed");
  const std::string seedTag = MustPut(seedPath, S().text("seed", "seed"));
  const Row seed = Stored(seedPath).at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Context ctx = User(c.user);
    const std::string collection = c.missingCollection ? S().missingCollection : S().collection;
    const std::string target = collection + "seed";
    const bool mayWrite = c.writeStatus == 0;

    auto got = S().get(*b_, ctx, target);
    auto listed = S().list(*b_, ctx, collection);
    auto many = S().getMany(*b_, ctx, {target});
    ASSERT_EQ(many.size(), 1u);
    if (c.readStatus == 0) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->etag, TagFor(c.user, seedTag));
      EXPECT_EQ(got->writable, mayWrite);
      ASSERT_TRUE(listed) << listed.error().text();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->at(0).writable, mayWrite);
      EXPECT_EQ(Outcome(many[0]), "ok");
    } else {
      EXPECT_THAT(got, IsStatusError(c.readStatus, c.readMessage));
      EXPECT_THAT(listed, IsStatusError(c.readStatus, c.readMessage));
      EXPECT_THAT(many[0], IsStatusError(c.readStatus, c.readMessage));
    }

    // A writer stores a new object and deletes it again; anybody else is refused both ways
    // and the seed stays as it was.
    const std::string own = collection + "by-" + c.name;
    auto put = S().put(*b_, ctx, own, S().text(c.name, "x"), {});
    if (mayWrite) {
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_EQ(Stored(own).size(), 1u);
      EXPECT_TRUE(S().remove(*b_, ctx, own, {}));
      EXPECT_THAT(S().remove(*b_, ctx, own, {}), IsStatusError(404, S().objectNotFound));
    } else {
      EXPECT_THAT(put, IsStatusError(c.writeStatus, c.writeMessage));
      EXPECT_THAT(S().remove(*b_, ctx, target, {}), IsStatusError(c.writeStatus, c.writeMessage));
      EXPECT_THAT(S().remove(*b_, ctx, target, {"*", ""}),
                  IsStatusError(c.writeStatus, c.writeMessage));
    }
    EXPECT_THAT(Stored(own), IsEmpty());
    EXPECT_THAT(Stored(seedPath), ::testing::ElementsAre(seed));
  }
}

// --- multiget and listing ---

// One answer per path in the order asked, duplicates answered again, each failure its own.
TEST_P(ObjectStoreContractTest, MultigetAnswersEachPathInOrder) {
  const std::string a = In("a"), b = In("b");
  const std::string other = std::string(S().otherCollection) + "o";
  const std::string tagA = MustPut(a, S().text("a", "a"));
  const std::string tagB = MustPut(b, S().text("b", "b"));
  const std::string tagO = MustPut(other, S().text("o", "o"));
  const std::string missingCollection = std::string(S().missingCollection) + "x";
  const std::vector<std::string> paths = {
      b, In("missing"), a, b, S().collection, missingCollection, other, In("missing"),
  };
  const std::string notFound = std::string("404 ") + S().objectNotFound;
  const std::string noCollection = std::string("404 ") + S().collectionNotFound;
  struct Case {
    const char* user;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"alice", {"ok", notFound, "ok", "ok", notFound, noCollection, "ok", notFound}},
      {"bob", {"ok", notFound, "ok", "ok", notFound, noCollection, "403 access denied", notFound}},
  };
  const std::map<std::string, std::string> tags = {{a, tagA}, {b, tagB}, {other, tagO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto got = S().getMany(*b_, User(c.user), paths);
    ASSERT_EQ(got.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ(Outcome(got[i]), c.outcomes[i]);
      if (!got[i] || !tags.contains(paths[i])) continue;
      EXPECT_EQ(got[i]->path, paths[i]);
      EXPECT_EQ(got[i]->etag, TagFor(c.user, tags.at(paths[i])));
      EXPECT_EQ(got[i]->text, Stored(paths[i]).at(0).data);
    }
  }
  EXPECT_THAT(S().getMany(*b_, User("alice"), {}), IsEmpty());
}

// Listing and the query without a filter give each readable object once, with its
// stored text and tag; a row no reader accepts is left out of both and fails its own fetch
// (500, not a client error), alone and in a multiget.
TEST_P(ObjectStoreContractTest, ListingAndQuery) {
  const std::string collection = S().collection;
  const std::string noSlash = collection.substr(0, collection.size() - 1);
  for (const auto& list : {S().list, S().query}) {
    auto empty = list(*b_, User("alice"), collection);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_THAT(*empty, IsEmpty());
  }

  std::vector<std::string> want;
  for (const char* name : {"a", "b", "c"}) {
    const std::string tag = MustPut(In(name), S().text(name, name));
    want.push_back(In(name) + " " + TagFor("bob", tag) + "\n" + Stored(In(name)).at(0).data);
  }
  MustPut(std::string(S().otherCollection) + "o", S().text("o", "o"));
  const std::string broken = In("broken");
  ASSERT_EQ(Exec(std::string("INSERT INTO ") + S().table + " (" + S().collectionColumn +
                     ", path, data, etag) SELECT id, $2, 'no such object', '\"b\"' FROM " +
                     S().collectionTable + " WHERE path = $1",
                 {collection, broken}),
            1);

  for (const auto& list : {S().list, S().query}) {
    for (const std::string& path : {collection, noSlash}) {
      SCOPED_TRACE(path);
      auto got = list(*b_, User("bob"), path);
      ASSERT_TRUE(got) << got.error().text();
      std::vector<std::string> seen;
      for (const Object& o : *got) seen.push_back(o.path + " " + o.etag + "\n" + o.text);
      EXPECT_THAT(seen, UnorderedElementsAreArray(want));
    }
  }
  auto alone = Get("bob", broken);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().status(), nullptr) << alone.error().text();
  auto batch = S().getMany(*b_, User("bob"), {broken, In("a")});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(Outcome(batch[0]), "error");
  EXPECT_EQ(Outcome(batch[1]), "ok");
}

INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreContractTest, ::testing::ValuesIn(kStores),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
