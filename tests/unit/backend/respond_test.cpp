/*
 * Checks the parts that let an attendee answer an invitation through a link: HTML escaping, form
 * decoding, the search for the events that name an attendee, the token, and the two pages. The
 * functions are called directly with literal input, so no server or store is involved; only the
 * events test parses a calendar first. The token test makes one token and then varies what it is
 * checked against, and the page test relies on the same escaping that the first test pins down
 * character by character.
 */
#include "backend/respond.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ical/ical.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  EXPECT_EQ(backend::HtmlEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
}

TEST(ParseForm, DecodesLikeAQueryComponent) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> want;
  };
  // A plus sign decodes to a space, so evt+1.ics becomes "evt 1.ics". A bad escape such as %zz
  // drops its whole pair and leaves the others intact, while a bare name counts as a name with an
  // empty value.
  const Case cases[] = {
      {"Link",
       "path=%2Fdav%2Falice%2Fcalendars%2Fwork%2Fevt+1.ics&attendee=bob%40example.net&status="
       "ACCEPTED",
       {{"attendee", "bob@example.net"},
        {"path", "/dav/alice/calendars/work/evt 1.ics"},
        {"status", "ACCEPTED"}}},
      {"FirstValueWins", "status=ACCEPTED&status=DECLINED", {{"status", "ACCEPTED"}}},
      {"MalformedEscapeIsDropped", "path=%zz&status=DECLINED", {{"status", "DECLINED"}}},
      {"EmptyPairsAndBareNames", "&&token&x=", {{"token", ""}, {"x", ""}}},
      {"Empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backend::ParseForm(c.text), c.want);
  }
}

TEST(EventsListing, FindsTheEventsThatNameTheAttendee) {
  // Bob is matched without regard to letter case or the mailto prefix. The VTODO names him too but
  // is no event, and the override with RECURRENCE-ID counts once although it lists him twice,
  // which leaves two entries, both with UID a.
  auto cal = ical::ParseCalendar(
      "BEGIN:VCALENDAR\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:One\r\nATTENDEE:MAILTO:Bob@Example.net\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nATTENDEE:mailto:carol@example.net\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nUID:c\r\nATTENDEE:mailto:bob@example.net\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20240101T000000Z\r\n"
      "ATTENDEE:mailto:bob@example.net\r\nATTENDEE:bob@example.net\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  auto events = backend::EventsListing(**cal, "bob@example.net");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].uid, "a");
  EXPECT_EQ(events[0].summary, "One");
  EXPECT_EQ(events[1].uid, "a");
  EXPECT_TRUE(backend::EventsListing(**cal, "dave@example.net").empty());
}

TEST(RespondToken, BindsUserPathAttendeeAndStatus) {
  const std::string t =
      backend::RespondToken("bob", "/alice/calendars/work/e.ics", "bob@example.org", "ACCEPTED");
  EXPECT_EQ(t.size(), 64u);
  // Needs a name of its own: the table below keeps its c_str() pointer, which would dangle if the
  // string were a temporary.
  const std::string truncated = t.substr(0, 63);
  EXPECT_TRUE(backend::ValidRespondToken(t, "bob", "/alice/calendars/work/e.ics", "Bob@Example.ORG",
                                         "ACCEPTED"));
  struct Case {
    const char* name;
    const char* token;
    const char* user;
    const char* path;
    const char* status;
  };
  // Each row differs from the accepted call above in one input, so a refusal can be traced to that
  // input.
  const Case refused[] = {
      {"OtherUser", t.c_str(), "carol", "/alice/calendars/work/e.ics", "ACCEPTED"},
      {"OtherPath", t.c_str(), "bob", "/alice/calendars/work/f.ics", "ACCEPTED"},
      {"OtherStatus", t.c_str(), "bob", "/alice/calendars/work/e.ics", "DECLINED"},
      {"Empty", "", "bob", "/alice/calendars/work/e.ics", "ACCEPTED"},
      {"Truncated", truncated.c_str(), "bob", "/alice/calendars/work/e.ics", "ACCEPTED"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(backend::ValidRespondToken(c.token, c.user, c.path, "bob@example.org", c.status));
  }
}

TEST(RespondPage, ShowsTheSummaryEscapedAndPostsBack) {
  // The summary is iCalendar text, in which a backslash before a comma is an escape, so the page
  // shows a plain comma. The attendee holds a quote and a bracket that would end an attribute if
  // they were left as they are.
  const std::string page = backend::RespondPage("<script>alert(1)</script> \\, Tom & Jerry",
                                                "bob@example.org\"><b>", "DECLINED", "abc123");
  EXPECT_THAT(page, HasSubstr("<h1>&lt;script&gt;alert(1)&lt;/script&gt; , Tom &amp; Jerry</h1>"));
  EXPECT_THAT(page, HasSubstr("as bob@example.org&#34;&gt;&lt;b&gt;?"));
  EXPECT_THAT(page, HasSubstr("<form method=\"post\" action=\"\">"));
  EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"token\" value=\"abc123\">"));
  EXPECT_THAT(page, HasSubstr("<button type=\"submit\">Decline</button>"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(backend::RespondDonePage("", "ACCEPTED"),
              HasSubstr("<h1>(no title)</h1>\n<p>Your answer (ACCEPTED)"));
}

}  // namespace
