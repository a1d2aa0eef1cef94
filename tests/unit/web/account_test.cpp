/*
 * Tests the account page from its small helpers up to the whole handler. The first tests check
 * colours, start times and the choice of a waiting invitation; the next build the HTML from a
 * fixed view, and the last run the handler on fake sources and read its status, headers and body.
 * The calendar text made by one event builder feeds both the invitation cases and the handler, so
 * the event summaries tell which events got through. One source answers at once from tables and
 * records its calls, while the other blocks its calendar read so that several requests overlap
 * under the test's control.
 */
#include "web/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ical/ical.hpp"
#include "mail/email.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A colour is a # followed by exactly 3, 6 or 8 hex digits; 4, 7 and 9 digits are refused. The
// cases with a trailing quote or semicolon matter because the page writes the value into a fill
// attribute.
TEST(IsHexColor, TakesTheThreeHexForms) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"#F80", true},        {"#ff8800", true}, {"#FF8800cc", true},  {"", false},
      {"#", false},          {"FF8800", false}, {"#FF88", false},     {"#FF88001", false},
      {"#GG8800", false},    {"red", false},    {"#FF8800\"", false}, {"#ff8800; x", false},
      {"#ff880000a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(web::IsHexColor(c.value), c.want);
  }
}

// The text is rebuilt only from a well-formed value: Z becomes UTC, a TZID goes in brackets, and
// seconds appear only when they are not zero (093000 gives 09:30, 093015 gives 09:30:15). Whatever
// does not fit, such as a time of four digits, comes back unchanged, and an empty value gives an
// empty text.
TEST(StartText, ReadsDatesAndTimes) {
  struct Case {
    const char* name;
    const char* value;
    const char* tzid;
    const char* want;
  };
  const Case cases[] = {
      {"Date", "20300115", "", "2030-01-15"},
      {"Utc", "20300115T093000Z", "", "2030-01-15 09:30 UTC"},
      {"Zone", "20300115T093000", "Europe/Berlin", "2030-01-15 09:30 (Europe/Berlin)"},
      {"Floating", "20300115T093000", "", "2030-01-15 09:30"},
      {"Seconds", "20300115T093015Z", "", "2030-01-15 09:30:15 UTC"},
      {"NoStart", "", "", ""},
      {"OtherForm", "2030-01-15", "", "2030-01-15"},
      {"NotDigits", "2030011xT093000Z", "", "2030011xT093000Z"},
      {"ShortTime", "20300115T0930Z", "", "20300115T0930Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ical::Property p{"DTSTART", {}, c.value};
    // An empty tzid in the table means the property gets no TZID parameter at all, which is what
    // makes the Floating case floating.
    if (*c.tzid) p.setParam("TZID", c.tzid);
    EXPECT_EQ(web::StartText(p), c.want);
  }
}

// Each line in `lines` must bring its own CRLF, since END:VEVENT is appended directly. The UID
// also ends up in the summary, so a test can recognise event "a" by the text "Event a".
std::string event(const std::string& uid, const std::string& lines) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Event " + uid +
         "\r\nDTSTART:20300115T093000Z\r\n" + lines + "END:VEVENT\r\n";
}

