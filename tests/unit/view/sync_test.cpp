#include "view/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "store/etag.hpp"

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

// A store of those changes, answering each page a walk asks for, and the pages asked for
// ("<source>><since>#<rows>").
struct Store {
  std::map<std::int64_t, std::vector<store::Change>> changes = sampleChanges();
  std::string asked;

  core::Result<std::vector<store::Change>> read(const SyncSource& s, const SyncWalk::Page& page) {
    asked += (asked.empty() ? "" : " ") + std::to_string(page.source) + ">" +
             std::to_string(page.since) + "#" + std::to_string(page.rows);
    std::vector<store::Change> out;
    for (const store::Change& ch : changes.at(s.id)) {
      const std::int64_t position = s.reader ? ch.readerSeq : ch.seq;
      if (position > page.since && static_cast<std::int64_t>(out.size()) < page.rows)
        out.push_back(ch);
    }
    return out;
  }
};

// The answer of a walk: its members ("+" changed, "-" removed), "@" and its token's positions,
// and " truncated" when the limit cut it short; or the status and text of its refusal.
std::string walk(const std::string& path, const std::vector<SyncSource>& sources,
                 const std::vector<store::SyncState>& states, const std::string& token,
                 std::optional<std::int64_t> limit, std::int64_t pageRows, Store& store) {
  auto w = SyncWalk::Start(path, sources, states, token, limit, pageRows);
  if (!w) return std::to_string(core::StatusOf(w.error())) + " " + w.error().text();
  std::string out;
  // A changed member carries its stored tag and the source it comes from; a removed one none.
  auto ran = RunWalk(
      *w, [&](const SyncSource& s, const SyncWalk::Page& page) { return store.read(s, page); },
      [&](SyncChange&& c) {
        out += (c.removed ? "-" : "+") + c.path + " ";
        EXPECT_EQ(c.storedTag.empty(), c.removed) << c.path;
        EXPECT_EQ(sources[c.source].hrefPrefix.empty(), c.path.starts_with("/c/")) << c.path;
      });
  EXPECT_TRUE(ran);
  auto parsed = SyncToken::Parse(w->token());
  EXPECT_TRUE(parsed);
  EXPECT_EQ(parsed->epoch, SyncToken::EpochOf(path, sources));
  out += "@";
  for (std::int64_t p : parsed->positions) out += std::to_string(p) + ",";
  if (w->truncated()) out += " truncated";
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

// Whatever the size of the pages the changes are read in, the answer is the same.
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
      // A limit that leaves nothing more to answer cuts nothing short.
      {"LimitOfEveryChange", writer, {1}, 4,
       "-/c/work/gone.ics +/c/work/private.ics +/c/work/b.ics +/c/work/hidden.ics @5,"},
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
  const std::vector<store::SyncState> states = {{5, 4, 0}, {}, {1, 1, 0}};
  for (const WalkCase& c : cases) {
    std::vector<store::SyncState> st(states.begin(), states.begin() + c.sources.size());
    st[0].floor = c.floor;
    const std::string token =
        c.since.empty() ? "" : SyncToken{SyncToken::EpochOf("/c/", c.sources), c.since}.format();
    for (std::int64_t rows : {1, 2, 3, 2000}) {
      SCOPED_TRACE(std::string(c.name) + " in pages of " + std::to_string(rows));
      Store store;
      EXPECT_EQ(walk("/c/", c.sources, st, token, c.limit, rows, store), c.want);
    }
  }
}

struct PageCase {
  const char* name;
  std::vector<SyncSource> sources;
  std::optional<std::int64_t> limit;
  std::int64_t pageRows;
  const char* pages;
  const char* want;
  std::int64_t stood = 5;  // the first source's latest change when the walk starts
};

