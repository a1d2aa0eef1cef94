// What calendar objects and contacts share at store time: a UID names one resource of its
// collection (RFC 4791 5.3.2.1, RFC 6352 6.3.2.1), race-free; a store tells a new resource
// from a replaced one; rows written before the UID column existed are indexed at start.

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ical/ical.hpp"
#include "pg_fixture.hpp"

namespace {

constexpr const char* kConfig = R"(
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - {id: work, owner: alice}
  - {id: home, owner: alice}
address_books:
  - {id: main, owner: alice}
  - {id: other, owner: alice}
)";

// One of the two object stores, driven through the backend as the owner.
struct Store {
  const char* name;
  const char* collection;       // where the objects go
  const char* otherCollection;  // another collection of the same owner
  const char* table;
  const char* conditionNs;
  // The object text holding `uid`; `n` makes two texts of one UID differ.
  std::function<std::string(const std::string& uid, int n)> text;
  std::function<core::Result<bool>(backend::DBBackend&, const core::Context&, const std::string&,
                                   const std::string&, const dav::Preconditions&)>
      put;  // the Created flag of the stored resource
  std::function<core::Result<void>(backend::DBBackend&, const core::Context&, const std::string&)>
      remove;
};

// With its time zone first, as clients write it: the UID is that of the event all the same.
std::string Event(const std::string& uid, int n) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
         "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
         "END:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:" +
         uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\nSUMMARY:v" +
         std::to_string(n) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string Card(const std::string& uid, int n) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:v" + std::to_string(n) +
         "\r\nEND:VCARD\r\n";
}

template <class R>
core::Result<bool> createdFlag(core::Result<R> r) {
  if (!r) return core::fail(std::move(r).error());
  return r->Created;
}

const Store kStores[] = {
    {"Calendar", "/alice/calendars/work/", "/alice/calendars/home/", "calendar_objects",
     "urn:ietf:params:xml:ns:caldav", Event,
     [](backend::DBBackend& b, const core::Context& ctx, const std::string& path,
        const std::string& text, const dav::Preconditions& pre) {
       return createdFlag(b.PutCalendarObject(ctx, path, *ical::ParseCalendar(text), pre));
     },
     [](backend::DBBackend& b, const core::Context& ctx, const std::string& path) {
       return b.DeleteCalendarObject(ctx, path, {});
     }},
    {"Contact", "/alice/addressbooks/main/", "/alice/addressbooks/other/", "addressbook_objects",
     "urn:ietf:params:xml:ns:carddav", Card,
     [](backend::DBBackend& b, const core::Context& ctx, const std::string& path,
        const std::string& text, const dav::Preconditions& pre) {
       return createdFlag(b.PutAddressObject(ctx, path, *ical::ParseVCard(text), pre));
     },
     [](backend::DBBackend& b, const core::Context& ctx, const std::string& path) {
       return b.DeleteAddressObject(ctx, path, {});
     }},
};

class ObjectUidTest : public PgTest, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  core::Result<bool> Put(const std::string& path, const std::string& uid, int n = 0,
                         const dav::Preconditions& pre = {}) {
    return GetParam().put(*b_, As(*b_, "alice"), path, GetParam().text(uid, n), pre);
  }

  std::string In(const std::string& file) const { return GetParam().collection + file; }

  // A 403 naming no-uid-conflict with `holder`.
  void ExpectUidConflict(const core::Result<bool>& r, const std::string& holder) const {
    ASSERT_FALSE(r);
    const core::StatusError* s = r.error().status();
    ASSERT_NE(s, nullptr) << r.error().text();
    EXPECT_EQ(s->status, 403);
    EXPECT_EQ(s->condition.ns, GetParam().conditionNs);
    EXPECT_EQ(s->condition.name, "no-uid-conflict");
    EXPECT_EQ(s->condition.href, holder);
  }

  std::unique_ptr<backend::DBBackend> b_;
};

TEST_P(ObjectUidTest, NewIsCreatedAndReplacedIsNot) {
  auto first = Put(In("a"), "u1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  auto again = Put(In("a"), "u1", 1);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  auto matched = Put(In("a"), "u1", 2, {"*", ""});
  ASSERT_TRUE(matched) << matched.error().text();
  EXPECT_FALSE(*matched);
  auto absent = Put(In("b"), "u2", 0, {"", "*"});
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_TRUE(*absent);
}

TEST_P(ObjectUidTest, UidAtAnotherPathIsAConflictNamingIt) {
  ASSERT_TRUE(Put(In("a"), "u1"));
  for (const dav::Preconditions& pre :
       {dav::Preconditions{}, dav::Preconditions{"", "*"}, dav::Preconditions{"", "\"x\""}}) {
    ExpectUidConflict(Put(In("b"), "u1", 1, pre), In("a"));
  }
  // Replacing b's own object with a UID held by a: refused, since b keeps its own UID, and b
  // keeps its text.
  ASSERT_TRUE(Put(In("b"), "u2"));
  auto moved = Put(In("b"), "u1", 3, {"*", ""});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().status()->condition.name, "no-uid-conflict");
  EXPECT_EQ(Rows(std::string("SELECT uid FROM ") + GetParam().table + " WHERE path = $1", {In("b")})
                .at(0)
                .text(0),
            "u2");

  // The same UID in another collection is another resource.
  EXPECT_TRUE(GetParam().put(*b_, As(*b_, "alice"), std::string(GetParam().otherCollection) + "a",
                             GetParam().text("u1", 0), {}));
}

