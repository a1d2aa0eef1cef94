/*
 * Runs InjectColor around handlers that write prepared multistatus bodies and, where the body
 * matters, compares the complete output text, so a single stray byte fails the test. ColorRun
 * holds the state of one run: the backend answering the colour lookups, the buffered response, and
 * the hrefs asked for, in order. handlerBody builds what the handler writes and rewrittenBody what
 * must come out; the two differ in the namespace declarations on the root element. Two
 * parameterized suites cover the spelling of colours and the removal of properties the handler has
 * already reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "rewrite/rewrite.hpp"
#include "unit/rewrite/fake_backend.hpp"

namespace rewrite {
namespace {

using ::testing::ElementsAre;
using testing::FakeBackend;
using testing::fixedHandler;

// Stops in the middle of the root start tag, right after its name, so that rewrittenBody can place
// the added declarations between the name and the handler's own attributes.
constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus";
constexpr std::string_view kHandlerAttrs = " xmlns:D=\"DAV:\">\n";
// Must match the rewriter's output to the byte, including the leading space and the order of the
// three declarations. The prefixes ICAL and C are the ones props relies on.
constexpr std::string_view kColorDecls =
    " xmlns:ICAL=\"http://apple.com/ns/ical/\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:CS=\"http://calendarserver.org/ns/\"";
constexpr std::string_view kTail = "\n</D:multistatus>\n";

std::string handlerBody(std::string_view blocks) {
  return std::string(kHead).append(kHandlerAttrs).append(blocks).append(kTail);
}

// Takes the blocks as they should look afterwards, not the handler's blocks. The root gets the
// declarations even when no block changes, so a test for an untouched calendar still compares with
// this body and not with handlerBody.
std::string rewrittenBody(std::string_view blocks) {
  return std::string(kHead).append(kColorDecls).append(kHandlerAttrs).append(blocks).append(kTail);
}

// The three injected elements.
std::string props(std::string_view color) {
  // One colour goes into both colour elements, already in its final form: lower case, with alpha
  // if it gets any. The order is 0 whatever the handler reported before.
  std::string c(color);
  return "<ICAL:calendar-color>" + c + "</ICAL:calendar-color><C:calendar-color>" + c +
         "</C:calendar-color><ICAL:calendar-order>0</ICAL:calendar-order>";
}

// The colour lambda captures this, so a ColorRun has to stay where it was constructed; a copy
// would carry a lambda that still writes to the first object's hrefs. Use one object per run,
// because hrefs is not cleared between runs.
struct ColorRun {
  FakeBackend be;
  http::BufferedResponse w;
  std::vector<std::string> hrefs;

  ColorRun() {
    // Records each lookup and answers with an empty string, meaning that no colour is configured.
    // A test that does not call colors() therefore sees no injection.
    be.color = [this](const core::Context&, const std::string& href) {
      hrefs.push_back(href);
      return std::string();
    };
  }

  // Replaces the constructor's lambda completely, which is why it has to record the href itself.
  // Call it before run(). The map is searched with the exact href text, and an href that is not in
  // it counts as a calendar without colour.
  void colors(std::map<std::string, std::string> byHref) {
    be.color = [this, byHref = std::move(byHref)](const core::Context&, const std::string& href) {
      hrefs.push_back(href);
      auto it = byHref.find(href);
      return it == byHref.end() ? std::string() : it->second;
    };
  }

  // Sends a PROPFIND through InjectColor and returns the buffered body; status and headers can be
  // read from w afterwards. Each run also expects that no Content-Length header is set, since a
  // length computed for the handler's body would no longer fit once elements are added or removed.
  std::string run(const http::Handler& handler) {
    http::Request r;
    r.method = "PROPFIND";
    InjectColor(r, core::Context{}.withPrincipal("/alice/"), handler, w, be);
    EXPECT_FALSE(w.headers().has("Content-Length"));
    return w.body();
  }
};

const std::string kOk = "<D:status>HTTP/1.1 200 OK</D:status>";
const std::string k404 = "<D:status>HTTP/1.1 404 Not Found</D:status>";

// The 200 propstat is written even when okProps is empty, but the 404 propstat only when
// missingProps has text. An expected block whose 404 propstat has been emptied can thus not be
// built here, and the tests that need one spell it out.
std::string calendarBlock(std::string_view href, std::string_view okProps,
                          std::string_view missingProps = "") {
  std::string b = "<D:response><D:href>" + std::string(href) + "</D:href>";
  b += "<D:propstat><D:prop>" + std::string(okProps) + "</D:prop>" + kOk + "</D:propstat>";
  if (!missingProps.empty()) {
    b += "<D:propstat><D:prop>" + std::string(missingProps) + "</D:prop>" + k404 + "</D:propstat>";
  }
  return b + "</D:response>";
}

// The configured text is what the lookup answers, and sent is what must appear in the elements.
// The name becomes part of the test's name, so it has to be unique within the suite and made of
// letters, digits or underscores.
struct ColorCase {
  const char* name;
  const char* configured;
  const char* sent;
};

class ColorForms : public ::testing::TestWithParam<ColorCase> {};

// The handler reports only a display name, so all three elements are new and must follow it within
// the same prop of the 200 propstat.
TEST_P(ColorForms, SentLowerCasedWithAlphaOnlyForSixDigits) {
  ColorRun c;
  c.colors({{"/alice/calendars/work/", GetParam().configured}});
  std::string body = c.run(fixedHandler(
      207,
      handlerBody(calendarBlock("/alice/calendars/work/", "<D:displayname>work</D:displayname>"))));
  EXPECT_EQ(body, rewrittenBody(calendarBlock(
                      "/alice/calendars/work/",
                      "<D:displayname>work</D:displayname>" + props(GetParam().sent))));
}

// Alpha is added only to a '#' followed by six digits: "#FF8800" is lower-cased to "#ff8800" and
// gets "ff" appended, giving "#ff8800ff". "#ff880080" already has its alpha and keeps 80.
// "x#FFFFF" also has seven characters, but it does not begin with '#', so it is only lower-cased.
INSTANTIATE_TEST_SUITE_P(Cases, ColorForms,
                         ::testing::Values(ColorCase{"SixDigits", "#FF8800", "#ff8800ff"},
                                           ColorCase{"WithAlpha", "#ff880080", "#ff880080"},
                                           ColorCase{"UpperWithAlpha", "#AABBCCDD", "#aabbccdd"},
                                           ColorCase{"ThreeDigits", "#ABC", "#abc"},
                                           ColorCase{"Name", "DarkRed", "darkred"},
                                           ColorCase{"FiveDigits", "#12345", "#12345"},
                                           ColorCase{"SevenWithoutHash", "x#FFFFF", "x#fffff"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// An empty answer from the lookup leaves the whole block alone, including the colour element the
// handler listed under 404; nothing is stripped unless there is something to inject. The recorded
// href shows that the lookup did take place.
TEST(InjectColor, CalendarWithoutColourIsByteForByteUnchanged) {
  ColorRun c;
  std::string blocks =
      calendarBlock("/alice/calendars/plain/", "<D:displayname>plain</D:displayname>",
                    "<A:calendar-color xmlns:A=\"http://apple.com/ns/ical/\"/><CS2:getctag "
                    "xmlns:CS2=\"http://calendarserver.org/ns/\"/>");
  std::string body = c.run(fixedHandler(207, handlerBody(blocks)));
  EXPECT_EQ(body, rewrittenBody(blocks));
  EXPECT_THAT(c.hrefs, ElementsAre("/alice/calendars/plain/"));
}

// Once a colour is known, the handler's claim that it is missing must go, or the same property
// would be reported under both 200 and 404. The 404 propstat itself stays, with an empty prop.
TEST(InjectColor, ColourReportedMissingMovesInto200Propstat) {
  ColorRun c;
  c.colors({{"/alice/calendars/work/", "#FF8800"}});
  std::string body = c.run(fixedHandler(
      207,
      handlerBody(calendarBlock("/alice/calendars/work/", "<D:displayname>w</D:displayname>",
                                "<A:calendar-color xmlns:A=\"http://apple.com/ns/ical/\"/>"))));
  EXPECT_EQ(body, rewrittenBody("<D:response><D:href>/alice/calendars/work/</D:href>"
                                "<D:propstat><D:prop><D:displayname>w</D:displayname>" +
                                props("#ff8800ff") + "</D:prop>" + kOk +
                                "</D:propstat><D:propstat><D:prop></D:prop>" + k404 +
                                "</D:propstat></D:response>"));
}

// Without a 200 propstat to extend, a new one is placed directly before the closing response tag.
// It declares DAV: as its own default namespace, so its unprefixed names resolve without help from
// the elements around it.
TEST(InjectColor, Only404PropstatGetsNew200PropstatAtTheEnd) {
  ColorRun c;
  c.colors({{"/alice/calendars/work/", "#FF8800"}});
  const std::string block =
      "<response xmlns=\"DAV:\">\n<href>/alice/calendars/work/</href>\n<propstat>\n<prop>\n"
      "<calendar-color xmlns=\"http://apple.com/ns/ical/\"/>\n<getctag "
      "xmlns=\"http://calendarserver.org/ns/\"/>\n</prop>\n"
      "<status>HTTP/1.1 404 Not Found</status>\n</propstat>\n</response>";
  // The root has no attributes here, so the declarations end up directly before its '>'. Removing
  // the colour element leaves the line break that followed it, hence the two breaks in a row after
  // the prop tag in the expected text.
  std::string body = c.run(fixedHandler(207, "<multistatus>\n" + block + "\n</multistatus>"));
  EXPECT_EQ(body, "<multistatus" + std::string(kColorDecls) +
                      ">\n<response xmlns=\"DAV:\">\n<href>/alice/calendars/work/</href>\n"
                      "<propstat>\n<prop>\n\n<getctag xmlns=\"http://calendarserver.org/ns/\"/>\n"
                      "</prop>\n<status>HTTP/1.1 404 Not Found</status>\n"
                      "</propstat>\n<propstat xmlns=\"DAV:\"><prop>" +
                      props("#ff8800ff") +
                      "</prop><status>HTTP/1.1 200 OK</status></propstat></response>\n"
                      "</multistatus>");
}

// Old values are recognized in either notation, with the ICAL prefix or with a default namespace
// on the element, and the text inside goes with them, line breaks included. The new elements are
// added at the end of the prop and not in the old places, so the order value 5 disappears and 0
// comes after the colours.
TEST(InjectColor, ExistingElementsIn200PropstatAreReplacedNotDuplicated) {
  ColorRun c;
  c.colors({{"/alice/calendars/work/", "#00FF00"}});
  std::string body = c.run(fixedHandler(
      207, handlerBody(calendarBlock(
               "/alice/calendars/work/",
               "<x:getctag xmlns:x=\"http://calendarserver.org/ns/\">\"17\"</x:getctag>"
               "<D:displayname>w</D:displayname>"
               "<ICAL:calendar-color>#000000ff</ICAL:calendar-color>"
               "<calendar-order xmlns=\"http://apple.com/ns/ical/\">\n5\n</calendar-order>"))));
  // The handler's change tag stays as it is.
  EXPECT_EQ(body, rewrittenBody(calendarBlock(
                      "/alice/calendars/work/",
                      "<x:getctag xmlns:x=\"http://calendarserver.org/ns/\">\"17\"</x:getctag>"
                      "<D:displayname>w</D:displayname>" +
                          props("#00ff00ff"))));
}

// A Depth 1 answer mixes the home collection, calendars and an object. The rewriter asks about
// every one of these blocks and lets the lookup's answer decide which are changed.
TEST(InjectColor, Depth1TouchesOnlyCalendarsWithColour) {
  ColorRun c;
  // The second key is an absolute URL, which shows that the href is looked up whole and not cut
  // down to its path. The colour "#ABC" has three digits and thus comes out as "#abc" without
  // alpha.
  c.colors(
      {{"/alice/calendars/work/", "#FF0000"}, {"http://h.example/alice/calendars/team/", "#ABC"}});
  const std::string home = calendarBlock("/alice/calendars/",
                                         "<D:resourcetype><D:collection/>"
                                         "</D:resourcetype>");
  const std::string plain = calendarBlock("/alice/calendars/plain/",
                                          "<D:displayname>p"
                                          "</D:displayname>");
  const std::string object =
      calendarBlock("/alice/calendars/work/1.ics", "<D:getetag>\"e\"</D:getetag>");
  std::string blocks = home + "\n" +
                       calendarBlock("/alice/calendars/work/", "<D:displayname>w</D:displayname>") +
                       "\n" + plain + "\n" + object + "\n" +
                       calendarBlock("http://h.example/alice/calendars/team/", "") + "\n";
  // The team calendar starts with an empty prop, so the injected elements become its only content.
  // The line breaks between the blocks must survive as they are.
  std::string body = c.run(fixedHandler(207, handlerBody(blocks)));
  EXPECT_EQ(
      body,
      rewrittenBody(home + "\n" +
                    calendarBlock("/alice/calendars/work/",
                                  "<D:displayname>w</D:displayname>" + props("#ff0000ff")) +
                    "\n" + plain + "\n" + object + "\n" +
                    calendarBlock("http://h.example/alice/calendars/team/", props("#abc")) + "\n"));
  // Five blocks give five lookups in document order, also for the home and the object, which have
  // no colour.
  EXPECT_THAT(c.hrefs,
              ElementsAre("/alice/calendars/", "/alice/calendars/work/", "/alice/calendars/plain/",
                          "/alice/calendars/work/1.ics", "http://h.example/alice/calendars/team/"));
}

// Two contexts are in play: the one stored in the request and the one passed to InjectColor. The
// different principals show which of them reaches the lookup and which the wrapped handler.
TEST(InjectColor, LooksUpTheRawHrefWithTheRequestsOwnContext) {
  FakeBackend be;
  std::vector<std::string> hrefs;
  std::vector<std::optional<std::string>> principals;
  // A lambda of its own is needed here, because the one in ColorRun ignores the context and run()
  // leaves the request's context at its default.
  be.color = [&](const core::Context& ctx, const std::string& href) {
    hrefs.push_back(href);
    principals.push_back(ctx.principal);
    return std::string();
  };
  http::Request r;
  r.ctx = core::Context{}.withPrincipal("/from-request/");
  std::optional<std::string> handlerPrincipal;
  http::BufferedResponse w;
  InjectColor(
      r, core::Context{}.withPrincipal("/alice/"),
      [&](http::ResponseWriter& inner, http::Request& req) {
        // The handler is given the context passed as an argument, so it sees /alice/ although the
        // request was built with /from-request/.
        handlerPrincipal = req.ctx.principal;
        inner.write(
            "<multistatus><response><href> /alice/calendars/a%20b&amp;c/</href><href>/second/"
            "</href></response></multistatus>");
      },
      w, be);
  // The leading space, the %20 and the &amp; all arrive undecoded, so a Lookup has to do any
  // trimming and decoding itself. The second href of the same response is not asked about.
  EXPECT_THAT(hrefs, ElementsAre(" /alice/calendars/a%20b&amp;c/"));
  EXPECT_THAT(principals, ElementsAre(std::optional<std::string>("/from-request/")));
  EXPECT_EQ(handlerPrincipal, "/alice/");
}

// In the first block the path stands on a line of its own between the href tags, and the second
// block has no href at all. Neither leads to a lookup, so the colour configured for that path has
// no effect.
TEST(InjectColor, BlockWithoutOneLineHrefIsUnchanged) {
  ColorRun c;
  c.colors({{"/alice/calendars/work/", "#FF0000"}});
  const std::string blocks =
      "<D:response><D:href>\n/alice/calendars/work/\n</D:href></D:response>\n"
      "<D:response><D:status>HTTP/1.1 404 Not Found</D:status></D:response>";
  std::string body = c.run(fixedHandler(207, handlerBody(blocks)));
  EXPECT_EQ(body, rewrittenBody(blocks));
  EXPECT_TRUE(c.hrefs.empty());
}

// An error in plain text is not a multistatus: status, content type and body must arrive as
// WriteError produced them, and no href may be looked up.
TEST(InjectColor, PlainErrorPassesThroughWithoutLookups) {
  ColorRun c;
  c.colors({{"/alice/calendars/work/", "#FF0000"}});
  std::string body = c.run([](http::ResponseWriter& w, http::Request&) {
    http::WriteError(w, 403, "403 Forbidden: access denied");
  });
  EXPECT_EQ(c.w.status(), 403);
  EXPECT_EQ(body, "403 Forbidden: access denied\n");
  EXPECT_EQ(c.w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(c.hrefs.empty());
}

struct StripCase {
  const char* name;
  const char* missing;  // the 404 propstat's properties as the handler wrote them
  const char* kept;     // what remains of them
};

class StripForms : public ::testing::TestWithParam<StripCase> {};

// A colour is configured for /c/, because stripping happens only together with an injection. The
// injected elements go into the 200 propstat, which leaves the 404 propstat to show exactly what
// was removed. That propstat remains even if nothing is left in its prop.
TEST_P(StripForms, RemovesWhatTheHandlerSaidAboutTheThreeProperties) {
  ColorRun c;
  c.colors({{"/c/", "#FFFFFF"}});
  std::string body = c.run(fixedHandler(
      207,
      handlerBody(calendarBlock("/c/", "<D:displayname>d</D:displayname>", GetParam().missing))));
  EXPECT_EQ(body, rewrittenBody("<D:response><D:href>/c/</D:href><D:propstat><D:prop>"
                                "<D:displayname>d</D:displayname>" +
                                props("#ffffffff") + "</D:prop>" + kOk +
                                "</D:propstat><D:propstat><D:prop>" + GetParam().kept +
                                "</D:prop>" + k404 + "</D:propstat></D:response>"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripForms,
    ::testing::Values(
        StripCase{"EmptyUnprefixedWithAttribute",
                  "<calendar-order xmlns=\"http://apple.com/ns/ical/\" />", ""},
        StripCase{"EmptyPrefixed", "<Z9:calendar-order/><D:x/>", "<D:x/>"},
        // The change tag is the handler's, derived from the stored changes.
        StripCase{"ChangeTagIsKept", "<Z9:getctag/><D:x/>", "<Z9:getctag/><D:x/>"},
        StripCase{"StartEndWithText", "<D:x/><I:calendar-color>red</I:calendar-color><D:y/>",
                  "<D:x/><D:y/>"},
        StripCase{"EmptyDoesNotReachLaterEndTag",
                  "<I:calendar-color/><D:keep>1</D:keep><I:calendar-order>2</I:calendar-order>",
                  "<D:keep>1</D:keep>"},
        StripCase{"StartTagRunsToFirstEndTagOfAnyName",
                  "<I:calendar-color><D:gone/></I:calendar-order><D:keep/>", "<D:keep/>"},
        StripCase{"LongerNameWithSamePrefixIsRemoved", "<I:calendar-colorful/>", ""},
        StripCase{"NameAsTextIsKept", "<D:x>getctag calendar-color</D:x>",
                  "<D:x>getctag calendar-color</D:x>"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace rewrite