// An event waits only if alice is among its attendees without an answer, it is not cancelled, and
// its organizer is bob, under whose path the calendar lies. A missing PARTSTAT counts as
// NEEDS-ACTION, and both that value and the address match in any letter case. In LaterEventWaits
// the answered event "a" must not end the search before "b" is reached.
TEST(WaitingInvitation, OnlyUnansweredEventsOfTheCalendarOwner) {
  struct Case {
    const char* name;
    std::string events;
    const char* want;  // UID of the event found, "" for none
  };
  const std::string organizer = "ORGANIZER:mailto:bob@example.org\r\n";
  const Case cases[] = {
      {"NoPartStat", event("a", organizer + "ATTENDEE:mailto:alice@example.org\r\n"), "a"},
      {"NeedsAction",
       event("a", organizer + "ATTENDEE;PARTSTAT=needs-action:MAILTO:Alice@Example.org\r\n"), "a"},
      {"Accepted",
       event("a", organizer + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n"), ""},
      {"Declined",
       event("a", organizer + "ATTENDEE;PARTSTAT=DECLINED:mailto:alice@example.org\r\n"), ""},
      {"NotListed", event("a", organizer + "ATTENDEE:mailto:carol@example.org\r\n"), ""},
      // Somebody else's event copied into the owner's calendar: answers go to its organizer.
      {"OtherOrganizer",
       event("a", "ORGANIZER:mailto:carol@example.org\r\nATTENDEE:mailto:alice@example.org\r\n"),
       ""},
      {"NoOrganizer", event("a", "ATTENDEE:mailto:alice@example.org\r\n"), ""},
      {"Cancelled",
       event("a", organizer + "STATUS:CANCELLED\r\nATTENDEE:mailto:alice@example.org\r\n"), ""},
      {"LaterEventWaits",
       event("a", organizer + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n") +
           event("b", organizer + "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:alice@example.org\r\n"),
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cal = ical::ParseCalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" +
                                   c.events + "END:VCALENDAR\r\n");
    ASSERT_TRUE(cal) << cal.error().text();
    // The stored text can stay empty because the parsed calendar is passed separately. The path
    // and the organizer's display name in the result are expected to come from this candidate, not
    // from the event.
    const web::InvitationCandidate candidate{"/bob/calendars/team/a.ics", "Bob", ""};
    auto found = web::WaitingInvitation(**cal, candidate, "alice@example.org", "example.org");
    // Both sides turn "nothing found" into an empty string, so one comparison covers a missing
    // result, an unwanted one and the wrong event.
    EXPECT_EQ(found ? found->summary : "", *c.want ? std::string("Event ") + c.want : "");
    // EXPECT_EQ does not end the test, so the result may still be empty here and must be checked
    // before it is read.
    if (found) {
      EXPECT_EQ(found->path, "/bob/calendars/team/a.ics");
      EXPECT_EQ(found->organizer, "Bob");
      EXPECT_EQ(found->start.value, "20300115T093000Z");
    }
  }
}

// Gives the page one entry for each way it can show a collection, with markup characters placed in
// names, owner, colour, path and summary.
web::AccountView sampleView() {
  web::AccountView v;
  v.userName = "alice";
  v.address = "alice@example.org";
  v.siteURL = "https://cal.example.org";
  v.basePath = "/dav";
  // The three flags are, in order: owned by the user, writable, and combined from other calendars.
  // So false, true, false reads as "shared by bob, read-write". The last field is the feed's path,
  // empty where there is no feed.
  v.calendars = {
      {"/dav/alice/calendars/work/", "Work", "#FF8800", "alice", true, true, false,
       "/dav/public/alice/work.ics"},
      {"/dav/bob/calendars/team/", "", "red", "bob", false, true, false, ""},
      {"/dav/carol/calendars/c&d/", "<b>Carol's</b>", "#00f\"><script>", "carol<i>", false, false,
       false, ""},
      {"/dav/alice/calendars/all/", "all", "#336699", "alice", true, false, true, ""},
  };
  v.addressBooks = {
      {"/dav/alice/addressbooks/contacts/", "contacts", "", "alice", true, true, false, ""},
      {"/dav/bob/addressbooks/shared/", "shared", "", "bob", false, false, false, ""},
  };
  // The summary carries an iCalendar escape as well as markup: the backslash before the comma has
  // to go before the text is escaped for HTML. The space and the & in the path exercise the
  // encoding of the answer links.
  v.invitations = {{"/dav/bob/calendars/team/a b&c.ics", "bob",
                    "<script>alert(1)</script> Tom \\, Jerry",
                    ical::Property{"DTSTART", {}, "20300115T093000Z"}}};
  return v;
}

// Absolute URLs are the site URL followed by a collection's path, which already contains /dav.
// Only the account URL is put together from site, base path and user name.
TEST(AccountPage, ShowsEveryUrlAbsoluteAndEverythingEscaped) {
  const std::string page = web::AccountPage(sampleView());
  EXPECT_THAT(page,
              HasSubstr("<code id=\"account-url\">https://cal.example.org/dav/alice/</code>"));
  EXPECT_THAT(page, HasSubstr("<code id=\"user-name\">alice</code>"));
  // The well-known addresses sit at the root of the host, so the base path /dav must not appear in
  // them.
  EXPECT_THAT(page, HasSubstr("<code id=\"well-known-caldav\">https://cal.example.org/.well-known/"
                              "caldav</code>"));
  EXPECT_THAT(page, HasSubstr("<code id=\"well-known-carddav\">https://cal.example.org/"
                              ".well-known/carddav</code>"));

  // Calendars: URL, access, colour, feed.
  EXPECT_THAT(page, HasSubstr("<code class=\"caldav-url\">https://cal.example.org/dav/alice/"
                              "calendars/work/</code>"));
  EXPECT_THAT(page, HasSubstr("fill=\"#FF8800\""));
  EXPECT_THAT(page, HasSubstr("<span class=\"name\">Work</span><span class=\"tag access\">owner"));
  EXPECT_THAT(page, HasSubstr("<a class=\"feed-url\" href=\"https://cal.example.org/dav/public/"
                              "alice/work.ics\">"));
  // This calendar has an empty name, so the last segment of its path, "team", stands in for it.
  EXPECT_THAT(page, HasSubstr("<span class=\"name\">team</span><span class=\"tag access\">shared "
                              "by bob, read-write</span>"));
  EXPECT_THAT(page, HasSubstr("<code class=\"caldav-url\">https://cal.example.org/dav/carol/"
                              "calendars/c&amp;d/</code>"));
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;Carol&#39;s&lt;/b&gt;</span><span class=\"tag access\">"
                              "shared by carol&lt;i&gt;, read-only</span>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"name\">all</span><span class=\"tag access\">owner"
                              "</span><span class=\"tag\">combined calendars</span>"));
  // Two colours are not colours: they get the empty swatch.
  EXPECT_THAT(page, Not(HasSubstr("fill=\"red\"")));
  // The refused colour must not appear in any form, not even escaped.
  EXPECT_THAT(page, Not(HasSubstr("#00f")));
  // The first and the last match are the same position, so the link found above is the only one: a
  // calendar without a feed path gets no feed link.
  EXPECT_EQ(page.find("feed-url"), page.rfind("feed-url"));

  // Address books.
  EXPECT_THAT(page, HasSubstr("<span class=\"name\">contacts</span><span class=\"tag access\">"
                              "owner</span></div>\n<dl><dt>CardDAV URL</dt><dd><code "
                              "class=\"carddav-url\">https://cal.example.org/dav/alice/"
                              "addressbooks/contacts/</code>"));
  // Bob's calendar is read-write, so this text can only come from his address book.
  EXPECT_THAT(page, HasSubstr("shared by bob, read-only"));

  // The invitation: its answers are the links of the invitation mail.
  EXPECT_THAT(page, HasSubstr("<span class=\"summary\">&lt;script&gt;alert(1)&lt;/script&gt; Tom "
                              ", Jerry</span>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"start\">2030-01-15 09:30 UTC</span>"));
  EXPECT_THAT(page, HasSubstr("from <span class=\"organizer\">bob</span>"));
  for (const char* status : {"ACCEPTED", "DECLINED"}) {
    SCOPED_TRACE(status);
    // The expected link comes from the function that builds it for the mail, so page and mail
    // cannot drift apart unnoticed. Its base is the site URL together with the base path.
    std::string link =
        mail::RespondLink("https://cal.example.org/dav", "/dav/bob/calendars/team/a b&c.ics",
                          "alice@example.org", status);
    std::string escaped;
    // Inside an href the separators between the query parameters must be written as &amp;, so the
    // plain link is converted before it is searched for.
    for (char c : link) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    EXPECT_THAT(page, HasSubstr("href=\"" + escaped + "\""));
  }
  EXPECT_THAT(page, HasSubstr("status=ACCEPTED\">Accept</a>"));
  EXPECT_THAT(page, HasSubstr("status=DECLINED\">Decline</a>"));

  // Neither scripts nor style attributes may occur, because the policy sent by the handler allows
  // just the one style sheet by its hash; a browser would block both.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr(" style=")));
  EXPECT_THAT(page, Not(HasSubstr("More may wait")));
}

// With the base path left empty, the account URL is the site URL followed directly by /dave/.
TEST(AccountPage, SaysWhenNothingIsThere) {
  web::AccountView v;
  v.userName = "dave";
  v.address = "dave@example.org";
  v.siteURL = "http://127.0.0.1:8080";
  // Set although no invitation is given: the search can reach its limit without finding one, and
  // then the page has to say both things.
  v.moreInvitations = true;
  const std::string page = web::AccountPage(v);
  EXPECT_THAT(page, HasSubstr("<code id=\"account-url\">http://127.0.0.1:8080/dave/</code>"));
  EXPECT_THAT(page, HasSubstr("No invitation waits for your answer."));
  EXPECT_THAT(page, HasSubstr("only the first 100 events"));
  EXPECT_THAT(page, HasSubstr("You have no calendars."));
  EXPECT_THAT(page, HasSubstr("You have no address books."));
}

// Records what the handler asks for and answers from tables.
class FakeSource : public web::AccountSource {
 public:
  core::Result<std::vector<web::AccountCollection>> AccountCalendars(
      const std::string& userName) const override {
    // Recorded before the failure check, so a failed read would show up in the list as well.
    asked.push_back("calendars " + userName);
    // The made-up host name is the marker that the failure test looks for in the answer.
    if (failCalendars) return core::plainError("connection refused by db.internal");
    return calendars;
  }
  core::Result<std::vector<web::AccountCollection>> AccountAddressBooks(
      const std::string& userName) const override {
    asked.push_back("address books " + userName);
    return std::vector<web::AccountCollection>{};
  }
  core::Result<std::vector<web::InvitationCandidate>> InvitationCandidates(
      const std::string& userName, const std::string& address, std::int64_t limit) const override {
    // The limit is only recorded, not applied: all candidates are returned however many there are,
    // so a test must fill in the number it needs.
    asked.push_back("invitations " + userName + " " + address + " " + std::to_string(limit));
    return candidates;
  }

  std::vector<web::AccountCollection> calendars;
  std::vector<web::InvitationCandidate> candidates;
  bool failCalendars = false;
  // Mutable because the interface's methods are const but still have to record their calls.
  mutable std::vector<std::string> asked;
};

// A signed-in request with a port in its host and a capital in the user name, to show that both
// survive into the URLs. Tests for another user replace only the context and leave the path alone,
// so the user served is the one named by the principal.
http::Request pageRequest() {
  http::Request r;
  r.method = "GET";
  r.path = "/dav/Alice/";
  r.host = "cal.example.org:8443";
  r.scheme = "https";
  r.ctx = core::Context::Background().withPrincipal("/dav/Alice/");
  return r;
}

// The "sha256-..." source of `text`, computed here independently of the handler.
std::string sha256Source(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // Base64 turns the 32 bytes of a SHA-256 digest into 44 characters, and EVP_EncodeBlock adds a
  // terminating zero, so 64 bytes are enough. The returned length leaves out that zero.
  std::array<unsigned char, 64> base64{};
  const int n = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), n) + "'";
}

