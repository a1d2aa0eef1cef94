#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "dav/xml_request.hpp"
#include "dav/xml_writer.hpp"
#include "ical/time.hpp"

namespace dav {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(EscapeXml, MarkupCarriageReturnAndInvalidBytes) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the Controls row has a NUL inside and passes
    // its length of 5 explicitly. That literal is also split after each escape, since \x01b would
    // be read as a single hex number.
    std::string in;
    std::string text;
    // Differs from text just in the double quote, which becomes &quot; in an attribute and stays
    // as it is in element text.
    std::string attr;
  };
  // A carriage return has to be written as &#13; because an XML parser turns a literal CR LF into
  // LF. Bad UTF-8 costs one U+FFFD per byte: in BadUtf8, C3 gives one and the "(" after it
  // survives, then ED A0 80 gives three, C0 AF two and FF one, six in a row after the b.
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
    // From 0x80 up each byte is expected to be replaced, because in ascending order they never
    // form a valid sequence: 0x80 to 0xBF have no lead byte before them, and a lead such as 0xC3
    // is followed by 0xC4, which is no continuation byte. 0x7F is below the limit and is kept.
    const bool kept = i == '\t' || i == '\n' || i == '\r' || (i >= 0x20 && i < 0x80);
    want += kept ? std::string(1, static_cast<char>(i)) : std::string("\uFFFD");
  }
  XmlWriter x;
  x.declaration();
  x.open("D:a", {{"xmlns:D", "DAV:"}, {"v", "q\"<&"}});
  x.leaf("D:b", all);
  x.leaf("D:c", "");
  // D:a is still open at this point, so finish() has to supply its end tag for the document to
  // parse.
  std::string doc = x.finish();
  auto parsed = ParseXml(doc);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->attr("v"), "q\"<&");
  // The count is asserted and not merely expected, because the lines after it index into children.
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
  // Only the root's own character data is collected, in document order: "one", then the CDATA
  // content taken literally, then the resolved &amp;. The "two" belongs to the child y.
  EXPECT_EQ(e->text, "one<three>&");
  EXPECT_EQ(e->attr("k"), "v");
  // The q attribute is there only as a:q, and a lookup by plain name gives an empty string for it,
  // so a namespaced attribute is not mistaken for an unprefixed one.
  EXPECT_EQ(e->attr("q"), "");
  ASSERT_EQ(e->children.size(), 1u);
  // y has no prefix and so takes the default namespace urn:d, although its parent is in urn:a.
  EXPECT_TRUE(e->children[0].is("urn:d", "y"));
}

