#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dav/xml_request.hpp"
#include "dav/xml_writer.hpp"

namespace dav {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(EscapeXml, MarkupCarriageReturnAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string text;
    std::string attr;
  };
  const Case cases[] = {
      {"Markup", "a&b<c>d\"e'", "a&amp;b&lt;c&gt;d\"e'", "a&amp;b&lt;c&gt;d&quot;e'"},
      {"LineEnds", "A\r\nB\tC", "A&#13;\nB\tC", "A&#13;\nB\tC"},
      {"Controls",
       std::string("a\x01"
                   "b\x00"
                   "c",
                   5),
       "a\uFFFDb\uFFFDc", "a\uFFFDb\uFFFDc"},
      {"Utf8Kept", "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80",
       "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80", "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"BadUtf8", "a\xC3(b\xED\xA0\x80\xC0\xAF\xFF",
       "a\uFFFD(b\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
       "a\uFFFD(b\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"Truncated", "x\xE2\x82", "x\uFFFD\uFFFD", "x\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeXml(c.in), c.text);
    EXPECT_EQ(EscapeXmlAttr(c.in), c.attr);
  }
}

// Whatever bytes a stored object holds, the written document parses again with them.
TEST(XmlWriter, OutputRoundTripsThroughTheParser) {
  std::string all, want;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
    const bool kept = i == '\t' || i == '\n' || i == '\r' || (i >= 0x20 && i < 0x80);
    want += kept ? std::string(1, static_cast<char>(i)) : std::string("\uFFFD");
  }
  XmlWriter x;
  x.declaration();
  x.open("D:a", {{"xmlns:D", "DAV:"}, {"v", "q\"<&"}});
  x.leaf("D:b", all);
  x.leaf("D:c", "");
  std::string doc = x.finish();
  auto parsed = ParseXml(doc);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->attr("v"), "q\"<&");
  ASSERT_EQ(parsed->children.size(), 2u);
  EXPECT_EQ(parsed->children[0].text, want);
  EXPECT_EQ(parsed->children[1].text, "");
}

TEST(ParseXml, ResolvesNamespacesAndCollectsText) {
  auto e = ParseXml(
      "<?xml version=\"1.0\"?><a:x xmlns:a=\"urn:a\" xmlns=\"urn:d\" k=\"v\" a:q=\"no\">"
      "one<y>two</y><![CDATA[<three>]]>&amp;</a:x>");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->is("urn:a", "x"));
  EXPECT_EQ(e->text, "one<three>&");
  EXPECT_EQ(e->attr("k"), "v");
  EXPECT_EQ(e->attr("q"), "");
  ASSERT_EQ(e->children.size(), 1u);
  EXPECT_TRUE(e->children[0].is("urn:d", "y"));
}

TEST(ParseXml, RefusesWithoutNoise) {
  struct Case {
    const char* name;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"Doctype", "<!DOCTYPE a SYSTEM \"http://example.com/a.dtd\"><a/>", "request body has a DTD"},
      {"Internal", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "request body has a DTD"},
      {"Unclosed", "<a><b></a>", "malformed XML request body: "},
      {"UndefinedEntity", "<a>&nope;</a>", "malformed XML request body: "},
      {"TrailingJunk", "<a/><b/>", "malformed XML request body: "},
      {"NotXml", "BEGIN:VCALENDAR", "malformed XML request body"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseXml(c.body);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().status(), nullptr);
    EXPECT_EQ(r.error().status()->status, 400);
    EXPECT_THAT(r.error().text(), StartsWith(c.text));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ParseXml, DeepNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  auto r = ParseXml(deep);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("malformed XML request body"));
}

