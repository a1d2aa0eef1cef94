/*
 * Covers the small helpers the rest of the program builds on: paths, URLs, log lines, UTF-8 checks
 * and errors. Most tests compare plain return values. The logger tests capture standard error
 * instead, and because the log level is global state, the test that changes it must put it back.
 * Time stamps vary from run to run, so log output is matched with regular expressions anchored at
 * both ends, which also catches extra lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

namespace {

struct PathCase {
  const char* in;
  const char* clean;
  const char* parent;
  const char* last;
};

TEST(Path, CleanParentLast) {
  const PathCase cases[] = {
      {"/a/b/c.ics", "/a/b/c.ics", "/a/b/", "c.ics"},
      {"/a/b/", "/a/b", "/a/b/", "b"},
      {"/a//b/./c/../d.ics", "/a/b/d.ics", "/a/b/c/../", "d.ics"},
      {"/", "/", "/", ""},
      {"/x.ics", "/x.ics", "/", "x.ics"},
      {"/../a", "/a", "/", "a"},
      {"", ".", "./", ""},
  };
  // CleanPath resolves empty, "." and ".." segments and drops a trailing slash, while LastSegment
  // ignores just the trailing slash. An empty path cleans to ".", and ".." at the root stays at
  // the root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(core::CleanPath(c.in), c.clean);
    EXPECT_EQ(core::LastSegment(c.in), c.last);
  }
  EXPECT_EQ(core::ParentPath("/a/b/c.ics"), "/a/b/");
  // A path that ends in a slash is its own parent, since it already names a collection.
  EXPECT_EQ(core::ParentPath("/a/b/"), "/a/b/");
  EXPECT_EQ(core::ParentPath("/a//b//c.ics"), "/a/b/");
  EXPECT_EQ(core::ParentPath("/a/./b/../c/e.ics"), "/a/c/");
  EXPECT_EQ(core::ParentPath("/x.ics"), "/");
}

TEST(Path, CanonicalAndSegments) {
  // Canonical means that the path starts with a slash and has no empty, "." or ".." segment. A
  // trailing slash is allowed, and "..b" is an ordinary name.
  EXPECT_TRUE(core::IsCanonicalPath("/"));
  EXPECT_TRUE(core::IsCanonicalPath("/a/b/"));
  EXPECT_TRUE(core::IsCanonicalPath("/a/b.ics"));
  EXPECT_FALSE(core::IsCanonicalPath("//a"));
  EXPECT_FALSE(core::IsCanonicalPath("/a//b"));
  EXPECT_FALSE(core::IsCanonicalPath("/a/./b"));
  EXPECT_FALSE(core::IsCanonicalPath("/a/.."));
  EXPECT_FALSE(core::IsCanonicalPath("a/b"));
  EXPECT_TRUE(core::IsCanonicalPath("/a/..b/"));
  EXPECT_EQ(core::SegmentCount("/"), 0);
  // The trailing slash adds no segment, so "/bob/" counts as 1.
  EXPECT_EQ(core::SegmentCount("/bob/"), 1);
  EXPECT_EQ(core::SegmentCount("/bob/calendars/work/e.ics"), 4);
}

TEST(Url, ParseAndEscape) {
  // The path is decoded on parsing and encoded again by toString, while the query stays raw and
  // loses its question mark.
  auto u = core::ParseUrl("https://dav.example.org:8443/dav/a%20b/?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "dav.example.org:8443");
  EXPECT_EQ(u->path, "/dav/a b/");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->toString(), "https://dav.example.org:8443/dav/a%20b/?x=1");
  auto rel = core::ParseUrl("/bob/calendars/");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->host.empty());
  EXPECT_FALSE(core::ParseUrl("http://[::1"));
  EXPECT_TRUE(core::ParseUrl(""));
  // In a query a space turns into a plus and a slash is escaped; EscapePath below keeps slashes
  // and writes a space as %20.
  EXPECT_EQ(core::QueryEscape("/alice/calendars/w/e 1.ics"), "%2Falice%2Fcalendars%2Fw%2Fe+1.ics");
  EXPECT_EQ(core::QueryEscape("bob@example.org-_.~"), "bob%40example.org-_.~");
  EXPECT_EQ(core::EscapePath("/a b/ü@x"), "/a%20b/%C3%BC@x");
  EXPECT_EQ(core::PercentDecode("a%2fb%C3%BC"), "a/bü");
  EXPECT_FALSE(core::PercentDecode("%4"));
  EXPECT_FALSE(core::PercentDecode("%zz"));
}

TEST(Logger, SprintfAndEscaping) {
  EXPECT_EQ(core::Sprintf("owner %s not found: %v", "bob", core::Error::Plain("no rows")),
            "owner bob not found: no rows");
  EXPECT_EQ(core::Sprintf("%d%% of %s", 5, std::string("x")), "5% of x");
  // A missing argument leaves a marker in the text instead of failing, so a faulty log call still
  // yields a line.
  EXPECT_EQ(core::Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  // Line breaks become visible escapes, so one value cannot start a new log line. Backslashes are
  // doubled to keep those escapes unambiguous.
  EXPECT_EQ(core::EscapeForLog("a\r\n[user: x]\\\x7f"), "a\\x0d\\x0a[user: x]\\\\\\x7f");
}

// Warn drops the per-operation lines and nothing else; every line keeps its time stamp.
TEST(Logger, LevelDropsOnlyOperationLines) {
  // Sets the level, writes one line of each kind and returns what reached standard error. The
  // level stays set afterwards.
  const auto logged = [](core::LogLevel level) {
    core::SetLogLevel(level);
    ::testing::internal::CaptureStderr();
    core::LogOperation("[user: %s] GetCalendarObject %s", "alice", "/alice/calendars/w/1.ics");
    core::Logf("auth failed for %s", "bob");
    core::LogLine("access: GET / 200 5 0.1ms -");
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string info = logged(core::LogLevel::Info);
  const std::string warn = logged(core::LogLevel::Warn);
  // Restored because the level outlives this test.
  core::SetLogLevel(core::LogLevel::Info);
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string kept =
      stamp + "auth failed for bob\n" + stamp + "access: GET / 200 5 0.1ms -\n";
  EXPECT_THAT(info,
              ::testing::ContainsRegex(
                  "^" + stamp + "\\[user: alice\\] GetCalendarObject /alice/calendars/w/1\\.ics\n" +
                  kept + "$"));
  EXPECT_THAT(warn, ::testing::ContainsRegex("^" + kept + "$"));
}

// Lines written together read as the same lines written one by one.
TEST(Logger, LinesTogetherAsOneByOne) {
  ::testing::internal::CaptureStderr();
  // The second line brings its own line break, and the output must still hold just one. The empty
  // list that follows writes nothing.
  core::LogLines({"[user: alice] GetCalendarObject /a/1.ics", "second\n"});
  core::LogLines({});
  const std::string got = ::testing::internal::GetCapturedStderr();
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(got, ::testing::ContainsRegex("^" + stamp +
                                            "\\[user: alice\\] GetCalendarObject /a/1\\.ics\n" +
                                            stamp + "second\n$"));
}

TEST(Utf8, WellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // C0 AF is a two-byte form of "/", ED A0 80 is the surrogate U+D800, and F4 90 80 80 would be
  // U+110000, one above the last code point. NUL is well-formed UTF-8 but is refused as text. Its
  // case passes a length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"Ascii", "alice", true},
      {"TwoThreeFour", "J\xC3\xBCrgen \xE2\x9C\x85 \xF0\x9F\x93\x85", true},
      {"Latin1", "J\xFCrgen", false},
      {"Overlong", "\xC0\xAF", false},
      {"Surrogate", "\xED\xA0\x80", false},
      {"AboveMax", "\xF4\x90\x80\x80", false},
      {"CutShort", "\xE2\x9C", false},
      {"Nul", std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::IsUtf8Text(c.text), c.valid);
  }
  EXPECT_EQ(core::Utf8Length("\xE2\x9C\x85", 0), 3u);
}

TEST(Error, StatusAndWrap) {
  core::Result<int> r = core::statusError(403, "read-only access");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().status(), nullptr);
  EXPECT_EQ(r.error().status()->status, 403);
  EXPECT_EQ(r.error().text(), "read-only access");
  // Wrapping puts the new text in front. An error without an HTTP status still has none
  // afterwards, so status() is null.
  core::Error wrapped = core::Error::Plain("connection refused").wrap("failed to connect");
  EXPECT_EQ(wrapped.status(), nullptr);
  EXPECT_EQ(wrapped.text(), "failed to connect: connection refused");
}

}  // namespace