TEST(ParseXml, RefusesWithoutNoise) {
  struct Case {
    const char* name;
    const char* body;
    // Compared as a prefix, which leaves the detail after the colon free to vary.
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
  // The capture of stderr spans the whole loop, so a diagnostic printed for any one of the bodies
  // makes the check after the loop fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseXml(c.body);
    ASSERT_FALSE(r);
    // An error may carry no status, in which case status() is null, so this is asserted before the
    // pointer is followed.
    ASSERT_NE(r.error().status(), nullptr);
    EXPECT_EQ(r.error().status()->status, 400);
    EXPECT_THAT(r.error().text(), StartsWith(c.text));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ParseXml, DeepNestingIsRefused) {
  std::string deep;
  // The tags balance, which makes the document well formed: the 5000 levels of depth are the only
  // ground for refusing it.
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
  ASSERT_TRUE(prop->data.select);
  EXPECT_EQ(prop->data.select->name, "VCALENDAR");
  ASSERT_EQ(prop->data.select->comps.size(), 1u);
  EXPECT_EQ(prop->data.select->comps[0].props.at(0).name, "SUMMARY");

  auto all = ParsePropfind(
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:owner/></D:include></D:propfind>");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, PropSelection::Kind::AllProp);
  EXPECT_THAT(all->props, ElementsAre(QName{"DAV:", "owner"}));

  auto names = ParsePropfind("<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, PropSelection::Kind::PropName);

  // RFC 4918 14.20: one of prop, propname and allprop.
  for (const char* two : {"<D:allprop/><D:prop><D:getetag/></D:prop>", "<D:propname/><D:allprop/>",
                          "<D:prop/><D:propname/>"}) {
    auto both = ParsePropfind(std::string("<D:propfind xmlns:D=\"DAV:\">") + two + "</D:propfind>");
    ASSERT_FALSE(both) << two;
    EXPECT_EQ(core::StatusOf(both.error()), 400);
  }

  auto wrong = ParsePropfind("<propfind xmlns=\"urn:other\"><allprop/></propfind>");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected a DAV:propfind body");
}

TEST(ParseReport, Kinds) {
  auto none = ParseReport("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "missing REPORT body");

  auto other = ParseReport("<x:expand-property xmlns:x=\"DAV:\"/>");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, ReportRequest::Kind::Other);
  EXPECT_EQ(other->root, (QName{"DAV:", "expand-property"}));

  auto sync = ParseReport(
      "<x:sync-collection xmlns:x=\"DAV:\"><x:sync-token> urn:t:1 </x:sync-token>"
      "<x:limit><x:nresults>5</x:nresults></x:limit><x:prop><x:getetag/></x:prop>"
      "</x:sync-collection>");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->kind, ReportRequest::Kind::SyncCollection);
  EXPECT_EQ(sync->syncToken, "urn:t:1");
  EXPECT_EQ(sync->syncLimit, 5);
  // RFC 6578 6.4: no collection holds another, so infinite is level 1; anything else is no level.
  EXPECT_TRUE(
      ParseReport("<x:sync-collection xmlns:x=\"DAV:\"><x:sync-token/>"
                  "<x:sync-level>infinite</x:sync-level></x:sync-collection>"));
  EXPECT_EQ(ParseReport("<x:sync-collection xmlns:x=\"DAV:\"><x:sync-token/>"
                        "<x:sync-level>7</x:sync-level></x:sync-collection>")
                .error()
                .status()
                ->status,
            400);

  auto mg = ParseReport(
      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<D:prop><D:getetag/></D:prop><D:href> /a/b/c%20d.ics\n</D:href><D:href>/a/b/e.ics</D:href>"
      "</C:calendar-multiget>");
  ASSERT_TRUE(mg);
  EXPECT_EQ(mg->kind, ReportRequest::Kind::CalendarMultiget);
  EXPECT_THAT(mg->hrefs, ElementsAre("/a/b/c%20d.ics", "/a/b/e.ics"));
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
  // An empty body is accepted, as for a plain MKCOL that sets no properties.
  EXPECT_TRUE(ParseMkcol(""));
  auto wrong = ParseMkcol("<D:propfind xmlns:D=\"DAV:\"/>");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected a DAV:mkcol or CALDAV:mkcalendar body");
}

// The decoded structures as short texts, so that a table can say what each request means.
std::string Describe(const std::optional<ical::Instant>& t) {
  // An end that is not set prints as "-", so a range open at the start reads
  // "@-/20240105T000000Z".
  return t ? ical::FormatUtc(*t) : "-";
}

std::string Describe(const ical::TimeRange& r) {
  return "@" + Describe(r.start) + "/" + Describe(r.end);
}

// ~"text" with the collation, the match type and the negation where they are not the default.
std::string Describe(const ical::TextMatch& m, std::string_view defaultCollation) {
  // Indexed by the numeric value of the match type, so the entries must stay in the order of the
  // enumerators, and a new enumerator needs an entry here. "contains" only holds its place, since
  // that default is not printed.
  static const char* kTypes[] = {"equals", "contains", "starts-with", "ends-with"};
  std::string out = "~\"" + m.text + "\"";
  // The default comes from the caller because calendar filters use the ASCII casemap and card
  // filters the Unicode one. The same collation can thus be silent in one kind of row and spelled
  // out in the other.
  if (m.collation != defaultCollation) out += ";" + m.collation;
  if (m.matchType != ical::MatchType::Contains)
    out += std::string(";") + kTypes[static_cast<int>(m.matchType)];
  if (m.negate) out += ";not";
  return out;
}

// The leading ";" attaches the parameter to the property before it, and "!" marks is-not-defined:
// "ATTENDEE;PARTSTAT~\"ACCEPTED\";ROLE!" is one property with two parameter filters.
std::string Describe(const ical::ParamFilter& f, std::string_view collation) {
  std::string out = ";" + f.name;
  if (f.isNotDefined) out += "!";
  if (f.textMatch) out += Describe(*f.textMatch, collation);
  return out;
}

// The parts come out in a fixed order, whatever their order in the request.
std::string Describe(const ical::PropFilter& f) {
  std::string out = f.name;
  if (f.isNotDefined) out += "!";
  if (f.timeRange) out += Describe(*f.timeRange);
  if (f.textMatch) out += Describe(*f.textMatch, ical::kAsciiCasemap);
  for (const auto& p : f.params) out += Describe(p, ical::kAsciiCasemap);
  return out;
}

std::string Describe(const ical::CompFilter& f) {
  std::string out = f.name;
  if (f.isNotDefined) out += "!";
  if (f.timeRange) out += Describe(*f.timeRange);
  // Leaves off the braces when nothing is nested, so a bare VEVENT filter prints as "VEVENT" and
  // not as "VEVENT{}".
  if (f.props.empty() && f.comps.empty()) return out;
  out += "{";
  // std::exchange returns the old separator and stores a space, so the first item gets none and
  // each later one does. Both loops share the variable, which puts the space between the last
  // property and the first component too.
  std::string sep;
  for (const auto& p : f.props) out += std::exchange(sep, " ") + Describe(p);
  for (const auto& c : f.comps) out += std::exchange(sep, " ") + Describe(c);
  return out + "}";
}

std::string Describe(const ical::CardFilter& f) {
  // Only allof is written out. An anyof test adds nothing, which is why an address book query
  // without a filter is described by an empty string.
  const auto test = [](ical::FilterTest t) { return t == ical::FilterTest::AllOf ? "allof" : ""; };
  std::string out = test(f.test);
  for (const auto& p : f.props) {
    // The test follows the name with no separator, so EMAIL with test="allof" reads "EMAILallof".
    out += "{" + p.name + test(p.test);
    if (p.isNotDefined) out += "!";
    for (const auto& m : p.textMatches) out += Describe(m, ical::kUnicodeCasemap);
    for (const auto& param : p.params) out += Describe(param, ical::kUnicodeCasemap);
    out += "}";
  }
  return out;
}

std::string Describe(const ComponentSelection& s) {
  std::string out = s.name;
  // A missing bracket means that all properties are wanted, while "[]" would mean none of them.
  // The braces for components below work the same way, so a plain "VTIMEZONE" is the whole
  // component.
  if (!s.allProps) {
    out += "[";
    std::string sep;
    // A trailing "=" marks a property that is asked for by name without its value.
    for (const auto& p : s.props) out += std::exchange(sep, " ") + p.name + (p.noValue ? "=" : "");
    out += "]";
  }
  if (!s.allComps) {
    out += "{";
    std::string sep;
    for (const auto& c : s.comps) out += std::exchange(sep, " ") + Describe(c);
    out += "}";
  }
  return out;
}

std::string Describe(const DataRequest& d) {
  // Without a selection the text is "whole". A limit-freebusy-set has no part in this text, so a
  // valid one leaves no trace in the expected value.
  std::string out = d.select ? Describe(*d.select) : "whole";
  if (d.expand) out += " expand" + Describe(*d.expand);
  if (d.limitRecurrenceSet) out += " limit" + Describe(*d.limitRecurrenceSet);
  return out;
}

// What a report means, or how it is refused: "<status> <condition>: <text>".
std::string Describe(const core::Result<ReportRequest>& r) {
  if (!r) {
    const core::StatusError* s = r.error().status();
    // No table row starts with "plain", so an error that lost its HTTP status fails its row even
    // when the message is right.
    if (!s) return "plain: " + r.error().text();
    std::string out = std::to_string(s->status);
    if (!s->condition.name.empty()) out += " " + s->condition.name;
    // supported-collation occurs for both CalDAV and CardDAV, so the CardDAV namespace is marked
    // to tell the two apart.
    if (!s->condition.name.empty() && s->condition.ns == kNsCardDav) out += "(card)";
    return out + ": " + s->message;
  }
  switch (r->kind) {
    case ReportRequest::Kind::CalendarQuery: {
      std::string out = Describe(r->calendarQuery.filter);
      if (!r->calendarQuery.timeZone.empty()) out += " in " + r->calendarQuery.timeZone;
      // The zone is held twice, once for the filter and once for the data to be returned. The
      // suffix appears when the two differ, and as no row expects it, each calendar-query row also
      // checks that they agree.
      if (r->props.data.timeZone != r->calendarQuery.timeZone) out += " (expanded elsewhere)";
      return out;
    }
    case ReportRequest::Kind::FreeBusyQuery:
      return "free-busy" + Describe(r->freeBusyRange);
    case ReportRequest::Kind::AddressBookQuery: {
      std::string out = Describe(r->addressBookQuery.filter);
      if (r->addressBookQuery.limit) out += " limit " + std::to_string(*r->addressBookQuery.limit);
      return out;
    }
    // Multiget and sync reports end here, since their fields are checked elsewhere in the tests.
    default:
      return "other";
  }
}

// Shared by both parameterized suites. What want means depends on the suite: the whole report in
// one, only its data request in the other.
struct ReportCase {
  const char* name;
  std::string body;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup and prints the short name of the row instead
// of a dump of the struct.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// The argument goes in after D:prop and may be any child of the query, such as a C:timezone-id,
// and not just a filter. It has to use the prefixes declared here.
std::string CalQuery(const std::string& filter) {
  return "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
         "<D:prop><D:getetag/></D:prop>" +
         filter + "</C:calendar-query>";
}

// A calendar-query whose filter is VCALENDAR holding `inner`.
std::string InCalendar(const std::string& inner) {
  return CalQuery("<C:filter><C:comp-filter name=\"VCALENDAR\">" + inner +
                  "</C:comp-filter></C:filter>");
}

// CardDAV is bound to R here, so fragments for this builder need R: where those for the calendar
// builders need C:.
std::string BookQuery(const std::string& inner) {
  return "<R:addressbook-query xmlns:D=\"DAV:\" xmlns:R=\"urn:ietf:params:xml:ns:carddav\">"
         "<D:prop><D:getetag/></D:prop>" +
         inner + "</R:addressbook-query>";
}

std::string FreeBusy(const std::string& inner) {
  return "<C:free-busy-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" + inner +
         "</C:free-busy-query>";
}

class ParseQueryTest : public ::testing::TestWithParam<ReportCase> {};

// RFC 4791 9.7 and 7.10, RFC 6352 10.5: the whole filter is decoded, anything malformed refused.
TEST_P(ParseQueryTest, DecodesOrRefuses) {
  // Meanings and refusals go through the same comparison, so a row that expects a refusal fails
  // when its body is accepted, and the reverse.
  EXPECT_EQ(Describe(ParseReport(GetParam().body)), GetParam().want) << GetParam().body;
}

// Has to stay above kQueryCases: both are initialized at run time in the order of their
// definitions, and the WithZone rows copy this string while that table is being built.
const std::string kTimeZone =
    "<C:timezone>BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VTIMEZONE\r\nTZID:%s\r\n"
    "END:VTIMEZONE\r\nEND:VCALENDAR\r\n</C:timezone>";

// The two ways to name a zone differ for an unknown one. A timezone-id that is not known is
// refused with 403, while a C:timezone element with an unknown TZID, such as "W. Europe Standard
// Time", is accepted and leaves the query's zone empty.
std::string WithZone(const char* tzid) {
  // Works on a copy, so the template keeps its %s for the next row. The id is inserted without
  // escaping and must hold no markup.
  std::string element = kTimeZone;
  return CalQuery(element.replace(element.find("%s"), 2, tzid));
}

const ReportCase kQueryCases[] = {
    {"NoFilterMatchesEverything", CalQuery(""), "VCALENDAR"},
    // RFC 4791 9.8 and RFC 7809 5.2: the zone that floating times are read in.
    {"TimeZoneId", CalQuery("<C:timezone-id>America/New_York</C:timezone-id>"),
     "VCALENDAR in America/New_York"},
    {"UnknownTimeZoneId", CalQuery("<C:timezone-id>Mars/Base</C:timezone-id>"),
     "403 valid-timezone: unknown time zone: Mars/Base"},
    {"TimeZoneOfTheDatabase", WithZone("Europe/Berlin"), "VCALENDAR in Europe/Berlin"},
    {"TimeZoneOfItsOwn", WithZone("W. Europe Standard Time"), "VCALENDAR"},
    {"TimeZoneThatIsNoCalendar", CalQuery("<C:timezone>nonsense</C:timezone>"),
     "400 valid-calendar-data: CALDAV:timezone holds no iCalendar object"},
    {"EmptyFilter", CalQuery("<C:filter/>"), "VCALENDAR"},
    {"NestedWithTimeRanges",
     InCalendar("<C:comp-filter name=\"VEVENT\"><C:time-range start=\"20240101T000000Z\" "
                "end=\"20240201T120000Z\"/><C:comp-filter name=\"VALARM\"><C:time-range "
                "end=\"20240105T000000Z\"/></C:comp-filter></C:comp-filter>"),
     "VCALENDAR{VEVENT@20240101T000000Z/20240201T120000Z{VALARM@-/20240105T000000Z}}"},
    {"PropAndParamFilters",
     InCalendar(
         "<C:comp-filter name=\"VTODO\"><C:prop-filter name=\"SUMMARY\"><C:text-match "
         "collation=\"i;octet\" negate-condition=\"yes\">Tea &amp; cake</C:text-match>"
         "</C:prop-filter><C:prop-filter name=\"ATTENDEE\"><C:param-filter name=\"PARTSTAT\">"
         "<C:text-match>ACCEPTED</C:text-match></C:param-filter><C:param-filter "
         "name=\"ROLE\"><C:is-not-defined/></C:param-filter></C:prop-filter>"
         "<C:prop-filter name=\"DUE\"><C:time-range start=\"20240101T000000Z\"/>"
         "</C:prop-filter><C:prop-filter name=\"COMPLETED\"><C:is-not-defined/>"
         "</C:prop-filter></C:comp-filter>"),
     "VCALENDAR{VTODO{SUMMARY~\"Tea & cake\";i;octet;not ATTENDEE;PARTSTAT~\"ACCEPTED\";ROLE! "
     "DUE@20240101T000000Z/- COMPLETED!}}"},
    // As python caldav writes it: the time-range after the prop-filters.
    {"TimeRangeLast",
     InCalendar("<C:comp-filter name=\"VTODO\"><C:prop-filter name=\"STATUS\"><C:text-match "
                "negate-condition=\"yes\">COMPLETED</C:text-match></C:prop-filter><C:time-range "
                "start=\"20240101T000000Z\"/></C:comp-filter>"),
     "VCALENDAR{VTODO@20240101T000000Z/-{STATUS~\"COMPLETED\";not}}"},
    {"TwoTimeRanges",
     InCalendar("<C:comp-filter name=\"VTODO\"><C:time-range start=\"20240101T000000Z\"/>"
                "<C:time-range end=\"20240101T000000Z\"/></C:comp-filter>"),
     "403 valid-filter: time-range is not allowed in comp-filter"},
    {"IsNotDefinedComponent",
     InCalendar("<C:comp-filter name=\"VTODO\"><C:is-not-defined/>"
                "</C:comp-filter>"),
     "VCALENDAR{VTODO!}"},
    {"ForeignElementsIgnored",
     InCalendar("<x:hint xmlns:x=\"urn:x\"/><C:comp-filter name=\"VEVENT\"/>"),
     "VCALENDAR{VEVENT}"},
    {"UnicodeCollationKnown",
     InCalendar("<C:prop-filter name=\"X\"><C:text-match collation=\"i;unicode-casemap\">ä"
                "</C:text-match></C:prop-filter>"),
     "VCALENDAR{X~\"ä\";i;unicode-casemap}"},
    {"UnknownCollation",
     InCalendar("<C:comp-filter name=\"VEVENT\"><C:prop-filter name=\"SUMMARY\"><C:text-match "
                "collation=\"i;klingon\">x</C:text-match></C:prop-filter></C:comp-filter>"),
     "403 supported-collation: unsupported collation: i;klingon"},
    {"LocalTimeRange",
     InCalendar("<C:comp-filter name=\"VEVENT\"><C:time-range start=\"20240101T000000\"/>"
                "</C:comp-filter>"),
     "403 valid-filter: time-range start is not a UTC date-time (yyyymmddThhmmssZ)"},
    {"DateTimeRange",
     InCalendar("<C:comp-filter name=\"VEVENT\"><C:time-range end=\"20240101\"/></C:comp-filter>"),
     "403 valid-filter: time-range end is not a UTC date-time (yyyymmddThhmmssZ)"},
    {"ImpossibleDate",
     InCalendar("<C:comp-filter name=\"VEVENT\"><C:time-range start=\"20240231T000000Z\"/>"
                "</C:comp-filter>"),
     "403 valid-filter: time-range start is not a UTC date-time (yyyymmddThhmmssZ)"},
    {"OpenRange", InCalendar("<C:comp-filter name=\"VEVENT\"><C:time-range/></C:comp-filter>"),
     "403 valid-filter: time-range needs a start or an end"},
    {"BackwardsRange",
     InCalendar("<C:comp-filter name=\"VEVENT\"><C:time-range start=\"20240102T000000Z\" "
                "end=\"20240101T000000Z\"/></C:comp-filter>"),
     "403 valid-filter: time-range start is not before its end"},
    // Some clients send a plain search so: any component in the range.
    {"TimeRangeOnCalendar", InCalendar("<C:time-range start=\"20240101T000000Z\"/>"),
     "VCALENDAR@20240101T000000Z/-"},
    // RFC 4791 7.8 valid-filter: components nest as RFC 5545 nests them.
    {"EventInEvent",
     InCalendar("<C:comp-filter name=\"VEVENT\"><C:comp-filter name=\"VEVENT\"/>"
                "</C:comp-filter>"),
     "403 valid-filter: VEVENT is no component of VEVENT"},
    {"UnknownComponent", InCalendar("<C:comp-filter name=\"VBOGUS\"/>"),
     "403 valid-filter: VBOGUS is no component of VCALENDAR"},
    {"AlarmAtTheTop", InCalendar("<C:comp-filter name=\"VALARM\"/>"),
     "403 valid-filter: VALARM is no component of VCALENDAR"},
    {"ExtensionComponent", InCalendar("<C:comp-filter name=\"X-THING\"/>"), "VCALENDAR{X-THING}"},
    {"ZonePart",
     InCalendar("<C:comp-filter name=\"vtimezone\"><C:comp-filter name=\"STANDARD\"/>"
                "</C:comp-filter>"),
     "VCALENDAR{VTIMEZONE{STANDARD}}"},
    {"TopIsNotCalendar", CalQuery("<C:filter><C:comp-filter name=\"VEVENT\"/></C:filter>"),
     "403 valid-filter: the filter's comp-filter must name VCALENDAR, not VEVENT"},
    {"TwoTops",
     CalQuery("<C:filter><C:comp-filter name=\"VCALENDAR\"/><C:comp-filter "
              "name=\"VCALENDAR\"/></C:filter>"),
     "403 valid-filter: comp-filter is not allowed in filter"},
    {"NamelessPropFilter", InCalendar("<C:prop-filter/>"),
     "403 valid-filter: prop-filter needs a name"},
    {"IsNotDefinedWithTest",
     InCalendar("<C:prop-filter name=\"X\"><C:is-not-defined/><C:text-match>a</C:text-match>"
                "</C:prop-filter>"),
     "403 valid-filter: text-match is not allowed in prop-filter"},
    {"TwoTextMatches",
     InCalendar("<C:prop-filter name=\"X\"><C:text-match>a</C:text-match><C:text-match>b"
                "</C:text-match></C:prop-filter>"),
     "403 valid-filter: text-match is not allowed in prop-filter"},
    {"BadNegate",
     InCalendar("<C:prop-filter name=\"X\"><C:text-match negate-condition=\"maybe\">a"
                "</C:text-match></C:prop-filter>"),
     "403 valid-filter: negate-condition must be yes or no"},

    {"FreeBusy", FreeBusy("<C:time-range start=\"20240101T000000Z\" end=\"20240108T000000Z\"/>"),
     "free-busy@20240101T000000Z/20240108T000000Z"},
    {"FreeBusyWithoutRange", FreeBusy(""), "400: free-busy-query needs a CALDAV:time-range"},
    {"FreeBusyLocalTime", FreeBusy("<C:time-range start=\"20240101T000000\"/>"),
     "400: time-range start is not a UTC date-time (yyyymmddThhmmssZ)"},

    {"CardNoFilter", BookQuery(""), ""},
    {"CardFilter",
     BookQuery("<R:filter test=\"allof\"><R:prop-filter name=\"EMAIL\" test=\"allof\">"
               "<R:text-match match-type=\"ends-with\">@example.org</R:text-match>"
               "<R:text-match collation=\"i;ascii-casemap\" negate-condition=\"yes\">bob"
               "</R:text-match><R:param-filter name=\"TYPE\"><R:text-match "
               "match-type=\"equals\">work</R:text-match></R:param-filter></R:prop-filter>"
               "<R:prop-filter name=\"NICKNAME\"><R:is-not-defined/></R:prop-filter>"
               "<R:prop-filter name=\"FN\"/></R:filter>"
               "<R:limit><R:nresults>5</R:nresults></R:limit>"),
     "allof{EMAILallof~\"@example.org\";ends-with~\"bob\";i;ascii-casemap;not;TYPE~\"work\";"
     "equals}{NICKNAME!}{FN} limit 5"},
    {"CardUnknownCollation",
     BookQuery("<R:filter><R:prop-filter name=\"FN\"><R:text-match collation=\"x\">a"
               "</R:text-match></R:prop-filter></R:filter>"),
     "403 supported-collation(card): unsupported collation: x"},
    {"CardBadMatchType",
     BookQuery("<R:filter><R:prop-filter name=\"FN\"><R:text-match match-type=\"like\">a"
               "</R:text-match></R:prop-filter></R:filter>"),
     "403 valid-filter(card): invalid match-type: like"},
    {"CardBadTest", BookQuery("<R:filter test=\"some\"/>"),
     "403 valid-filter(card): invalid filter test: some"},
    {"CardBadPropTest",
     BookQuery("<R:filter><R:prop-filter name=\"FN\" test=\"none\"/></R:filter>"),
     "403 valid-filter(card): invalid filter test: none"},
    {"CardIsNotDefinedWithTest",
     BookQuery("<R:filter><R:prop-filter name=\"FN\"><R:text-match>a</R:text-match>"
               "<R:is-not-defined/></R:prop-filter></R:filter>"),
     "403 valid-filter(card): is-not-defined is not allowed in prop-filter"},
    {"CardBadLimit", BookQuery("<R:limit><R:nresults>x</R:nresults></R:limit>"),
     "400: invalid nresults"},
};

// The row's name becomes part of the test name, so it must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseQueryTest, ::testing::ValuesIn(kQueryCases),
                         [](const auto& c) { return std::string(c.param.name); });

// What a calendar-data or address-data element asks for, or how it is refused.
std::string DescribeData(const std::string& body) {
  auto r = ParseReport(body);
  // Gives just the status and the message. The condition is left out, unlike in Describe for a
  // whole report, so these rows do not check it.
  if (!r) return std::to_string(core::StatusOf(r.error())) + ": " + r.error().text();
  return Describe(r->props.data);
}

// The multiget around the fragment is complete, with an href of its own, so a refusal comes from
// what is inside calendar-data.
std::string CalendarData(const std::string& inner) {
  return "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
         "<D:prop><D:getetag/><C:calendar-data>" +
         inner + "</C:calendar-data></D:prop><D:href>/a/b/c.ics</D:href></C:calendar-multiget>";
}

std::string AddressData(const std::string& inner) {
  return "<R:addressbook-multiget xmlns:D=\"DAV:\" xmlns:R=\"urn:ietf:params:xml:ns:carddav\">"
         "<D:prop><R:address-data>" +
         inner + "</R:address-data></D:prop><D:href>/a/b/c.vcf</D:href></R:addressbook-multiget>";
}

class ParseDataTest : public ::testing::TestWithParam<ReportCase> {};

// RFC 4791 9.6, RFC 6352 10.4.
TEST_P(ParseDataTest, DecodesOrRefuses) {
  EXPECT_EQ(DescribeData(GetParam().body), GetParam().want) << GetParam().body;
}

std::string TypedData(const char* element, const char* ns, const char* type, const char* version) {
  const std::string root =
      std::string_view(element) == "calendar-data" ? "calendar-multiget" : "addressbook-multiget";
  return "<R:" + root + " xmlns:D=\"DAV:\" xmlns:R=\"" + ns + "\"><D:prop><R:" + element +
         " content-type=\"" + type + "\" version=\"" + version + "\"/></D:prop></R:" + root + ">";
}

const ReportCase kDataCases[] = {
    {"Whole", CalendarData(""), "whole"},
    // RFC 4791 9.6, RFC 6352 10.4: only what the server writes.
    {"CalendarType",
     TypedData("calendar-data", "urn:ietf:params:xml:ns:caldav", "TEXT/CALENDAR", "2.0"), "whole"},
    {"CalendarJson",
     TypedData("calendar-data", "urn:ietf:params:xml:ns:caldav", "application/calendar+json",
               "2.0"),
     "403: cannot produce application/calendar+json version 2.0"},
    {"CalendarVersion1",
     TypedData("calendar-data", "urn:ietf:params:xml:ns:caldav", "text/calendar", "1.0"),
     "403: cannot produce text/calendar version 1.0"},
    {"CardVersion4",
     TypedData("address-data", "urn:ietf:params:xml:ns:carddav", "text/vcard", "4.0"), "VCARD"},
    {"CardVersion21",
     TypedData("address-data", "urn:ietf:params:xml:ns:carddav", "text/vcard", "2.1"),
     "403: cannot produce text/vcard version 2.1"},
    {"Selection",
     CalendarData("<C:comp name=\"VCALENDAR\"><C:prop name=\"VERSION\"/><C:comp name=\"vevent\">"
                  "<C:prop name=\"summary\"/><C:prop name=\"DESCRIPTION\" novalue=\"yes\"/>"
                  "<C:allcomp/></C:comp><C:comp name=\"VTIMEZONE\"/></C:comp>"),
     "VCALENDAR[VERSION]{VEVENT[SUMMARY DESCRIPTION=] VTIMEZONE}"},
    {"AllpropAllcomp", CalendarData("<C:comp name=\"VCALENDAR\"><C:allprop/><C:allcomp/></C:comp>"),
     "VCALENDAR"},
    {"Expand", CalendarData("<C:expand start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>"),
     "whole expand@20240101T000000Z/20240201T000000Z"},
    {"LimitRecurrenceSetAndFreeBusySet",
     CalendarData("<C:limit-recurrence-set start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>"
                  "<C:limit-freebusy-set start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>"),
     "whole limit@20240101T000000Z/20240201T000000Z"},
    {"ExpandNeedsBothEnds", CalendarData("<C:expand start=\"20240101T000000Z\"/>"),
     "400: expand needs a start and an end"},
    {"ExpandAndLimit",
     CalendarData("<C:expand start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>"
                  "<C:limit-recurrence-set start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>"),
     "400: limit-recurrence-set is not allowed in calendar-data"},
    {"BadFreeBusySet", CalendarData("<C:limit-freebusy-set start=\"x\" end=\"20240201T000000Z\"/>"),
     "400: limit-freebusy-set start is not a UTC date-time (yyyymmddThhmmssZ)"},
    {"TopIsNotCalendar", CalendarData("<C:comp name=\"VEVENT\"/>"),
     "400: the comp of calendar-data must name VCALENDAR, not VEVENT"},
    {"PropAndAllprop",
     CalendarData("<C:comp name=\"VCALENDAR\"><C:allprop/><C:prop name=\"VERSION\"/></C:comp>"),
     "400: comp holds allprop or prop, not both"},
    {"NamelessComp", CalendarData("<C:comp name=\"VCALENDAR\"><C:comp/></C:comp>"),
     "400: comp needs a name"},
    {"BadNovalue",
     CalendarData("<C:comp name=\"VCALENDAR\"><C:prop name=\"X\" novalue=\"1\"/></C:comp>"),
     "400: novalue must be yes or no"},
    {"CardWhole", AddressData(""), "VCARD"},
    {"CardProps", AddressData("<R:prop name=\"email\"/><R:prop name=\"PHOTO\" novalue=\"yes\"/>"),
     "VCARD[EMAIL PHOTO=]"},
    {"CardAllprop", AddressData("<R:allprop/>"), "VCARD"},
    {"CardNamelessProp", AddressData("<R:prop/>"), "400: prop needs a name"},
};

// The prefix "Cases" can be used again because the fixture name is also part of the full test
// name.
INSTANTIATE_TEST_SUITE_P(Cases, ParseDataTest, ::testing::ValuesIn(kDataCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace dav
