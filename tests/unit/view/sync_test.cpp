#include "view/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace view {
namespace {

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<SyncToken> want;
};

TEST(SyncToken, ParseTable) {
  const ParseCase cases[] = {
      {"One", "urn:x-velmorin:sync:abc:7", SyncToken{"abc", {7}}},
      {"Several", "urn:x-velmorin:sync:abc:0.12.3", SyncToken{"abc", {0, 12, 3}}},
      {"OtherScheme", "http://h/sync/abc:7", std::nullopt},
      {"NoColon", "urn:x-velmorin:sync:abc", std::nullopt},
      {"NoPositions", "urn:x-velmorin:sync:abc:", std::nullopt},
      {"Negative", "urn:x-velmorin:sync:abc:-1", std::nullopt},
      {"TrailingDot", "urn:x-velmorin:sync:abc:1.", std::nullopt},
      {"EmptyPosition", "urn:x-velmorin:sync:abc:1..2", std::nullopt},
      {"Garbage", "urn:x-velmorin:sync:abc:1x", std::nullopt},
      {"Overflow", "urn:x-velmorin:sync:abc:99999999999999999999", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncToken::Parse(c.text), c.want);
  }
}

TEST(SyncToken, FormatReadsBackAndEpochsNameTheView) {
  const SyncToken token{SyncToken::EpochOf("/a/calendars/work/", {{4, false, ""}}), {0, 9}};
  EXPECT_EQ(SyncToken::Parse(token.format()), token);
  EXPECT_EQ(token.epoch.size(), 16u);
  const std::string writer = SyncToken::EpochOf("/a/calendars/work/", {{4, false, ""}});
  EXPECT_EQ(writer, token.epoch);
  EXPECT_NE(SyncToken::EpochOf("/a/calendars/work/", {{4, true, ""}}), writer);
  EXPECT_NE(SyncToken::EpochOf("/a/calendars/home/", {{4, false, ""}}), writer);
  EXPECT_NE(SyncToken::EpochOf("/a/calendars/work/", {{5, false, ""}}), writer);
  EXPECT_NE(SyncToken::EpochOf("/a/calendars/work/", {{4, false, "/x/"}}), writer);
}

TEST(SyncToken, CurrentPositionNeverBelowTheFloor) {
  EXPECT_EQ(CurrentPosition({1, false, ""}, {9, 4, 0}), 9);
  EXPECT_EQ(CurrentPosition({1, true, ""}, {9, 4, 0}), 4);
  EXPECT_EQ(CurrentPosition({1, true, ""}, {9, 4, 6}), 6);
}

// Changes of two sources: 1 (a calendar) and 2; positions are seq for writers, readerSeq for
// readers.
std::map<std::int64_t, std::vector<store::Change>> sampleChanges() {
  return {
      {1,
       {{"/c/work/a.ics", false, true, 1, 1, "\"a\"", "PUBLIC"},
        {"/c/work/gone.ics", true, false, 2, 2, "", ""},
        {"/c/work/private.ics", false, false, 3, 0, "\"p\"", "PRIVATE"},
        {"/c/work/b.ics", false, true, 4, 3, "\"b\"", "PUBLIC"},
        // Seen by readers, then made PRIVATE.
        {"/c/work/hidden.ics", false, false, 5, 4, "\"h\"", "PRIVATE"}}},
      {2, {{"/c/home/h.ics", false, true, 1, 1, "\"x\"", ""}}},
  };
}

std::string describe(const core::Result<SyncAnswer>& got, const std::string& path,
                     const std::vector<SyncSource>& sources) {
  if (!got) return std::to_string(core::StatusOf(got.error())) + " " + got.error().text();
  std::string out;
  // A changed member carries its stored tag and the source it comes from; a removed one none.
  for (const SyncChange& c : got->changes) {
    out += (c.removed ? "-" : "+") + c.path + " ";
    EXPECT_EQ(c.storedTag.empty(), c.removed) << c.path;
    EXPECT_EQ(sources[c.source].hrefPrefix.empty(), c.path.starts_with("/c/")) << c.path;
  }
  auto token = SyncToken::Parse(got->token);
  EXPECT_TRUE(token);
  EXPECT_EQ(token->epoch, SyncToken::EpochOf(path, sources));
  out += "@";
  for (std::int64_t p : token->positions) out += std::to_string(p) + ",";
  if (got->truncated) out += " truncated";
  return out;
}

struct WalkCase {
  const char* name;
  std::vector<SyncSource> sources;
  std::vector<std::int64_t> since;  // empty: the first sync
  std::optional<std::int64_t> limit;
  const char* want;
  std::int64_t floor = 0;  // of the first source's pruned removals
};