TEST(ParsePropfind, Selections) {
  auto empty = ParsePropfind(" \r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, PropSelection::Kind::AllProp);

  auto prop = ParsePropfind(
      "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><prop><getetag/>"
      "<C:calendar-data><C:comp name=\"VCALENDAR\"><C:comp name=\"VEVENT\">"
      "<C:prop name=\"SUMMARY\"/></C:comp></C:comp></C:calendar-data></prop></propfind>");
  ASSERT_TRUE(prop);
  EXPECT_EQ(prop->kind, PropSelection::Kind::Prop);
  EXPECT_THAT(prop->props, ElementsAre(QName{"DAV:", "getetag"},
                                       QName{std::string(kNsCalDav), "calendar-data"}));
  EXPECT_FALSE(prop->data.allProps);
  EXPECT_THAT(prop->data.names, ElementsAre("VCALENDAR", "VEVENT", "SUMMARY"));

  auto all = ParsePropfind(
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:owner/></D:include></D:propfind>");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, PropSelection::Kind::AllProp);
  EXPECT_THAT(all->props, ElementsAre(QName{"DAV:", "owner"}));

  auto names = ParsePropfind("<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, PropSelection::Kind::PropName);

  auto wrong = ParsePropfind("<propfind xmlns=\"urn:other\"><allprop/></propfind>");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected a DAV:propfind body");
}

TEST(ParseReport, Kinds) {
  auto none = ParseReport("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "missing REPORT body");

  auto other = ParseReport("<x:sync-collection xmlns:x=\"DAV:\"/>");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, ReportRequest::Kind::Other);
  EXPECT_EQ(other->root, (QName{"DAV:", "sync-collection"}));

  auto mg = ParseReport(
      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<D:prop><D:getetag/></D:prop><D:href> /a/b/c%20d.ics\n</D:href><D:href>/a/b/e.ics</D:href>"
      "</C:calendar-multiget>");
  ASSERT_TRUE(mg);
  EXPECT_EQ(mg->kind, ReportRequest::Kind::CalendarMultiget);
  EXPECT_THAT(mg->hrefs, ElementsAre("/a/b/c%20d.ics", "/a/b/e.ics"));

  auto q = ParseReport(
      "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<D:prop><C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
      "<C:comp-filter name=\"VEVENT\"><C:time-range start=\"20240101T000000Z\"/>"
      "</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->calendarQuery.componentFilter, "VEVENT");
  EXPECT_EQ(q->calendarQuery.timeRangeStart, "20240101T000000Z");
  EXPECT_EQ(q->calendarQuery.timeRangeEnd, std::nullopt);
  EXPECT_TRUE(q->calendarQuery.data.allProps);

  auto ab = ParseReport(
      "<CR:addressbook-query xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">"
      "<D:prop><CR:address-data><CR:prop name=\"EMAIL\"/></CR:address-data></D:prop>"
      "<CR:filter><CR:prop-filter name=\"EMAIL\"/></CR:filter>"
      "<CR:limit><CR:nresults>5</CR:nresults></CR:limit></CR:addressbook-query>");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->addressBookQuery.test, "anyof");
  EXPECT_THAT(ab->addressBookQuery.propFilters, ElementsAre("EMAIL"));
  EXPECT_EQ(ab->addressBookQuery.limit, 5);
  EXPECT_THAT(ab->addressBookQuery.data.names, ElementsAre("EMAIL"));
  EXPECT_FALSE(ab->addressBookQuery.data.allProps);

  auto badTest = ParseReport(
      "<CR:addressbook-query xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">"
      "<CR:filter test=\"some\"/></CR:addressbook-query>");
  ASSERT_FALSE(badTest);
  EXPECT_EQ(badTest.error().text(), "invalid filter test");
}

TEST(ParseMkcol, ReadsNameAndDescription) {
  auto m = ParseMkcol(
      "<D:mkcol xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>"
      "<D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>"
      "<D:displayname>Friends</D:displayname><CR:addressbook-description>Mine"
      "</CR:addressbook-description></D:prop></D:set></D:mkcol>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->displayName, "Friends");
  EXPECT_EQ(m->description, "Mine");
  EXPECT_TRUE(ParseMkcol(""));
  auto wrong = ParseMkcol("<D:propfind xmlns:D=\"DAV:\"/>");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected a DAV:mkcol or CALDAV:mkcalendar body");
}

}  // namespace
}  // namespace dav
