/*
 * Tests the parts behind answering an invitation by link: decoding the form, finding the events
 * that name the attendee, telling a request of our own pages from a foreign one, and building the
 * confirmation and result pages. Each function is called directly with texts and headers, without
 * a server. The hidden fields checked on the page bear the same names (path, attendee, status) as
 * the pairs in the decoded link.
 */
#include "web/respond.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ical/ical.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both + and %XX are decoded, and the first of two equal names wins. A broken escape such as %zz
// drops its whole pair but not the ones after it. A name without = gets an empty value, while the
// empty pieces between && give no entry.
TEST(ParseForm, DecodesLikeAQueryComponent) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> want;
  };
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
    EXPECT_EQ(web::ParseForm(c.text), c.want);
  }
}

// Two of the four components match. Event b names only carol, and c is a VTODO, which does not
// count even though bob attends it. The second component with UID a is an override of one
// occurrence and is listed as an entry of its own, but only once although it names bob twice, with
// and without mailto.
TEST(EventsListing, FindsTheEventsThatNameTheAttendee) {
  auto cal = ical::ParseCalendar(
      "BEGIN:VCALENDAR\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:One\r\nORGANIZER:MAILTO:Alice@Example.net\r\n"
      "ATTENDEE:MAILTO:Bob@Example.net\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nATTENDEE:mailto:carol@example.net\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nUID:c\r\nATTENDEE:mailto:bob@example.net\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20240101T000000Z\r\n"
      "ATTENDEE:mailto:bob@example.net\r\nATTENDEE:bob@example.net\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  auto events = web::EventsListing(**cal, "bob@example.net");
  // Stops the test on a wrong count, since the entries are indexed below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].uid, "a");
  EXPECT_EQ(events[0].summary, "One");
  // The address comes back without its MAILTO prefix and in lower case.
  EXPECT_EQ(events[0].organizer, "alice@example.net");
  EXPECT_EQ(events[1].uid, "a");
  EXPECT_EQ(events[1].organizer, "");
  EXPECT_TRUE(web::EventsListing(**cal, "dave@example.net").empty());
}

// The result is true for a request that must be refused, and that includes one with no telling
// header at all. Proof of our own origin may match either the public URL or the host the request
// was sent to.
TEST(IsCrossSiteRequest, RefusesWhatIsNotShownToBeOurs) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* publicURL;
    bool want;
  };
  const Case cases[] = {
      {"NoHeaderAtAll", {}, "https://cal.example.org/", true},
      {"RefererOfThePublicUrl",
       {{"Referer", "https://cal.example.org/dav/respond?path=x"}},
       "https://cal.example.org/dav/",
       false},
      {"RefererOfTheHost", {{"Referer", "http://127.0.0.1:8080/respond"}}, "", false},
      {"RefererOfOtherSite", {{"Referer", "https://evil.test/cal.example.org/"}}, "", true},
      {"RefererNotAUrl", {{"Referer", "respond"}}, "https://cal.example.org/", true},
      {"OtherRefererButSameOriginFetch",
       {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "https://evil.test/"}},
       "",
       false},
      {"OurRefererButOtherOrigin",
       {{"Origin", "https://evil.test"}, {"Referer", "http://127.0.0.1:8080/respond"}},
       "",
       true},
      {"SameOriginFetch", {{"Sec-Fetch-Site", "same-origin"}}, "https://cal.example.org/", false},
      {"TypedIntoTheAddressBar", {{"Sec-Fetch-Site", "none"}}, "", false},
      {"CrossSiteFetch", {{"Sec-Fetch-Site", "cross-site"}}, "https://cal.example.org/", true},
      {"SameSiteIsNotSameOrigin", {{"Sec-Fetch-Site", "same-site"}}, "", true},
      {"OriginOfThePublicUrl",
       {{"Origin", "https://CAL.example.org"}},
       "https://cal.example.org:443/dav/",
       false},
      {"OriginOfTheHost", {{"Origin", "http://127.0.0.1:8080"}}, "https://cal.example.org/", false},
      {"OtherOrigin", {{"Origin", "https://evil.test"}}, "https://cal.example.org/", true},
      {"OtherPortOfThePublicHost",
       {{"Origin", "https://cal.example.org:8443"}},
       "https://cal.example.org/",
       true},
      {"OpaqueOrigin", {{"Origin", "null"}}, "https://cal.example.org/", true},
      {"MatchingOriginButCrossSiteFetch",
       {{"Origin", "https://cal.example.org"}, {"Sec-Fetch-Site", "cross-site"}},
       "https://cal.example.org/",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (const auto& [name, value] : c.headers) h.add(name, value);
    // The last argument is the request's own host; it is what makes the cases with an empty public
    // URL pass.
    EXPECT_EQ(web::IsCrossSiteRequest(h, c.publicURL, "127.0.0.1:8080"), c.want);
  }
}

// The summary and the attendee both carry markup, since both reach the page from outside. The
// iCalendar escape before the comma is removed first, then the text is escaped for HTML.
TEST(RespondPage, ShowsTheSummaryEscapedAndPostsBack) {
  const std::string page =
      web::RespondPage("<script>alert(1)</script> \\, Tom & Jerry", "/alice/calendars/w/a&b.ics",
                       "bob@example.org\"><b>", "DECLINED");
  EXPECT_THAT(page, HasSubstr("<h1>&lt;script&gt;alert(1)&lt;/script&gt; , Tom &amp; Jerry</h1>"));
  EXPECT_THAT(page, HasSubstr("as bob@example.org&#34;&gt;&lt;b&gt;?"));
  // An empty action posts back to the address of the page itself, so the form needs no knowledge
  // of the base path.
  EXPECT_THAT(page, HasSubstr("<form method=\"post\" action=\"\">"));
  // These fields carry the whole answer into the post. The quote in the attendee must become
  // &#34;, or it would end the value attribute early.
  EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"path\" "
                              "value=\"/alice/calendars/w/a&amp;b.ics\">\n"
                              "<input type=\"hidden\" name=\"attendee\" "
                              "value=\"bob@example.org&#34;&gt;&lt;b&gt;\">\n"
                              "<input type=\"hidden\" name=\"status\" value=\"DECLINED\">\n"));
  EXPECT_THAT(page, HasSubstr("<button type=\"submit\">Decline</button>"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  // An empty summary gets a placeholder, so the heading is never blank.
  EXPECT_THAT(web::RespondDonePage("", "ACCEPTED"),
              HasSubstr("<h1>(no title)</h1>\n<p>Your answer (ACCEPTED)"));
}

}  // namespace