// Which pages a first sync reads: on after the last position read until a page comes short,
// with a limit one more than it leaves, never a source that is not stored or that comes after
// the limit was met, and nothing written after the walk started.
TEST(Walk, PagesTable) {
  const std::vector<SyncSource> writer = {{1, false, ""}};
  const std::vector<SyncSource> agg = {
      {1, true, "/agg/work__"}, {0, true, "/agg/none__"}, {2, false, "/agg/home__"}};
  // clang-format off
  const PageCase cases[] = {
      {"UntilAShortPage", writer, std::nullopt, 2, "0>0#2 0>2#2 0>4#2",
       "+/c/work/a.ics +/c/work/private.ics +/c/work/b.ics +/c/work/hidden.ics @5,"},
      {"AFullLastPageAsksOnceMore", writer, std::nullopt, 5, "0>0#5 0>5#5",
       "+/c/work/a.ics +/c/work/private.ics +/c/work/b.ics +/c/work/hidden.ics @5,"},
      {"LimitAsksOneMore", writer, 2, 2000, "0>0#3 0>3#1",
       "+/c/work/a.ics +/c/work/private.ics @3, truncated"},
      // Removals a first sync leaves out are read past to find what the limit cuts off.
      {"AggregateReadsPastRemovalsAtTheLimit", agg, 2, 2000, "0>0#3 0>3#1 0>4#1 2>0#1",
       "+/agg/work__a.ics +/agg/work__b.ics @4,0,0, truncated"},
      {"AggregateWithoutLimit", agg, std::nullopt, 2000, "0>0#2000 2>0#2000",
       "+/agg/work__a.ics +/agg/work__b.ics +/agg/home__h.ics @4,0,1,"},
      // Changes after where the source stood are the next sync's.
      {"StopsWhereTheSourceStood", writer, std::nullopt, 2000, "0>0#2000",
       "+/c/work/a.ics +/c/work/private.ics @3,", 3},
  };
  // clang-format on
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::SyncState> st = {{c.stood, 4, 0}, {}, {1, 1, 0}};
    st.resize(c.sources.size());
    Store store;
    EXPECT_EQ(walk("/c/", c.sources, st, "", c.limit, c.pageRows, store), c.want);
    EXPECT_EQ(store.asked, c.pages);
  }
}

TEST(Walk, RefusesATokenOfAnotherView) {
  const std::vector<SyncSource> sources = {{1, false, ""}};
  const std::string other = SyncToken{SyncToken::EpochOf("/c/", {{1, true, ""}}), {0}}.format();
  for (const std::string& token :
       {other, std::string("urn:x-velmorin:sync:zz"), std::string("x")}) {
    SCOPED_TRACE(token);
    auto got = SyncWalk::Start("/c/", sources, {{}}, token, std::nullopt);
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().status(), nullptr);
    EXPECT_EQ(got.error().status()->status, 403);
    EXPECT_EQ(got.error().status()->condition.name, "valid-sync-token");
    EXPECT_EQ(got.error().text(), "the sync token is not one of this collection");
  }
}

TEST(Walk, AFailedReadIsTheError) {
  auto w = SyncWalk::Start("/c/", {{1, false, ""}}, {{}}, "", std::nullopt);
  ASSERT_TRUE(w);
  auto got = RunWalk(
      *w,
      [](const SyncSource&, const SyncWalk::Page&) -> core::Result<std::vector<store::Change>> {
        return core::plainError("connection lost");
      },
      [](SyncChange&&) { ADD_FAILURE() << "nothing is told of a page that was not read"; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connection lost");
}

// A member's tag is told as its holder is given it where the stored row tells it; otherwise the
// handler reads the member (and answers one the privacy filter hides as removed).
TEST(HolderTag, Table) {
  const Privacy privacy{"PUBLIC", "Busy", "key"};
  struct Case {
    const char* name;
    bool reader;
    const char* storedTag;
    const char* readerClass;
    std::string want;
  };
  const Case cases[] = {
      {"WriterGetsTheStoredTag", false, "\"t\"", "PRIVATE", "\"t\""},
      {"ReaderGetsTheKeyedTag", true, "\"t\"", "PUBLIC", store::ReaderTag("\"t\"", "key")},
      {"ReaderOfAHiddenMemberReadsIt", true, "\"t\"", "PRIVATE", ""},
      {"NotIndexedYetIsRead", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncChange change{"/c/a.ics", false, c.storedTag, c.readerClass, 0};
    EXPECT_EQ(HolderTag(privacy, {1, c.reader, ""}, change), c.want);
  }
}

}  // namespace
}  // namespace view
