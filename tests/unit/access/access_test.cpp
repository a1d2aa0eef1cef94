/*
 * Checks access decisions made from plain strings, then the lookups of a directory built from a
 * whole configuration. The first tests hand user, owner and grant straight to Decide, MayWrite and
 * SourceMode. The later ones parse YAML with LoadFromString, pass the result to Directory::Build
 * and query the directory by user, path or mail address. Parsing and building can both fail, so
 * each result is tested before it is dereferenced.
 */
#include "access/access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace acl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct DecideCase {
  const char* name;
  const char* user;
  // Empty means no grant at all, which denies even reading. An unknown mode such as viewer is
  // still a grant and allows reading, but not writing.
  std::optional<std::string> grant;
  Need need;
  const char* want;  // the mode, or the status error's message (403)
};

// The decision table: owner, grant mode and need -> mode or refusal. Modes are compared exactly,
// an owner's own grant is never consulted, and an empty name owns nothing.
TEST(Decide, Table) {
  const DecideCase cases[] = {
      {"OwnerReads", "alice", std::nullopt, Need::Read, "owner"},
      {"OwnerWrites", "alice", std::nullopt, Need::Write, "owner"},
      {"OwnerWithReadGrantStillWrites", "alice", "read", Need::Write, "owner"},
      {"ReaderReads", "bob", "read", Need::Read, "read"},
      {"ReaderCannotWrite", "bob", "read", Need::Write, "read-only access"},
      {"WriterWrites", "bob", "read-write", Need::Write, "read-write"},
      {"WriterReads", "bob", "read-write", Need::Read, "read-write"},
      {"UpperCaseModeOnlyReads", "bob", "READ-WRITE", Need::Write, "read-only access"},
      {"OtherModeReads", "bob", "viewer", Need::Read, "viewer"},
      {"NoGrant", "bob", std::nullopt, Need::Read, "access denied"},
      {"NoGrantWrite", "bob", std::nullopt, Need::Write, "access denied"},
      {"NobodyIsNoOwner", "", std::nullopt, Need::Read, "access denied"},
  };
  for (const DecideCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decide(c.user, "alice", c.grant, c.need);
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Fatal on purpose: the next line dereferences this pointer, so going on with a null one
      // would crash the test program.
      ASSERT_NE(got.error().status(), nullptr);
      EXPECT_EQ(got.error().status()->status, 403);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // The table fixes the owner as alice, so this pair stands apart: two empty names are equal, yet
  // the user must not pass as the owner.
  EXPECT_EQ(Decide("", "", std::nullopt, Need::Read).error().text(), "access denied");
}

TEST(Modes, WriteAndAggregateSources) {
  EXPECT_TRUE(MayWrite("owner"));
  EXPECT_TRUE(MayWrite("read-write"));
  EXPECT_FALSE(MayWrite("read"));
  EXPECT_FALSE(MayWrite("READ-WRITE"));
  // The owner's name outranks the weaker grant passed beside it, as it does in Decide.
  EXPECT_EQ(SourceMode("alice", "alice", "read"), "owner");
  EXPECT_EQ(SourceMode("bob", "alice", "read-write"), "read-write");
  // Where Decide would refuse a user without a grant, SourceMode falls back to read. An empty user
  // gets the same fallback even when a read-write grant is passed.
  EXPECT_EQ(SourceMode("bob", "alice", std::nullopt), "read");
  EXPECT_EQ(SourceMode("", "alice", "read-write"), "read");
}

// Both aggregates draw on the calendar work, but only all has access rules and an ics entry; mine
// has neither, which gives the lookups their negative cases.
config::Config sample() {
  auto cfg = config::LoadFromString(R"(
server: {public_url: "https://h/dav/"}
users:
  - {name: alice, password: a, groups: [family]}
  - {name: bob, password: b, groups: [family, club]}
  - {name: carol, password: c, groups: [club]}
calendars:
  - id: work
    owner: alice
    access:
      - {user: carol, mode: read}
      - {group: family, mode: read-write}
      - {user: bob, mode: read}
      - {ics: future-only}
aggregates:
  - id: all
    owner: alice
    sources: [work]
    access:
      - {groups: club}
      - {ics: all}
  - id: mine
    owner: alice
    sources: [work]
)");
  // gtest's ASSERT macros need a function returning void, so a parse error is recorded here and an
  // empty configuration is returned instead of dereferencing the failed result.
  EXPECT_TRUE(cfg) << cfg.error().text();
  return cfg ? *cfg : config::Config{};
}

TEST(Directory, AggregatesFeedsAndUsersFromTheConfiguration) {
  auto dir = Directory::Build(sample());
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_THAT(dir->aggregatesOf("alice"),
              ElementsAre("/dav/alice/calendars/all/", "/dav/alice/calendars/mine/"));
  // bob owns no aggregate and sees this one through the group club; dave is not configured and
  // gets an empty list.
  EXPECT_THAT(dir->aggregatesOf("bob"), ElementsAre("/dav/alice/calendars/all/"));
  EXPECT_THAT(dir->aggregatesOf("dave"), IsEmpty());
  EXPECT_TRUE(dir->canViewAggregate("carol", "/dav/alice/calendars/all/"));
  EXPECT_FALSE(dir->canViewAggregate("carol", "/dav/alice/calendars/mine/"));
  ASSERT_NE(dir->aggregate("/dav/alice/calendars/all/"), nullptr);
  // A real calendar's path is not found as an aggregate, although an aggregate draws on it.
  EXPECT_EQ(dir->aggregate("/dav/alice/calendars/work/"), nullptr);

  const Feed* work = dir->feed("/dav/public/alice/work.ics");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->InternalPath, "/dav/alice/calendars/work/");
  EXPECT_EQ(work->Mode, "future-only");
  ASSERT_NE(dir->feed("/dav/public/alice/all.ics"), nullptr);
  EXPECT_EQ(dir->feed("/dav/public/alice/mine.ics"), nullptr);

  EXPECT_TRUE(dir->isConfiguredUser("carol"));
  EXPECT_FALSE(dir->isConfiguredUser("dave"));
  EXPECT_THAT(dir->calendarPaths(), ElementsAre("/dav/alice/calendars/work/"));
}

