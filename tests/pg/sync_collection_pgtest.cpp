// The change records behind sync-collection (RFC 6578): every store, removal and reply
// write-back is numbered and recorded, concurrent writers lose no change, and readers learn only
// what they may see.

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ical/ical.hpp"
#include "pg_fixture.hpp"
#include "store/etag.hpp"
#include "store/organizer_copies.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kConfig = R"(
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
  - {name: bob, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - id: work
    owner: alice
    access: [{user: bob, mode: read}]
)";

constexpr const char* kWork = "/alice/calendars/work/";

std::string Event(const std::string& uid, const std::string& cls = "PUBLIC",
                  const std::string& summary = "Meeting") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\nCLASS:" + cls +
         "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class SyncCollectionTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    b_ = std::move(*b);
  }

  void Put(const std::string& file, const std::string& ics, const std::string& user = "alice") {
    auto r = b_->PutCalendarObject(As(*b_, user), kWork + file, *ical::ParseCalendar(ics), {});
    ASSERT_TRUE(r) << r.error().text();
  }

  // (changed, removed) since `token`, and the next token.
  struct Answer {
    std::vector<std::string> changed, removed;
    std::string token;
  };
  Answer Sync(const std::string& user, const std::string& token) {
    auto r = b_->SyncCalendar(As(*b_, user), kWork, token, std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
    Answer a;
    if (!r) return a;
    for (const auto& c : r->Changes) (c.Removed ? a.removed : a.changed).push_back(c.Path);
    a.token = r->Token;
    return a;
  }

  std::unique_ptr<backend::DBBackend> b_;
};

TEST_F(SyncCollectionTest, StoresReplacesRemovalsAndReplyWriteBacksAreChanges) {
  Put("a.ics", Event("a"));
  Put("b.ics", Event("b"));
  Answer first = Sync("alice", "");
  EXPECT_THAT(first.changed,
              ElementsAre(std::string(kWork) + "a.ics", std::string(kWork) + "b.ics"));

  Put("a.ics", Event("a", "PUBLIC", "Moved"));
  ASSERT_TRUE(b_->DeleteCalendarObject(As(*b_, "alice"), std::string(kWork) + "b.ics", {}));
  Answer second = Sync("alice", first.token);
  EXPECT_THAT(second.changed, ElementsAre(std::string(kWork) + "a.ics"));
  EXPECT_THAT(second.removed, ElementsAre(std::string(kWork) + "b.ics"));

  // A reply written back into the organizer's copy is a change like a store.
  auto copies = store::CopiesMentioning(
      *pool_, Rows("SELECT id FROM users WHERE name = 'alice'").at(0).int64(0), "a");
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  const std::string answered = Event("a", "PUBLIC", "Answered");
  auto replaced =
      store::ReplaceIfUnchanged(*pool_, copies->front(), answered, store::EntityTag(answered));
  ASSERT_TRUE(replaced && *replaced);
  Answer third = Sync("alice", second.token);
  EXPECT_THAT(third.changed, ElementsAre(std::string(kWork) + "a.ics"));
  EXPECT_THAT(Sync("alice", third.token).changed, IsEmpty());
}

// Writers on one collection while a client syncs: every change is numbered once and each one is
// reported by some incremental sync, whatever the interleaving.
TEST_F(SyncCollectionTest, ConcurrentWritersLoseNoChange) {
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::string token;
  std::thread reader([&] {
    while (!done) {
      Answer a = Sync("alice", token);
      seen.insert(a.changed.begin(), a.changed.end());
      token = a.token;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string uid = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = b_->PutCalendarObject(As(*b_, "alice"), kWork + uid + ".ics",
                                       *ical::ParseCalendar(Event(uid)), {});
        EXPECT_TRUE(r) << r.error().text();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  Answer last = Sync("alice", token);
  seen.insert(last.changed.begin(), last.changed.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(Rows("SELECT count(DISTINCT seq) = count(*) FROM calendar_changes").at(0).text(0), "t");
}

// Readers are told of what they may see: a private item they never saw stays unknown, one that
// turns private is removed for them, one that turns public is new; their change tag follows.
TEST_F(SyncCollectionTest, ReadersLearnOnlyWhatTheyMaySee) {
  Put("open.ics", Event("open"));
  Put("secret.ics", Event("secret", "PRIVATE"));
  Answer first = Sync("bob", "");
  EXPECT_THAT(first.changed, ElementsAre(std::string(kWork) + "open.ics"));

  Put("secret.ics", Event("secret", "PRIVATE", "Still"));
  Answer quiet = Sync("bob", first.token);
  EXPECT_THAT(quiet.changed, IsEmpty());
  EXPECT_THAT(quiet.removed, IsEmpty());
  EXPECT_EQ(quiet.token, first.token);

  Put("open.ics", Event("open", "PRIVATE"));
  Put("secret.ics", Event("secret", "PUBLIC"));
  Answer flipped = Sync("bob", first.token);
  EXPECT_THAT(flipped.changed, ElementsAre(std::string(kWork) + "secret.ics"));
  EXPECT_THAT(flipped.removed, ElementsAre(std::string(kWork) + "open.ics"));

  // The owner's view of the same calendar is another: bob's token is not hers.
  auto mixed = b_->SyncCalendar(As(*b_, "alice"), kWork, flipped.token, std::nullopt);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().status()->condition.name, "valid-sync-token");
}

// Objects stored before change records existed are numbered at the next start.
TEST_F(SyncCollectionTest, ObjectsOfEarlierVersionsGetNumbers) {
  Put("old.ics", Event("old"));
  Put("hidden.ics", Event("hidden", "PRIVATE"));
  ASSERT_GE(Exec("DELETE FROM calendar_changes"), 0);
  b_.reset();
  auto again = NewBackend(kConfig);
  ASSERT_TRUE(again) << again.error().text();
  b_ = std::move(*again);
  EXPECT_THAT(Sync("alice", "").changed, UnorderedElementsAre(std::string(kWork) + "hidden.ics",
                                                              std::string(kWork) + "old.ics"));
  EXPECT_THAT(Sync("bob", "").changed, ElementsAre(std::string(kWork) + "old.ics"));
}

}  // namespace