// RFC 4791 5.3.2.1, RFC 6352 6.3.2.1: a resource keeps its UID. A replacement with another one is
// refused under any condition that would let it through, naming the resource, and the stored
// object stays as it was; a condition that fails is still a 412.
TEST_P(ObjectUidTest, ReplacementWithAnotherUidIsRefused) {
  ASSERT_TRUE(Put(In("a"), "u1"));
  const std::string stored =
      Rows(std::string("SELECT data FROM ") + GetParam().table + " WHERE path = $1", {In("a")})
          .at(0)
          .text(0);
  for (const dav::Preconditions& pre :
       {dav::Preconditions{}, dav::Preconditions{"*", ""}, dav::Preconditions{"", "\"x\""}}) {
    ExpectUidConflict(Put(In("a"), "u2", 1, pre), In("a"));
  }
  auto stale = Put(In("a"), "u2", 1, {"\"stale\"", ""});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status()->status, 412);
  EXPECT_EQ(
      Rows(std::string("SELECT uid, data FROM ") + GetParam().table + " WHERE path = $1", {In("a")})
          .at(0)
          .text(1),
      stored);
  // The same UID is replaced as ever.
  EXPECT_TRUE(Put(In("a"), "u1", 2));
}

// Two stores of one UID at two paths at once: the unique index lets exactly one win.
TEST_P(ObjectUidTest, ConcurrentStoresOfOneUidLeaveOne) {
  for (int round = 0; round < 10; ++round) {
    const std::string uid = "race" + std::to_string(round);
    std::atomic<int> stored{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        auto r = Put(In(uid + "-" + std::to_string(t)), uid);
        if (r) {
          ++stored;
        } else if (r.error().status() && r.error().status()->condition.name == "no-uid-conflict") {
          ++conflicts;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1) << uid;
    EXPECT_EQ(conflicts.load(), 1) << uid;
  }
}

// Unconditional stores and deletes of one path at once: a store meets only its own path's
// UID, so none of them is refused for a UID conflict, and none fails.
TEST_P(ObjectUidTest, StormOnOnePathNeverConflictsWithItself) {
  const std::string path = In("storm");
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if (t % 2 == 1 && i % 2 == 1) {
          // Only a missing object may refuse a delete here.
          auto r = GetParam().remove(*b_, As(*b_, "alice"), path);
          if (!r && !core::IsNotFound(r.error())) {
            ++failed;
            ADD_FAILURE() << r.error().text();
          }
          continue;
        }
        auto r = Put(path, "storm-uid", i);
        if (!r) {
          ++failed;
          ADD_FAILURE() << r.error().text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
}

// The UID index holds a UID whole: one past the maximum is refused with a clear text, and
// nothing is stored; the maximum itself is stored.
TEST_P(ObjectUidTest, UidPastTheMaximumIsRefused) {
  const std::string longest(store::kMaxUidBytes, 'u');
  ASSERT_TRUE(Put(In("longest"), longest));
  auto r = Put(In("long"), longest + "u");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().status(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().status()->status, 403);
  EXPECT_EQ(r.error().text(), "the UID is longer than 1024 bytes");
  EXPECT_EQ(Rows(std::string("SELECT count(*) FROM ") + GetParam().table + " WHERE path = $1",
                 {In("long")})
                .at(0)
                .int64(0),
            0);
}

// Rows stored before the uid column existed are indexed at the next start; a UID that an earlier
// row already holds, and text that does not read, take no part in the check.
TEST_P(ObjectUidTest, EarlierRowsAreIndexedAtStart) {
  const std::string table = GetParam().table;
  const std::string column = table == "calendar_objects" ? "calendar_id" : "addressbook_id";
  const std::string collectionId =
      "(SELECT id FROM " + std::string(table == "calendar_objects" ? "calendars" : "addressbooks") +
      " WHERE path = '" + GetParam().collection + "')";
  ASSERT_GE(Exec("ALTER TABLE " + table + " DROP COLUMN uid"), 0);
  const auto insert = [&](const std::string& path, const std::string& data) {
    return Exec("INSERT INTO " + table + " (" + column + ", path, data, etag) VALUES (" +
                    collectionId + ", $1, $2, '\"e\"')",
                {path, data});
  };
  ASSERT_EQ(insert(In("old1"), GetParam().text("dup", 0)), 1);
  ASSERT_EQ(insert(In("old2"), GetParam().text("dup", 1)), 1);
  ASSERT_EQ(insert(In("broken"), "not an object"), 1);
  ASSERT_EQ(insert(In("old3"), GetParam().text("single", 0)), 1);
  b_.reset();
  auto again = NewBackend(kConfig);
  ASSERT_TRUE(again) << again.error().text();
  b_ = std::move(*again);

  std::vector<std::string> uids;
  for (const pg::Row& r : Rows("SELECT path, uid FROM " + table + " ORDER BY id"))
    uids.push_back(r.text(0) + "=" + r.text(1));
  EXPECT_THAT(uids, ::testing::ElementsAre(In("old1") + "=dup", In("old2") + "=",
                                           In("broken") + "=", In("old3") + "=single"));
  auto conflict = Put(In("new"), "single");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().status()->condition.href, In("old3"));
}

INSTANTIATE_TEST_SUITE_P(Stores, ObjectUidTest, ::testing::ValuesIn(kStores),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