// The clash is made after parsing, so it is Build that has to refuse it: with the ID work, alice's
// first aggregate gets the same path as her calendar.
TEST(Directory, AggregateAtACalendarPathIsRefused) {
  config::Config cfg = sample();
  cfg.Aggregates[0].ID = "work";
  auto dir = Directory::Build(cfg);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(),
            "aggregate /dav/alice/calendars/work/ collides with real calendar path");
}

}  // namespace
}  // namespace acl

namespace {

// Without a public_url the paths have no /dav prefix, unlike those from sample(). A user without a
// configured email gets name@email_domain, and addresses are found whatever their case.
TEST(Directory, SchedulingAddressesAndDefaultCalendars) {
  auto cfg = config::LoadFromString(R"(
server: {email_domain: example.org}
users:
  - {name: alice, password: a, email: A.Smith@Example.com}
  - {name: bob, password: b, default_calendar: home}
  - {name: carol, password: c}
calendars:
  - {id: work, owner: alice}
  - {id: work, owner: bob}
  - {id: home, owner: bob, transparent: true}
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto dir = acl::Directory::Build(*cfg);
  ASSERT_TRUE(dir) << dir.error().text();
  const acl::Attendee* alice = dir->userByAddress("a.smith@example.com");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->defaultCalendar, "/alice/calendars/work/");
  EXPECT_EQ(dir->userByAddress("alice@example.org"), nullptr);  // the configured one replaces it
  ASSERT_NE(dir->userNamed("bob"), nullptr);
  EXPECT_EQ(dir->userNamed("bob")->address, "bob@example.org");
  // The configured default_calendar wins over work, which is listed first; alice names none and
  // gets her only calendar.
  EXPECT_EQ(dir->userNamed("bob")->defaultCalendar, "/bob/calendars/home/");
  EXPECT_EQ(dir->userNamed("carol")->defaultCalendar, "");  // owns none
  EXPECT_TRUE(dir->isTransparent("/bob/calendars/home/"));
  EXPECT_FALSE(dir->isTransparent("/bob/calendars/work/"));
}

}  // namespace
