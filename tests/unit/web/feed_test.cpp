/*
 * Serves a published calendar through the feed handler from a fake source and checks the written
 * text and the answers to repeated requests. The source parses its stored texts on each full read
 * and counts those reads, so a test can tell an answer given from the version alone from one that
 * read the objects. The time is passed in and fixed at the start of 1970, so the events of 2026
 * lie ahead in every run.
 */
#include "web/feed.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ical/ical.hpp"

namespace {

// Tells the objects it was given, parsed, for the one published path.
class FakeSource final : public web::FeedSource {
 public:
  std::optional<std::string> FeedMode(const std::string& path) const override {
    if (path != "/public/alice/work.ics") return std::nullopt;
    return mode;
  }
  // The count goes up once per pass, not per object. Each calendar is parsed into a local of the
  // loop, so the callback should take what it needs before it returns; a text that does not parse
  // ends the pass with its error.
  core::Result<void> EachPublished(const std::string&,
                                   const web::EachPublished& each) const override {
    ++reads;
    for (const std::string& text : objects) {
      auto parsed = ical::ParseCalendar(text);
      if (!parsed) return core::fail(std::move(parsed).error());
      each(**parsed);
    }
    return core::ok();
  }
  // Independent of the objects: a test changes this string alone to make the feed count as
  // changed.
  core::Result<std::string> FeedVersion(const std::string&) const override { return version; }
  std::vector<std::string> objects;
  std::string mode = "yes";
  std::string version = "v1";
  mutable int reads = 0;
};

// Every object brings its own copy of the same time zone, so the feed has to merge them. The long
// description provides bulk: 600 events hold 180,000 bytes of it, and their other lines take the
// body past the 196,608 required below.
std::string event(int i) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:ev-" +
         std::to_string(i) +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20260105T090000\r\n"
         "SUMMARY:Meeting " +
         std::to_string(i) + "\r\nDESCRIPTION:" + std::string(300, 'd') +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A feed far longer than one piece of the writer keeps its layout: the head, the zone once, every
// item in the order read, and the end.
TEST(PublicFeedTest, LongFeedKeepsItsOrderAcrossPieces) {
  FakeSource source;
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents; ++i) source.objects.push_back(event(i));
  web::PublicFeed feed(source, 300, "test");
  http::Request r;
  r.method = "GET";
  r.path = "/public/alice/work.ics";
  http::BufferedResponse w;
  feed.serveAt(w, r, std::chrono::sys_seconds{});
  ASSERT_EQ(w.status(), 200);
  const std::string& body = w.body();
  // Guards the test itself: with a short body, the checks below would say nothing about the joins
  // between pieces.
  ASSERT_GT(body.size(), 3u * 65536u);
  EXPECT_TRUE(body.starts_with("BEGIN:VCALENDAR\r\n"));
  EXPECT_TRUE(body.ends_with("END:VCALENDAR\r\n"));
  const std::size_t zone = body.find("BEGIN:VTIMEZONE");
  // A missing zone fails here too, since npos is larger than any position.
  EXPECT_LT(zone, body.find("BEGIN:VEVENT"));
  EXPECT_EQ(body.find("BEGIN:VTIMEZONE", zone + 1), std::string::npos);
  std::size_t at = 0;
  for (int i = 0; i < kEvents; ++i) {
    // Searching on from the previous hit enforces the order, and the CRLF keeps ev-1 from matching
    // ev-10.
    const std::size_t next = body.find("UID:ev-" + std::to_string(i) + "\r\n", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
  // The search above would pass over a repeated event, so the total is counted separately.
  std::size_t events = 0;
  for (std::size_t p = body.find("BEGIN:VEVENT"); p != std::string::npos;
       p = body.find("BEGIN:VEVENT", p + 1))
    ++events;
  EXPECT_EQ(events, static_cast<std::size_t>(kEvents));
}

// A subscriber polling an unchanged feed is answered 304 without its objects being read, in
// either mode once the feed was written; a new version is written whole.
TEST(PublicFeedTest, UnchangedFeedIsRevalidatedWithoutReadingIt) {
  for (const char* mode : {"yes", "future-only"}) {
    SCOPED_TRACE(mode);
    // A new source and feed for each mode, so the read count starts at zero and nothing remembered
    // from the other mode helps.
    FakeSource source;
    source.mode = mode;
    for (int i = 0; i < 3; ++i) source.objects.push_back(event(i));
    const web::PublicFeed feed(source, 300, "test");
    const auto get = [&](const std::string& tag) {
      http::Request r;
      r.method = "GET";
      r.path = "/public/alice/work.ics";
      if (!tag.empty()) r.headers.set("If-None-Match", tag);
      auto w = std::make_unique<http::BufferedResponse>();
      feed.serveAt(*w, r, std::chrono::sys_seconds{});
      return w;
    };
    const auto first = get("");
    ASSERT_EQ(first->status(), 200);
    const std::string tag = first->headers().get("ETag");
    EXPECT_EQ(source.reads, 1);
    // The forms in which If-None-Match can match: the tag itself, its weak form, one entry of a
    // list, and the star for any version.
    for (const std::string& held : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
      SCOPED_TRACE(held);
      const auto again = get(held);
      EXPECT_EQ(again->status(), 304);
      EXPECT_EQ(again->body(), "");
      // A 304 has no body but repeats the tag and the lifetime, here the 300 given to the feed.
      EXPECT_EQ(again->headers().get("ETag"), tag);
      EXPECT_EQ(again->headers().get("Cache-Control"), "public, max-age=300");
    }
    // Four revalidations later the count is still that of the first request.
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(get("\"other\"")->status(), 200);

    // The objects stay the same, so the new tag can only come from the version.
    source.version = "v2";
    const auto changed = get(tag);
    EXPECT_EQ(changed->status(), 200);
    EXPECT_NE(changed->headers().get("ETag"), tag);
    EXPECT_TRUE(changed->body().ends_with("END:VCALENDAR\r\n"));
  }
}

}  // namespace
