// What one request or one stored object may cost: the markup and property caps of request
// bodies, and the object limits and max-resource-size of PUT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dav/caldav.hpp"
#include "dav/carddav.hpp"
#include "dav/xml_request.hpp"
#include "unit/dav/dav_test_util.hpp"
#include "unit/dav/fake_backend.hpp"

namespace dav::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `n` attributes a0="" a1="" ... on one element.
std::string attributes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"\"";
  return out;
}

// `n` distinct unknown properties in the namespace urn:x.
std::string unknownProps(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "<X:p" + std::to_string(i) + " xmlns:X=\"urn:x\"/>";
  return out;
}

// The markup is counted before libxml2 reads it: 100,000 attributes on one element once took
// libxml2 minutes, and no body, well-formed or not, gets past the counts.
TEST(RequestCaps, MarkupIsCountedBeforeTheParser) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // "" when it parses
  };
  const std::string perElement = "an element of the request body has more than 1000 attributes";
  const Case cases[] = {
      {"AtTheElementLimit", "<a" + attributes(1000) + "/>", ""},
      {"PastTheElementLimit", "<a" + attributes(1001) + "/>", perElement.c_str()},
      {"HugeElement", "<a" + attributes(100000) + "/>", perElement.c_str()},
      // libxml2 gives up on the broken processing instruction and reads on at the "<".
      {"BehindABrokenInstruction", "<a><? <b" + attributes(1001) + "/> ?></a>", perElement.c_str()},
      {"ValueHoldsAStartTag", "<a x=\"<b" + attributes(1001) + "/>\"/>", perElement.c_str()},
      {"Document", "<a>" + repeat("<b" + attributes(500) + "/>", 21) + "</a>",
       "request body has more than 10000 attributes"},
      {"Elements", "<a>" + repeat("<b/>", 100000) + "</a>",
       "request body has more than 100000 elements"},
      // Text with "=" is no attribute: a time zone's rules are read as they are.
      {"EqualsInText", "<a>" + repeat("RRULE:FREQ=YEARLY;BYMONTH=10\n", 3000) + "</a>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseXml(c.body);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(core::StatusOf(r.error()), 400);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// What was counted is what libxml2 reads: a declared encoding does not change the bytes.
TEST(RequestCaps, TheBodyIsReadAsUtf8WhateverItDeclares) {
  auto r = ParseXml("<?xml version=\"1.0\" encoding=\"UTF-7\"?><a>+ADw-b/+AD4-</a>");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->children.empty());
  EXPECT_EQ(r->text, "+ADw-b/+AD4-");
}

TEST(RequestCaps, PropertiesPerRequest) {
  const auto propfind = [](const std::string& props) {
    return "<D:propfind xmlns:D=\"DAV:\"><D:prop>" + props + "</D:prop></D:propfind>";
  };
  const auto proppatch = [](const std::string& set, const std::string& remove) {
    return "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" + set +
           "</D:prop></D:set><D:remove><D:prop>" + remove +
           "</D:prop></D:remove>"
           "</D:propertyupdate>";
  };
  const auto calendarData = [](std::size_t n) {
    return "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
           "<C:calendar-data><C:comp name=\"VCALENDAR\"><C:comp name=\"VEVENT\">" +
           repeat("<C:prop name=\"X\"/>", n) +
           "</C:comp></C:comp></C:calendar-data>"
           "</D:prop></D:propfind>";
  };

  auto atLimit = ParsePropfind(propfind(unknownProps(999) + "<X:p0 xmlns:X=\"urn:x\"/>"));
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(atLimit->props.size(), 999u);  // each name once, in order
  EXPECT_EQ(atLimit->props.front(), (QName{"urn:x", "p0"}));
  EXPECT_EQ(atLimit->props.back(), (QName{"urn:x", "p998"}));
  auto patched = ParseProppatch(proppatch(unknownProps(600), unknownProps(400)));
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ(patched->size(), 600u);
  EXPECT_TRUE(ParsePropfind(calendarData(1000)));

  struct Case {
    const char* name;
    core::Result<bool> parsed;
    const char* error;
  };
  const auto failed = [](auto r) -> core::Result<bool> {
    if (!r) return core::fail(std::move(r).error());
    return true;
  };
  const Case cases[] = {
      {"Prop", failed(ParsePropfind(propfind(unknownProps(1001)))),
       "more than 1000 properties in DAV:prop"},
      {"Include",
       failed(ParsePropfind("<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include>" +
                            unknownProps(1001) + "</D:include></D:propfind>")),
       "more than 1000 properties in DAV:include"},
      {"PropertyUpdate", failed(ParseProppatch(proppatch(unknownProps(600), unknownProps(401)))),
       "more than 1000 properties in DAV:propertyupdate"},
      {"CalendarData", failed(ParsePropfind(calendarData(1001))),
       "more than 1000 properties in calendar-data"},
      {"Report",
       failed(ParseReport("<C:calendar-query xmlns:D=\"DAV:\" "
                          "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>" +
                          unknownProps(1001) + "</D:prop></C:calendar-query>")),
       "more than 1000 properties in DAV:prop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.parsed);
    EXPECT_EQ(core::StatusOf(c.parsed.error()), 400);
    EXPECT_EQ(c.parsed.error().text(), c.error);
  }
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = be.addCalendar("alice", "work", "Work");
    book = be.addBook("alice", "main", "Main");
    for (int i = 0; i < 8; ++i) be.addEvent(work, std::to_string(i) + ".ics", "\"5\"");
  }

  FakeBackend be;
  CalDAVHandler caldav{be, "", nullptr, ObjectLimits{8, 3}};
  CardDAVHandler carddav{be, "", ObjectLimits{8, 3}};
  std::string work, book;
};

// 999 unknown names in the 404 propstat of each of 9 responses, in request order; 10,000
// names are refused before any backend work (they once kept the multistatus writer busy for
// minutes).
TEST_F(LimitsTest, ManyUnknownPropertiesAnswerAtOnce) {
  const std::string props = unknownProps(999);
  auto a = Serve(caldav, {"PROPFIND", work, Propfind("<D:getetag/>" + props), {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207) << a.body.substr(0, 300);
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 9u);
  for (const auto& r : rs) {
    ASSERT_FALSE(r.propstats.empty()) << r.href;
    const auto& [status, missing] = r.propstats.back();
    EXPECT_EQ(status, "HTTP/1.1 404 Not Found");
    // The collection has no entity tag.
    ASSERT_EQ(missing.size(), r.href == work ? 1000u : 999u) << r.href;
    EXPECT_TRUE(missing.back().is("urn:x", "p998"));
  }
  EXPECT_EQ(rs[1].prop(kNsDav, "getetag")->text, "\"5\"");

  // One namespace declaration for all of them, so that no markup cap comes first.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "<A:p" + std::to_string(i) + "/>";
  be.calls.clear();
  for (const char* method : {"PROPFIND", "REPORT"}) {
    SCOPED_TRACE(method);
    const std::string body =
        std::string(method) == "PROPFIND"
            ? Propfind(many)
            : "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
              "xmlns:A=\"http://apple.com/ns/ical/\"><D:prop>" +
                  many + "</D:prop><D:href>" + work + "1.ics</D:href></C:calendar-multiget>";
    auto refused = Serve(caldav, {method, work, body, {{"Depth", "1"}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "400 Bad Request: more than 1000 properties in DAV:prop\n");
  }
  EXPECT_FALSE(be.called("ListCalendarObjects"));
  EXPECT_FALSE(be.called("GetCalendarObjects"));
}

constexpr char kCalendarHead[] = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n";

std::string event(const std::string& extra) {
  return std::string(kCalendarHead) +
         "BEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20240101T000000Z\r\n"
         "DTSTART:20240102T100000Z\r\n" +
         extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string contact(const std::string& extra) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:Ada\r\n" + extra + "END:VCARD\r\n";
}

// A PUT names the condition that failed in a DAV:error body and never reaches the store; the
// object limits stop the reader at the line past them.
TEST_F(LimitsTest, PutBeyondTheObjectLimitsOrTheResourceSize) {
  be.calendars[work].MaxResourceSize = 400;
  struct Case {
    const char* name;
    bool card;
    std::string body;
    const char* condition;  // "" when the store takes it
    const char* text;
  };
  const Case cases[] = {
      // VERSION PRODID UID DTSTAMP DTSTART + 3: at the property limit.
      {"EventAtTheLimits", false, event("SUMMARY:a\r\nX-A:1\r\nX-B:2\r\n"), "", ""},
      {"EventProperties", false, event("SUMMARY:a\r\nX-A:1\r\nX-B:2\r\nX-C:3\r\n"),
       "<cal:valid-calendar-object-resource/>",
       "object too large: ical: line 11: more than 8 properties"},
      {"EventComponents", false,
       event("BEGIN:VALARM\r\nEND:VALARM\r\nBEGIN:VALARM\r\nEND:VALARM\r\n"),
       "<cal:valid-calendar-object-resource/>",
       "object too large: ical: line 10: more than 3 components"},
      {"EventBytes", false, event("SUMMARY:" + std::string(300, 'x') + "\r\n"),
       "<cal:max-resource-size/>", "the object is larger than the 400 bytes its collection allows"},
      {"CardAtTheLimits", true, contact("N:A;;;;\r\nEMAIL:a@b\r\nTEL:1\r\nNOTE:n\r\n"), "", ""},
      {"CardProperties", true,
       contact("N:A;;;;\r\nEMAIL:a@b\r\nTEL:1\r\nNOTE:n\r\nORG:o\r\nX-A:1\r\n"),
       "<crd:valid-address-data/>", "object too large: vcard: line 10: more than 8 properties"},
      {"CardBytes", true, contact("NOTE:" + std::string(1000000, 'x') + "\r\n"),
       "<crd:max-resource-size/>",
       "the object is larger than the 1000000 bytes its collection allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    be.calls.clear();
    const std::string path = c.card ? book + "new.vcf" : work + "new.ics";
    const Call call{
        "PUT", path, c.body, {{"Content-Type", c.card ? "text/vcard" : "text/calendar"}}};
    auto a = c.card ? Serve(carddav, call) : Serve(caldav, call);
    if (*c.condition == '\0') {
      EXPECT_EQ(a.status, 201) << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_THAT(a.body, HasSubstr(std::string(c.condition) + "<D:responsedescription>" + c.text +
                                  "</D:responsedescription>"));
    EXPECT_FALSE(be.called(c.card ? "PutAddressObject" : "PutCalendarObject"));
  }
}

}  // namespace
}  // namespace dav::testing