TEST(Walk, Table) {
  const std::vector<SyncSource> writer = {{1, false, ""}};
  const std::vector<SyncSource> reader = {{1, true, ""}};
  const std::vector<SyncSource> agg = {
      {1, true, "/agg/work__"}, {0, true, "/agg/none__"}, {2, false, "/agg/home__"}};
  // clang-format off
  const WalkCase cases[] = {
      {"FirstSyncListsWhatIsThere", writer, {}, std::nullopt,
       "+/c/work/a.ics +/c/work/private.ics +/c/work/b.ics +/c/work/hidden.ics @5,"},
      {"WriterFromAToken", writer, {1}, std::nullopt,
       "-/c/work/gone.ics +/c/work/private.ics +/c/work/b.ics +/c/work/hidden.ics @5,"},
      // A reader never learns of a PRIVATE member it did not see, and sees one it saw go.
      {"ReaderFromAToken", reader, {1}, std::nullopt,
       "-/c/work/gone.ics +/c/work/b.ics -/c/work/hidden.ics @4,"},
      {"ReaderFirstSyncLeavesPrivateOut", reader, {}, std::nullopt,
       "+/c/work/a.ics +/c/work/b.ics @4,"},
      {"LimitTruncatesAndContinues", writer, {}, 2,
       "+/c/work/a.ics +/c/work/private.ics @3, truncated"},
      {"LimitZero", writer, {0}, 0, "@0, truncated"},
      {"AggregateRewritesHrefsAndSkipsUnstored", agg, {}, std::nullopt,
       "+/agg/work__a.ics +/agg/work__b.ics +/agg/home__h.ics @4,0,1,"},
      {"AggregateLimitStopsAtTheSource", agg, {}, 2,
       "+/agg/work__a.ics +/agg/work__b.ics @4,0,0, truncated"},
      {"Current", writer, {5}, std::nullopt, "@5,"},
      {"FromTheFuture", writer, {6}, std::nullopt, "403 the sync token is from the future"},
      {"TooOld", writer, {2}, std::nullopt, "403 the sync token is too old", 3},
      {"AtTheFloor", writer, {3}, std::nullopt, "+/c/work/b.ics +/c/work/hidden.ics @5,", 3},
      {"WrongCount", agg, {0}, std::nullopt, "403 the sync token is not one of this collection"},
  };
  // clang-format on
  const auto changes = sampleChanges();
  const std::vector<store::SyncState> states = {{5, 4, 0}, {}, {1, 1, 0}};
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::SyncState> st(states.begin(), states.begin() + c.sources.size());
    st[0].floor = c.floor;
    const std::string token =
        c.since.empty() ? "" : SyncToken{SyncToken::EpochOf("/c/", c.sources), c.since}.format();
    const auto changesOf = [&](const SyncSource& s, std::int64_t since) {
      std::vector<store::Change> out;
      for (const store::Change& ch : changes.at(s.id)) {
        const std::int64_t position = s.reader ? ch.readerSeq : ch.seq;
        if (position > since) out.push_back(ch);
      }
      return core::Result<std::vector<store::Change>>(out);
    };
    EXPECT_EQ(describe(Walk("/c/", c.sources, st, token, c.limit, changesOf), "/c/", c.sources),
              c.want);
  }
}

TEST(Walk, RefusesATokenOfAnotherView) {
  const std::vector<SyncSource> sources = {{1, false, ""}};
  const std::string other = SyncToken{SyncToken::EpochOf("/c/", {{1, true, ""}}), {0}}.format();
  for (const std::string& token :
       {other, std::string("urn:x-velmorin:sync:zz"), std::string("x")}) {
    SCOPED_TRACE(token);
    auto got =
        Walk("/c/", sources, {{}}, token, std::nullopt,
             [](const SyncSource&, std::int64_t) -> core::Result<std::vector<store::Change>> {
               ADD_FAILURE() << "no changes are read for a refused token";
               return std::vector<store::Change>{};
             });
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().status(), nullptr);
    EXPECT_EQ(got.error().status()->status, 403);
    EXPECT_EQ(got.error().status()->condition.name, "valid-sync-token");
    EXPECT_EQ(got.error().text(), "the sync token is not one of this collection");
  }
}

TEST(Walk, AFailedReadIsTheError) {
  auto got = Walk("/c/", {{1, false, ""}}, {{}}, "", std::nullopt,
                  [](const SyncSource&, std::int64_t) -> core::Result<std::vector<store::Change>> {
                    return core::plainError("connection lost");
                  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connection lost");
}

}  // namespace
}  // namespace view