// Runs the handler once with everything in place and checks what it asked for, its headers, and
// which of the stored events reach the page.
TEST(AccountHandler, AnswersThePageWithItsHeaders) {
  FakeSource source;
  source.calendars = {{"/dav/Alice/calendars/w/", "w", "", "Alice", true, true, false, ""}};
  const std::string organizer = "ORGANIZER:mailto:bob@example.org\r\n";
  const auto stored = [](const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + events + "END:VCALENDAR\r\n";
  };
  // Events 1 and 4 wait, the latter with the address in another letter case. Number 2 is already
  // accepted, and number 3 does not parse; it must be passed over without costing the page or the
  // candidate after it.
  source.candidates = {
      {"/dav/bob/calendars/t/1.ics", "bob",
       stored(event("1", organizer + "ATTENDEE:mailto:alice@example.org\r\n"))},
      {"/dav/bob/calendars/t/2.ics", "bob",
       stored(event("2", organizer + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n"))},
      {"/dav/bob/calendars/t/3.ics", "bob", "not a calendar"},
      {"/dav/bob/calendars/t/4.ics", "bob",
       stored(event("4", organizer + "ATTENDEE:mailto:ALICE@example.org\r\n"))},
  };
  // The domain is given with a capital on purpose: the address asked for below is all lower case,
  // while the user name keeps its spelling as "Alice".
  web::AccountHandler handler(source, {"/dav", "Example.org"});
  http::Request r = pageRequest();
  http::BufferedResponse w;
  handler.serve(w, r);

  EXPECT_EQ(w.status(), 200) << w.body();
  // ElementsAre also fixes the order of the three reads and that none is repeated.
  EXPECT_THAT(source.asked, ::testing::ElementsAre("calendars Alice", "address books Alice",
                                                   "invitations Alice alice@example.org 100"));
  EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers().get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(w.headers().get("X-Frame-Options"), "DENY");
  // The policy allows the page's own style sheet and nothing else.
  const std::string& body = w.body();
  const auto open = body.find("<style>");
  const auto close = body.find("</style>");
  // Without both tags the substring below would be computed from npos, so the test has to stop
  // here.
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // The 7 is the length of "<style>". The hash must cover exactly the bytes between the tags,
  // since a browser hashes the same text; one differing space would disable the style sheet.
  const std::string style = body.substr(open + 7, close - open - 7);
  EXPECT_EQ(w.headers().get("Content-Security-Policy"),
            "default-src 'none'; style-src " + sha256Source(style) +
                "; form-action 'self'; frame-ancestors 'none'");

  // Scheme, host and port are those of the request, as the handler was given only the base path
  // and the domain.
  EXPECT_THAT(body, HasSubstr("<code id=\"account-url\">https://cal.example.org:8443/dav/Alice/"));
  EXPECT_THAT(body, HasSubstr("https://cal.example.org:8443/dav/Alice/calendars/w/"));
  EXPECT_THAT(body, HasSubstr("Event 1"));
  EXPECT_THAT(body, Not(HasSubstr("Event 2")));
  EXPECT_THAT(body, HasSubstr("Event 4"));
  // The path is encoded as a query value, with / as %2F and @ as %40, and the separators are
  // escaped for HTML on top of that.
  EXPECT_THAT(body, HasSubstr("https://cal.example.org:8443/dav/respond?path=%2Fdav%2Fbob%2F"
                              "calendars%2Ft%2F1.ics&amp;attendee=alice%40example.org&amp;"
                              "status=ACCEPTED"));
  EXPECT_THAT(body, Not(HasSubstr("More may wait")));
}

TEST(AccountHandler, SaysWhenTheSearchStoppedAtItsLimit) {
  FakeSource source;
  // The candidates do not even parse, yet the notice must appear: what counts is how many were
  // read, not how many turned out to be waiting.
  source.candidates.assign(web::kMaxInvitations, {"/bob/calendars/t/x.ics", "bob", "x"});
  web::AccountHandler handler(source, {"", "example.org"});
  http::Request r = pageRequest();
  // With an empty base path the principal has no /dav in front, so the one from the shared request
  // is replaced.
  r.ctx = core::Context::Background().withPrincipal("/alice/");
  http::BufferedResponse w;
  handler.serve(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.body(), HasSubstr("More may wait"));
}

// The source fails with a text naming an internal host. The client gets a plain 500 in text/plain,
// without that text.
TEST(AccountHandler, DatabaseFailureStaysInTheLog) {
  FakeSource source;
  source.failCalendars = true;
  web::AccountHandler handler(source, {"/dav", "example.org"});
  http::Request r = pageRequest();
  http::BufferedResponse w;
  handler.serve(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), Not(HasSubstr("db.internal")));
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

// Holds every calendar read until released, counting the readers inside.
class HeldSource : public web::AccountSource {
 public:
  core::Result<std::vector<web::AccountCollection>> AccountCalendars(
      const std::string&) const override {
    // Waiting on the condition gives up the mutex, so further readers can enter and release() can
    // take it while earlier ones are held.
    std::unique_lock<std::mutex> lock(mu);
    // Counts entries and is never lowered, so waitInside(n) means that n reads have begun since
    // the source was made.
    ++inside;
    // Readers and the test thread wait on the same condition variable; waking just one could wake
    // another reader and leave waitInside asleep.
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::vector<web::AccountCollection>{};
  }
  core::Result<std::vector<web::AccountCollection>> AccountAddressBooks(
      const std::string&) const override {
    return std::vector<web::AccountCollection>{};
  }
  core::Result<std::vector<web::InvitationCandidate>> InvitationCandidates(
      const std::string&, const std::string&, std::int64_t) const override {
    return std::vector<web::InvitationCandidate>{};
  }
  void waitInside(int n) const {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void release() const {
    std::lock_guard<std::mutex> lock(mu);
    // Stays true from here on, so later reads pass straight through.
    released = true;
    cv.notify_all();
  }

  // Guards both the counter and the flag. All four members are mutable because the const reads
  // change them.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int inside = 0;
  mutable bool released = false;
};

// A user's pages beyond the cap answer 503 at once while theirs are prepared; another user's
// page, and the user's next one afterwards, are served.
TEST(AccountHandler, ConcurrentPagesOfOneUserAreCapped) {
  HeldSource source;
  web::AccountHandler handler(source, {"/dav", "example.org"});
  // Each call has its own request and response, so the threads share only the handler and the
  // source.
  const auto serveAs = [&](const std::string& user) {
    http::Request r = pageRequest();
    r.ctx = core::Context::Background().withPrincipal("/dav/" + user + "/");
    http::BufferedResponse w;
    handler.serve(w, r);
    return w;
  };
  std::vector<std::thread> held;
  // Sized before the threads start: each writes its own element, and the vector never moves while
  // they run.
  std::vector<int> heldStatus(web::kMaxRendersPerUser, 0);
  for (int i = 0; i < web::kMaxRendersPerUser; ++i)
    held.emplace_back([&, i] { heldStatus[i] = serveAs("alice").status(); });
  // All slots must be taken before the next request. Otherwise that request could get a slot
  // itself and block this thread, which is the one that has to release the others.
  source.waitInside(web::kMaxRendersPerUser);
  // Runs on the test's own thread, so returning at all shows that the refusal came without
  // entering the held calendar read.
  const http::BufferedResponse refused = serveAs("alice");
  EXPECT_EQ(refused.status(), 503);
  EXPECT_FALSE(refused.headers().get("Retry-After").empty());
  EXPECT_THAT(refused.body(), HasSubstr("your account page is already being prepared"));
  // Bob's request is let in and blocks like the held ones, so it needs a thread of its own.
  std::thread other([&] { EXPECT_EQ(serveAs("bob").status(), 200); });
  // One entry more than the cap, while alice's are all still held, proves that the cap is counted
  // per user.
  source.waitInside(web::kMaxRendersPerUser + 1);
  // Must come before the joins, or they would wait forever for threads held in the source.
  source.release();
  other.join();
  for (auto& t : held) t.join();
  for (int status : heldStatus) EXPECT_EQ(status, 200);
  // Served only if the finished requests gave their slots back.
  EXPECT_EQ(serveAs("alice").status(), 200);
}

}  // namespace
