/*
 * Feeds canned PROPFIND answers through HandleDiscoveryPropfind and compares the whole resulting
 * body, byte for byte, with an expected string. Small builders make the handler's XML and the
 * expected XML from the same pieces, so what differs between them is the rewrite under test.
 * DiscoveryRun holds the fake backend, the response buffer and a log of the principals used in
 * home-set lookups. A test builds one, may replace its backend callbacks, calls run once, then
 * checks the returned body and sometimes the log. Two parameterized suites cover which home sets
 * the backend knows and which spellings of a missing home set are removed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "rewrite/rewrite.hpp"
#include "unit/rewrite/fake_backend.hpp"

namespace rewrite {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using testing::FakeBackend;
using testing::fixedHandler;

// The leading space matters because this text goes straight after "<D:multistatus". It binds the
// prefixes C and card that the inserted home sets use.
constexpr std::string_view kDiscoveryDecls =
    " xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"";

const std::string kOk = "<D:status>HTTP/1.1 200 OK</D:status>";
const std::string k404 = "<D:status>HTTP/1.1 404 Not Found</D:status>";
// The inner href carries its own default DAV: namespace, so it doesn't depend on the prefix the
// handler chose for DAV:. The C prefix resolves through the declarations on the root element.
const std::string kCalHome =
    "<C:calendar-home-set><href xmlns=\"DAV:\">/alice/calendars/</href></C:calendar-home-set>";
const std::string kCardHome =
    "<card:addressbook-home-set><href xmlns=\"DAV:\">/alice/addressbooks/</href>"
    "</card:addressbook-home-set>";

std::string handlerBody(std::string_view blocks) {
  return "<D:multistatus xmlns:D=\"DAV:\">" + std::string(blocks) + "</D:multistatus>";
}

// Same wrapper as handlerBody, with the added declarations placed before the handler's own
// xmlns:D. The comparison is textual, so attribute order counts.
std::string rewrittenBody(std::string_view blocks) {
  return "<D:multistatus" + std::string(kDiscoveryDecls) + " xmlns:D=\"DAV:\">" +
         std::string(blocks) + "</D:multistatus>";
}

// An empty argument leaves out its propstat altogether instead of writing an empty one. For
// example, block("", x) gives a response with only the 404 propstat.
std::string block(std::string_view okProps, std::string_view missingProps = "",
                  std::string_view href = "/alice/") {
  std::string b = "<D:response><D:href>" + std::string(href) + "</D:href>";
  if (!okProps.empty()) {
    b += "<D:propstat><D:prop>" + std::string(okProps) + "</D:prop>" + kOk + "</D:propstat>";
  }
  if (!missingProps.empty()) {
    b += "<D:propstat><D:prop>" + std::string(missingProps) + "</D:prop>" + k404 + "</D:propstat>";
  }
  return b + "</D:response>";
}

// The backend callbacks capture this, so an instance must stay where it was built; a copy's
// callbacks would still write to the first object's principals.
struct DiscoveryRun {
  FakeBackend be;
  http::BufferedResponse w;
  std::vector<std::optional<std::string>> principals;  // of every home-set lookup

  DiscoveryRun() {
    be.calendarHome = [this](const core::Context& ctx) -> core::Result<std::string> {
      principals.push_back(ctx.principal);
      return "/alice/calendars/";
    };
    be.addressBookHome = [this](const core::Context& ctx) -> core::Result<std::string> {
      principals.push_back(ctx.principal);
      return "/alice/addressbooks/";
    };
  }

  std::string run(const http::Handler& handler) {
    http::Request r;
    r.method = "PROPFIND";
    // The request's context names a different principal from the context passed as an argument. A
    // lookup made with the wrong one would show up as "/from-request/" in principals.
    r.ctx = core::Context{}.withPrincipal("/from-request/");
    HandleDiscoveryPropfind(r, core::Context{}.withPrincipal("/alice/"), handler, w, be);
    // Checked on each run: inserting and removing text changes the body size, so a length set for
    // the handler's body would no longer match.
    EXPECT_FALSE(w.headers().has("Content-Length"));
    return w.body();
  }
};

// The home set is removed from the 404 propstat under prefix E and comes back in the 200 one under
// prefix card. The emptied prop element stays in place.
TEST(Discovery, MissingAddressBookHomeMovesNextToFoundCalendarHome) {
  DiscoveryRun d;
  const std::string found =
      "<cal:calendar-home-set xmlns:cal=\"urn:ietf:params:xml:ns:caldav\"><D:href>"
      "/alice/calendars/</D:href></cal:calendar-home-set>";
  std::string body =
      d.run(fixedHandler(207, handlerBody(block(found,
                                                "<E:addressbook-home-set "
                                                "xmlns:E=\"urn:ietf:params:xml:ns:carddav\"/>"))));
  EXPECT_EQ(body, rewrittenBody("<D:response><D:href>/alice/</D:href><D:propstat><D:prop>" + found +
                                kCardHome + "</D:prop>" + kOk +
                                "</D:propstat><D:propstat><D:prop></D:prop>" + k404 +
                                "</D:propstat></D:response>"));
  // Two entries although the calendar home was already in the answer: both home sets are looked up
  // before it matters whether they are needed.
  EXPECT_THAT(d.principals, ElementsAre("/alice/", "/alice/"));
}

TEST(Discovery, NeitherAskedForAppendsBothCalendarFirst) {
  DiscoveryRun d;
  const std::string found =
      "<D:resourcetype><D:principal/></D:resourcetype><D:displayname>alice</D:displayname>";
  std::string body = d.run(fixedHandler(207, handlerBody(block(found))));
  EXPECT_EQ(body, rewrittenBody(block(found + kCalHome + kCardHome)));
}

// With no 200 propstat to extend, a new one is added after the 404 one. It sets DAV: as its
// default namespace, hence the unprefixed prop and status.
TEST(Discovery, OnlyUnsupportedPropertiesGetsNew200Propstat) {
  DiscoveryRun d;
  std::string body = d.run(fixedHandler(207, handlerBody(block("", "<X:foo xmlns:X=\"x\"/>"))));
  EXPECT_EQ(body, rewrittenBody("<D:response><D:href>/alice/</D:href><D:propstat><D:prop>"
                                "<X:foo xmlns:X=\"x\"/></D:prop>" +
                                k404 + "</D:propstat><propstat xmlns=\"DAV:\"><prop>" + kCalHome +
                                kCardHome +
                                "</prop><status>HTTP/1.1 200 OK</status></propstat>"
                                "</D:response>"));
}

// The handler's path /x/ differs from the backend's /alice/calendars/, so this also shows that the
// existing value is kept, even under another prefix.
TEST(Discovery, ExistingCalendarHomeIsNotRepeated) {
  DiscoveryRun d;
  const std::string found =
      "<C2:calendar-home-set xmlns:C2=\"urn:ietf:params:xml:ns:caldav\"><D:href>/x/</D:href>"
      "</C2:calendar-home-set>";
  std::string body = d.run(fixedHandler(207, handlerBody(block(found))));
  EXPECT_EQ(body, rewrittenBody(block(found + kCardHome)));
}

// Calendar-first order applies only to inserted home sets. Here the calendar home lands after the
// address book home that was already there.
TEST(Discovery, FoundAddressBookHomeStays) {
  DiscoveryRun d;
  const std::string found =
      "<E:addressbook-home-set xmlns:E=\"urn:ietf:params:xml:ns:carddav\"><D:href>/b/</D:href>"
      "</E:addressbook-home-set>";
  std::string body = d.run(fixedHandler(207, handlerBody(block(found))));
  EXPECT_EQ(body, rewrittenBody(block(found + kCalHome)));
}

// Presence is a plain text search over the block, not an element lookup: a display name holds one
// name and the href holds the other, so nothing is inserted. Mentions in a 404 propstat must
// therefore be removed before the search, or they would suppress the insertion too.
TEST(Discovery, TextAnywhereInTheBlockSuppressesThatHomeSet) {
  DiscoveryRun d;
  const std::string found = "<D:displayname>my calendar-home-set notes</D:displayname>";
  std::string body =
      d.run(fixedHandler(207, handlerBody(block(found, "", "/alice/addressbook-home-set/"))));
  EXPECT_EQ(body, rewrittenBody(block(found, "", "/alice/addressbook-home-set/")));
}

// The middle block has no href, so it is copied unchanged, including its calendar-home-set, and
// causes no lookup. The other two blocks make two lookups each, which gives the four principals.
// Newlines between blocks survive.
TEST(Discovery, EveryBlockWithHrefGetsBothHomeSets) {
  DiscoveryRun d;
  const std::string a = "<D:displayname>a</D:displayname>";
  const std::string noHref =
      "<D:response><D:status>HTTP/1.1 404 Not Found</D:status>"
      "<D:prop><C:calendar-home-set/></D:prop></D:response>";
  std::string body = d.run(fixedHandler(
      207, handlerBody(block(a) + "\n" + noHref + "\n" + block(a, "", "/alice/calendars/"))));
  EXPECT_EQ(body, rewrittenBody(block(a + kCalHome + kCardHome) + "\n" + noHref + "\n" +
                                block(a + kCalHome + kCardHome, "", "/alice/calendars/")));
  EXPECT_EQ(d.principals.size(), 4u);
  EXPECT_THAT(d.principals, Each(std::optional<std::string>("/alice/")));
}

struct PresenceCase {
  const char* name;
  bool calendarHome;
  bool addressBookHome;
  bool asError;  // a missing home set is an error (else an empty path)
  // A key that the test body turns into XML: "both", "cal" or "card". An empty string means
  // nothing is inserted.
  const char* inserted;
};

class HomeSetPresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(HomeSetPresence, InsertsOnlyTheHomeSetsThatAreKnown) {
  const PresenceCase& tc = GetParam();
  DiscoveryRun d;
  // The returned callback copies present, path and asError, because home's parameters are gone by
  // the time the callback runs.
  auto home = [&](bool present, const char* path) {
    return
        [present, path, asError = tc.asError](const core::Context&) -> core::Result<std::string> {
          if (present) return std::string(path);
          if (asError) return core::plainError("no principal");
          return std::string();
        };
  };
  // These replace the recording callbacks set by DiscoveryRun, so principals stays empty in this
  // suite.
  d.be.calendarHome = home(tc.calendarHome, "/alice/calendars/");
  d.be.addressBookHome = home(tc.addressBookHome, "/alice/addressbooks/");
  std::string inserted = tc.inserted;
  if (inserted == "both") inserted = kCalHome + kCardHome;
  if (inserted == "cal") inserted = kCalHome;
  if (inserted == "card") inserted = kCardHome;
  const std::string found = "<D:displayname>alice</D:displayname>";
  // Both home sets are listed as missing in each case, and the expected 404 prop is empty even
  // when the backend knows neither. Removal doesn't depend on a successful lookup.
  std::string body = d.run(fixedHandler(
      207, handlerBody(block(found, "<C:calendar-home-set/><card:addressbook-home-set/>"))));
  EXPECT_EQ(body, rewrittenBody("<D:response><D:href>/alice/</D:href><D:propstat><D:prop>" + found +
                                inserted + "</D:prop>" + kOk +
                                "</D:propstat><D:propstat><D:prop></D:prop>" + k404 +
                                "</D:propstat></D:response>"));
}

// asError matters only where a home set is absent: the error and the empty path must lead to the
// same output.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeSetPresence,
    ::testing::Values(PresenceCase{"Both", true, true, true, "both"},
                      PresenceCase{"OnlyCalendar", true, false, true, "cal"},
                      PresenceCase{"OnlyAddressBook", false, true, true, "card"},
                      PresenceCase{"NeitherErrors", false, false, true, ""},
                      PresenceCase{"OnlyCalendarEmptyPath", true, false, false, "cal"},
                      PresenceCase{"OnlyAddressBookEmptyPath", false, true, false, "card"}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct RemovalCase {
  const char* name;
  const char* missing;
  const char* kept = "";  // what stays between <D:x/> and <D:y/>
};

class HomeSetRemoval : public ::testing::TestWithParam<RemovalCase> {};

// The markers <D:x/> and <D:y/> surround the removed text, so cutting too much or too little on
// either side changes the body.
TEST_P(HomeSetRemoval, MissingHomeSetIsRemovedFrom404Propstat) {
  DiscoveryRun d;
  const std::string found = "<D:displayname>alice</D:displayname>";
  std::string body = d.run(fixedHandler(
      207, handlerBody(block(found, std::string("<D:x/>") + GetParam().missing + "<D:y/>"))));
  EXPECT_EQ(body, rewrittenBody("<D:response><D:href>/alice/</D:href><D:propstat><D:prop>" + found +
                                kCalHome + kCardHome + "</D:prop>" + kOk +
                                "</D:propstat><D:propstat><D:prop><D:x/>" + GetParam().kept +
                                "<D:y/></D:prop>" + k404 + "</D:propstat></D:response>"));
}

// Several prefixes here are never declared, so matching goes by the written name, not by resolved
// namespace. In the last case the self-closed calendar element must end at its own "/>"; if
// removal ran on to a later end tag, <D:z>1</D:z> would be lost with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeSetRemoval,
    ::testing::Values(
        RemovalCase{"PrefixedEmpty", "<C:calendar-home-set/>"},
        RemovalCase{"UnprefixedEmptyWithAttribute",
                    "<addressbook-home-set xmlns=\"urn:ietf:params:xml:ns:carddav\" />"},
        RemovalCase{"PrefixedStartEnd", "<card:addressbook-home-set></card:addressbook-home-set>"},
        RemovalCase{"UnprefixedStartEndWithContent",
                    "<calendar-home-set xmlns=\"urn:ietf:params:xml:ns:caldav\">\n<href>/x/</href>"
                    "\n</calendar-home-set>"},
        RemovalCase{"ColonsInPrefix", "<a:b:addressbook-home-set/>"},
        RemovalCase{"BothEmpty", "<C:calendar-home-set/><E:addressbook-home-set/>"},
        RemovalCase{"EmptyDoesNotReachLaterEndTag",
                    "<C:calendar-home-set/><D:z>1</D:z><E:addressbook-home-set>2"
                    "</E:addressbook-home-set>",
                    "<D:z>1</D:z>"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A 404 answer keeps its status, header and body, and the backend is never asked. The newline at
// the end of the expected body comes from WriteError.
TEST(Discovery, PlainErrorPassesThroughWithoutLookups) {
  DiscoveryRun d;
  std::string body = d.run([](http::ResponseWriter& w, http::Request&) {
    w.header().set("WWW-Authenticate", "Basic realm=\"x\"");
    http::WriteError(w, 404, "404 Not Found: not found");
  });
  EXPECT_EQ(d.w.status(), 404);
  EXPECT_EQ(body, "404 Not Found: not found\n");
  EXPECT_EQ(d.w.headers().get("WWW-Authenticate"), "Basic realm=\"x\"");
  EXPECT_TRUE(d.principals.empty());
}

// The root element gains the declarations even when there is no response block to extend, while
// lookups happen only for blocks.
TEST(Discovery, MultistatusWithoutResponsesGetsOnlyTheDeclarations) {
  DiscoveryRun d;
  std::string body = d.run(fixedHandler(207, handlerBody("\n")));
  EXPECT_EQ(body, rewrittenBody("\n"));
  EXPECT_TRUE(d.principals.empty());
}

}  // namespace
}  // namespace rewrite
