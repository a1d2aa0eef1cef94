/*
 * Drives the CalDAV handler with requests built in memory and checks the answers, with a fake
 * backend in place of the store. A test prepares calendars, events or failures in the fake, sends
 * a call through the handler, then parses the multistatus or compares headers and body. The fake
 * also records the calls, preconditions and objects it was given, which lets the tests prove that
 * a bad request was refused before the store was asked. Those records grow over a test, so checks
 * for a missing call depend on their place or on clearing the list first. Parameterised fixtures
 * cover Depth, Allow, PUT bodies and base paths.
 */
#include "dav/caldav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "unit/dav/dav_test_util.hpp"
#include "unit/dav/fake_backend.hpp"

namespace dav::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Full status lines, as they stand in a propstat or directly in a response. Passing k404 to prop()
// looks among the properties reported as missing, so a non-null result there means "named, but not
// found".
constexpr char k200[] = "HTTP/1.1 200 OK";
constexpr char k404[] = "HTTP/1.1 404 Not Found";

// GoogleTest builds a new fixture for each test, so changes to the fake do not carry over. The
// handler works on the fake given to it, and members are built in the order they are declared, so
// be has to stay above handler.
class CalDavTest : public ::testing::Test {
 protected:
  // The returned strings are the paths of what was added: work is /alice/calendars/work/ and event
  // is a.ics below it. Tests use them both as request paths and as keys into the fake's maps. The
  // entity tag is given with its quotes, which belong to the value.
  void SetUp() override {
    work = be.addCalendar("alice", "work", "Work");
    home = be.addCalendar("alice", "home", "Home & Garden");
    event = be.addEvent(work, "a.ics", "\"5\"");
  }

  // Sends a call through the fixture's own handler. Tests that need a handler built differently,
  // with address books or a base path, call Serve directly.
  Answer serve(Call c) { return Serve(handler, c); }

  FakeBackend be;
  CalDAVHandler handler{be, ""};
  std::string work, home, event;
};

// RFC 6764 6: root -> current-user-principal -> calendar-home-set -> collections -> objects.
TEST_F(CalDavTest, DiscoveryChainReachesTheObjects) {
  // Each request goes to a path taken from the answer before it, as a client with nothing but the
  // server's address would do. The assertions on those paths are fatal because the later steps
  // make no sense without them.
  auto root = serve({"PROPFIND", "/", Propfind("<D:current-user-principal/>"), {{"Depth", "0"}}});
  ASSERT_EQ(root.status, 207) << root.body;
  EXPECT_EQ(root.headers.get("Content-Type"), "application/xml; charset=utf-8");
  auto rs = Responses(root.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].href, "/");
  const std::string principal = HrefOf(rs[0].prop(kNsDav, "current-user-principal"));
  ASSERT_EQ(principal, "/alice/");

  auto pr = serve({"PROPFIND",
                   principal,
                   Propfind("<C:calendar-home-set/><CR:addressbook-home-set/><D:principal-URL/>"),
                   {{"Depth", "0"}}});
  ASSERT_EQ(pr.status, 207) << pr.body;
  rs = Responses(pr.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].href, "/alice/");
  EXPECT_EQ(HrefOf(rs[0].prop(kNsDav, "principal-URL")), "/alice/");
  const std::string homeSet = HrefOf(rs[0].prop(kNsCalDav, "calendar-home-set"));
  ASSERT_EQ(homeSet, "/alice/calendars/");
  // Left for the discovery rewriting to fill in.
  EXPECT_NE(rs[0].prop(kNsCardDav, "addressbook-home-set", k404), nullptr);

  auto hs =
      serve({"PROPFIND", homeSet, Propfind("<D:resourcetype/><D:displayname/>"), {{"Depth", "1"}}});
  ASSERT_EQ(hs.status, 207) << hs.body;
  rs = Responses(hs.body);
  // The home set itself comes first, then its calendars, with home before work although the
  // fixture adds work first. The indexes used below rely on that order: rs[1] is home and rs[2] is
  // work.
  EXPECT_THAT(Hrefs(rs), ElementsAre("/alice/calendars/", home, work));
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_NE(rs[2].prop(kNsDav, "resourcetype")->child(kNsCalDav, "calendar"), nullptr);
  EXPECT_EQ(rs[1].prop(kNsDav, "displayname")->text, "Home & Garden");
  EXPECT_EQ(rs[2].prop(kNsDav, "displayname")->text, "Work");
  EXPECT_EQ(rs[0].prop(kNsDav, "resourcetype")->child(kNsCalDav, "calendar"), nullptr);

  // The listing of a calendar starts with the calendar itself, so the first object is rs[1]. Its
  // href goes unchanged into the multiget below, which proves that what a listing hands out is
  // accepted back.
  auto col = serve({"PROPFIND", work, Propfind("<D:getetag/><D:resourcetype/>"), {{"Depth", "1"}}});
  ASSERT_EQ(col.status, 207) << col.body;
  rs = Responses(col.body);
  EXPECT_THAT(Hrefs(rs), ElementsAre(work, event));

  auto mg =
      serve({"REPORT",
             work,
             "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
             "<D:prop><D:getetag/><C:calendar-data/></D:prop><D:href>" +
                 rs[1].href + "</D:href></C:calendar-multiget>",
             {{"Depth", "1"}}});
  ASSERT_EQ(mg.status, 207) << mg.body;
  rs = Responses(mg.body);
  ASSERT_EQ(rs.size(), 1u);
  const XmlElement* data = rs[0].prop(kNsCalDav, "calendar-data");
  ASSERT_NE(data, nullptr);
  EXPECT_THAT(data->text, HasSubstr("SUMMARY:Tea & <cake>\r\n"));
  // The comparison is made after the XML is parsed, so the ampersand and the angle brackets of the
  // summary must have been escaped on the way out, and the CR LF line ends must come through
  // unchanged.
  EXPECT_EQ(data->text, *ical::WriteCalendar(*be.events[event].Data));
}

// The shape the response rewriting edits with regular expressions.
TEST_F(CalDavTest, MultistatusKeepsTheShapeTheRewritingRelyOn) {
  auto a = serve({"PROPFIND",
                  "/alice/calendars/",
                  Propfind("<D:resourcetype/><A:calendar-color/><CS:getctag/>"),
                  {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207);
  // Everything up to the end of the multistatus start tag, including whatever stands before it.
  // The prefixes looked for next must not be declared there; the body uses others for the same
  // namespaces, such as apl and cso.
  const std::string startTag = a.body.substr(0, a.body.find('>', a.body.find("multistatus")) + 1);
  EXPECT_THAT(startTag, HasSubstr("multistatus"));
  for (const char* forbidden : {"xmlns:ICAL=", "xmlns:C=", "xmlns:CS=", "xmlns:card="})
    EXPECT_THAT(startTag, Not(HasSubstr(forbidden))) << startTag;

  // Each response block's first href names the resource and sits on one line.
  const std::regex block("<D:response>.*?</D:response>");
  const std::regex firstHref("<D:href>([^<\n]*)</D:href>");
  std::vector<std::string> hrefs;
  for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), block);
       it != std::sregex_iterator(); ++it) {
    std::smatch m;
    // The match results point into the searched string, so the text needs a variable that outlives
    // them; a temporary would leave m[1] dangling.
    const std::string text = it->str();
    ASSERT_TRUE(std::regex_search(text, m, firstHref)) << text;
    hrefs.push_back(m[1]);
    EXPECT_THAT(text, HasSubstr("<D:status>HTTP/1.1 200 OK</D:status>"));
    // Unsupported properties come back as empty elements in a 404 propstat.
    EXPECT_THAT(text, HasSubstr("<D:prop><apl:calendar-color/><cso:getctag/></D:prop>"
                                "<D:status>HTTP/1.1 404 Not Found</D:status>"));
  }
  EXPECT_THAT(hrefs, ElementsAre("/alice/calendars/", home, work));
}

// The three unknown names differ in kind: a foreign namespace, no namespace at all, and a CardDAV
// property this handler does not fill in. They come back in the order asked, with namespace and
// name intact, after the propstat of what was found.
TEST_F(CalDavTest, UnknownPropertiesAreEmptyElementsIn404Propstat) {
  auto a = serve({"PROPFIND",
                  work,
                  Propfind("<D:displayname/><X:foo xmlns:X=\"urn:example\"/><bare xmlns=\"\"/>"
                           "<CR:addressbook-home-set/>"),
                  {{"Depth", "0"}}});
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_EQ(rs[0].propstats.size(), 2u);
  EXPECT_EQ(rs[0].propstats[0].first, k200);
  EXPECT_EQ(rs[0].propstats[1].first, k404);
  const auto& missing = rs[0].propstats[1].second;
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_TRUE(missing[0].is("urn:example", "foo"));
  EXPECT_TRUE(missing[1].is("", "bare"));
  EXPECT_TRUE(missing[2].is(kNsCardDav, "addressbook-home-set"));
  for (const auto& m : missing) {
    EXPECT_THAT(m.children, IsEmpty());
    EXPECT_EQ(m.text, "");
  }
}

TEST_F(CalDavTest, CollectionProperties) {
  auto a = serve({"PROPFIND",
                  work,
                  Propfind("<D:resourcetype/><C:supported-calendar-component-set/>"
                           "<D:current-user-privilege-set/><D:supported-report-set/><D:owner/>"
                           "<C:calendar-description/><C:max-resource-size/><D:getctag/>"
                           "<C:calendar-user-address-set/>"),
                  {{"Depth", "0"}}});
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  const auto& r = rs[0];
  const XmlElement* comps = r.prop(kNsCalDav, "supported-calendar-component-set");
  ASSERT_NE(comps, nullptr);
  ASSERT_EQ(comps->children.size(), 2u);
  EXPECT_EQ(comps->children[0].attr("name"), "VEVENT");
  EXPECT_EQ(comps->children[1].attr("name"), "VTODO");
  const XmlElement* privs = r.prop(kNsDav, "current-user-privilege-set");
  ASSERT_NE(privs, nullptr);
  std::vector<std::string> names;
  for (const auto& p : privs->children) names.push_back(p.children.at(0).qname.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"read", "write"}));
  const XmlElement* reports = r.prop(kNsDav, "supported-report-set");
  ASSERT_NE(reports, nullptr);
  // Each supported-report element wraps a report element, whose first child names the report. The
  // check is for a superset, so a further report can be offered without changing this test.
  std::vector<QName> offered;
  for (const auto& report : reports->children)
    offered.push_back(report.child(kNsDav, "report")->children.at(0).qname);
  EXPECT_THAT(offered, ::testing::IsSupersetOf({QName{std::string(kNsCalDav), "calendar-multiget"},
                                                QName{std::string(kNsCalDav), "calendar-query"},
                                                QName{std::string(kNsDav), "sync-collection"}}));
  EXPECT_EQ(HrefOf(r.prop(kNsDav, "owner")), "/alice/");
  // Empty description and zero size are left out, and so is the change tag the backend does not
  // give.
  EXPECT_NE(r.prop(kNsCalDav, "calendar-description", k404), nullptr);
  EXPECT_NE(r.prop(kNsCalDav, "max-resource-size", k404), nullptr);
  // This getctag is asked for in the DAV: namespace, not in the CalendarServer one used by the
  // sync test. The fixture's calendar has no sync token either.
  EXPECT_NE(r.prop(kNsDav, "getctag", k404), nullptr);
  EXPECT_NE(r.prop(kNsCalDav, "calendar-user-address-set", k404), nullptr);
}

TEST_F(CalDavTest, EntityTagIsSentUnchanged) {
  auto get = serve({"GET", event});
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.headers.get("ETag"), "\"5\"");
  // Three characters: the digit and its two quotes. A second pair of quotes or an escaped one
  // would show up here, and the raw PROPFIND body below must carry the same quotes without an
  // entity in their place.
  EXPECT_EQ(get.headers.get("ETag").size(), 3u);
  EXPECT_EQ(get.headers.get("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(get.body, *ical::WriteCalendar(*be.events[event].Data));

  auto pf = serve({"PROPFIND", event, Propfind("<D:getetag/>"), {{"Depth", "0"}}});
  EXPECT_THAT(pf.body, HasSubstr("<D:getetag>\"5\"</D:getetag>"));
  auto rs = Responses(pf.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].prop(kNsDav, "getetag")->text, "\"5\"");
}

// HEAD has to describe the GET answer: the length is that of the serialised event although no byte
// of it is sent.
TEST_F(CalDavTest, HeadSendsHeadersWithoutBody) {
  auto a = serve({"HEAD", event});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("ETag"), "\"5\"");
  EXPECT_EQ(a.headers.get("Content-Length"),
            std::to_string(ical::WriteCalendar(*be.events[event].Data)->size()));
  EXPECT_EQ(a.body, "");
}

// A path that is well formed but names nothing of this user's is not an error for PROPFIND: the
// answer stays 207 and holds no response element. This holds for a missing final slash as well as
// for the principal and home set of another user.
TEST_F(CalDavTest, MissingTrailingSlashOrOtherUserGivesEmptyMultistatus) {
  for (const char* path : {"/alice", "/bob/", "/alice/calendars", "/bob/calendars/"}) {
    SCOPED_TRACE(path);
    auto a = serve({"PROPFIND", path, Propfind("<D:resourcetype/>"), {{"Depth", "0"}}});
    EXPECT_EQ(a.status, 207);
    EXPECT_THAT(Responses(a.body), IsEmpty());
  }
}

// The header as sent and the hrefs expected back, in order. Leaving the header out and sending an
// empty one are different requests, which is why a null pointer stands for the first.
struct DepthCase {
  const char* name;
  const char* depth;  // nullptr: no header
  std::vector<std::string> hrefs;
};
class CalDavDepthTest : public CalDavTest, public ::testing::WithParamInterface<DepthCase> {};

// An absent Depth walks down to the collections, and no further.
TEST_P(CalDavDepthTest, PrincipalListing) {
  Call c{"PROPFIND", "/alice/", Propfind("<D:resourcetype/>")};
  if (GetParam().depth) c.headers.emplace_back("Depth", GetParam().depth);
  auto a = serve(c);
  ASSERT_EQ(a.status, 207) << a.body;
  EXPECT_EQ(Hrefs(Responses(a.body)), GetParam().hrefs);
}

// The fixture's event is in work, yet a.ics is missing from the Absent list: that is what shows
// the walk ending at the collections. With Depth 1 it ends one level earlier, at the home set.
INSTANTIATE_TEST_SUITE_P(Cases, CalDavDepthTest,
                         ::testing::Values(DepthCase{"Zero", "0", {"/alice/"}},
                                           DepthCase{"One", "1", {"/alice/", "/alice/calendars/"}},
                                           DepthCase{"Absent",
                                                     nullptr,
                                                     {"/alice/", "/alice/calendars/",
                                                      "/alice/calendars/home/",
                                                      "/alice/calendars/work/"}}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(CalDavTest, CollectionListsObjectsOnlyWithDepth) {
  auto zero = serve({"PROPFIND", work, Propfind("<D:getetag/>"), {{"Depth", "0"}}});
  EXPECT_THAT(Hrefs(Responses(zero.body)), ElementsAre(work));
  // With Depth 0 the objects are not even listed. The check has to stay before the next request,
  // which does list them and would leave its call in the same record.
  EXPECT_FALSE(be.called("ListCalendarObjects"));
  auto absent = serve({"PROPFIND", work, Propfind("<D:getetag/>")});
  EXPECT_THAT(Hrefs(Responses(absent.body)), ElementsAre(work, event));
}

// RFC 4918 9.1: Depth infinity is refused with propfind-finite-depth, whatever the path.
TEST_F(CalDavTest, DepthInfinityIsRefused) {
  // The value is matched without regard to case. One path is a principal and the other a calendar,
  // so the refusal cannot depend on what the path names.
  for (const char* depth : {"infinity", "Infinity"}) {
    for (const std::string& path : {std::string("/alice/"), work}) {
      SCOPED_TRACE(path + " " + depth);
      auto a = serve({"PROPFIND", path, Propfind("<D:getetag/>"), {{"Depth", depth}}});
      EXPECT_EQ(a.status, 403);
      EXPECT_THAT(a.body, HasSubstr("<D:propfind-finite-depth/>"));
    }
  }
}

// An empty header value is refused like an unknown number, whereas a header that is not there at
// all is accepted and walks down. The record is cleared in each round so that the last check
// speaks of this request alone: the value is rejected before the calendar is looked up.
TEST_F(CalDavTest, InvalidDepthIs400) {
  for (const char* d : {"2", "one", ""}) {
    SCOPED_TRACE(d);
    be.calls.clear();
    auto a = serve({"PROPFIND", work, Propfind("<D:getetag/>"), {{"Depth", d}}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "400 Bad Request: invalid Depth header\n");
    EXPECT_FALSE(be.called("GetCalendar"));
  }
}

TEST_F(CalDavTest, AllpropPropnameAndEmptyBody) {
  // A PROPFIND without a body is answered like one that asks for allprop. PROPPATCH has no such
  // default and gives 400 for an empty body.
  auto empty = serve({"PROPFIND", work, "", {{"Depth", "0"}}});
  auto rs = Responses(empty.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_NE(rs[0].prop(kNsDav, "displayname"), nullptr);
  EXPECT_NE(rs[0].prop(kNsDav, "resourcetype"), nullptr);
  // RFC 3253 3.1.5 and RFC 3744 5.4: not part of allprop.
  EXPECT_EQ(rs[0].prop(kNsDav, "supported-report-set"), nullptr);

  // The include element adds to allprop what is otherwise left out. An included name the server
  // does not know is reported as missing, just as if it had been asked for by name.
  auto all = serve({"PROPFIND",
                    work,
                    "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include>"
                    "<D:supported-report-set/><D:quota-used-bytes/></D:include></D:propfind>",
                    {{"Depth", "0"}}});
  rs = Responses(all.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_NE(rs[0].prop(kNsDav, "displayname"), nullptr);
  EXPECT_NE(rs[0].prop(kNsDav, "supported-report-set"), nullptr);
  EXPECT_NE(rs[0].prop(kNsDav, "quota-used-bytes", k404), nullptr);

  // The propname form lists names with empty values, so displayname is there without "Work". It
  // also names properties that allprop leaves out, such as supported-report-set.
  auto names = serve(
      {"PROPFIND", work, "<propfind xmlns=\"DAV:\"><propname/></propfind>", {{"Depth", "0"}}});
  rs = Responses(names.body);
  ASSERT_EQ(rs.size(), 1u);
  const XmlElement* dn = rs[0].prop(kNsDav, "displayname");
  ASSERT_NE(dn, nullptr);
  EXPECT_EQ(dn->text, "");
  EXPECT_NE(rs[0].prop(kNsDav, "supported-report-set"), nullptr);
}

TEST_F(CalDavTest, HrefsArePercentEncodedAndEscaped) {
  // Two escapes act on this name, one after the other. For the URL the space becomes %20 while the
  // ampersand may stay; for XML the ampersand then becomes an entity. Parsing the XML undoes only
  // the second, leaving a%20b&c.ics.
  const std::string odd = be.addEvent(work, "a b&c.ics", "\"1\"");
  auto a = serve({"PROPFIND", work, Propfind("<D:getetag/>"), {{"Depth", "1"}}});
  EXPECT_THAT(a.body, HasSubstr("<D:href>/alice/calendars/work/a%20b&amp;c.ics</D:href>"));
  EXPECT_THAT(Hrefs(Responses(a.body)), ::testing::Contains("/alice/calendars/work/a%20b&c.ics"));

  // Two other forms of href a client may send: an absolute URL, of which the path counts, and a
  // relative one, resolved against the calendar the REPORT was sent to. The backend is asked with
  // decoded paths, and the answers keep the order of the request.
  auto mg =
      serve({"REPORT", work,
             "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
             "<D:prop><D:getetag/></D:prop>"
             "<D:href>http://example.com/alice/calendars/work/a%20b&amp;c.ics</D:href>"
             "<D:href>a.ics</D:href></C:calendar-multiget>"});
  EXPECT_TRUE(be.called("GetCalendarObject " + odd));
  EXPECT_TRUE(be.called("GetCalendarObject " + event));
  auto rs = Responses(mg.body);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].prop(kNsDav, "getetag")->text, "\"1\"");
  EXPECT_EQ(rs[1].prop(kNsDav, "getetag")->text, "\"5\"");
}

TEST_F(CalDavTest, MultigetReportsEachFailedHrefOnItsOwn) {
  const std::string broken = work + "broken.ics";
  // An entry in failures makes the fake answer that path with the given error. Here it stands for
  // a store that breaks on one object while the others can still be read, and the answer as a
  // whole remains a 207.
  be.failures.emplace(broken, core::Error::Plain("database down"));
  auto a = serve({"REPORT", work,
                  "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                  "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
                  "<D:href>" +
                      event + "</D:href><D:href>" + work +
                      "missing.ics</D:href>"
                      "<D:href>" +
                      broken + "</D:href></C:calendar-multiget>"});
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].href, event);
  // A response carries either propstats or one status of its own. The object that was found has no
  // status, and the missing one below has no propstats.
  EXPECT_EQ(rs[0].status, "");
  EXPECT_EQ(rs[0].prop(kNsDav, "getetag")->text, "\"5\"");
  EXPECT_NE(rs[0].prop(kNsCalDav, "calendar-data"), nullptr);
  EXPECT_EQ(rs[1].href, work + "missing.ics");
  EXPECT_EQ(rs[1].status, k404);
  EXPECT_EQ(rs[1].description, "calendar object not found");
  EXPECT_THAT(rs[1].propstats, IsEmpty());
  EXPECT_EQ(rs[2].status, "HTTP/1.1 500 Internal Server Error");
  // The text "database down" must not appear here. A plain error is described by the name of its
  // status, while the 404 above may say what was not found.
  EXPECT_EQ(rs[2].description, "Internal Server Error");
}

// RFC 3744 5.4: write privileges only where the user may write; the principal and the home
// set (collections come from the configuration) and read-only collections say read.
TEST_F(CalDavTest, PrivilegesTellWhoMayWrite) {
  // The fake keeps the flag separately on calendars and on objects, so both are set. The work
  // calendar stays writable and serves as the contrast at the end.
  be.calendars[home].Writable = false;
  be.events[event].Writable = false;
  const auto privileges = [&](const std::string& path) {
    auto a =
        serve({"PROPFIND", path, Propfind("<D:current-user-privilege-set/>"), {{"Depth", "0"}}});
    auto rs = Responses(a.body);
    std::vector<std::string> names;
    // An answer of an unexpected shape gives an empty list, so the comparison outside fails with a
    // readable difference and no null pointer is followed.
    if (rs.size() != 1) return names;
    const XmlElement* privs = rs[0].prop(kNsDav, "current-user-privilege-set");
    if (!privs) return names;
    for (const auto& p : privs->children) names.push_back(p.children.at(0).qname.name);
    return names;
  };
  const std::vector<std::string> readOnly = {"read"};
  EXPECT_EQ(privileges("/alice/"), readOnly);
  EXPECT_EQ(privileges("/alice/calendars/"), readOnly);
  EXPECT_EQ(privileges(home), readOnly);
  EXPECT_EQ(privileges(event), readOnly);
  EXPECT_THAT(privileges(work),
              ::testing::IsSupersetOf({"read", "write", "write-content", "bind", "unbind"}));
}

// RFC 4918 9.2: names and colours come from the configuration, so every property is refused,
// live ones with cannot-modify-protected-property, in one 207 answer.
TEST_F(CalDavTest, ProppatchRefusesEveryProperty) {
  // The update names displayname twice, once to set and once to remove, and the answer must
  // mention it once. The refused names are split by reason: getetag is protected and comes first
  // with its precondition, then displayname and calendar-color in the order they were named.
  auto a = serve({"PROPPATCH", work,
                  "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:A=\"http://apple.com/ns/ical/\">"
                  "<D:set><D:prop><D:displayname>New</D:displayname>"
                  "<A:calendar-color>#00ff00</A:calendar-color></D:prop></D:set>"
                  "<D:remove><D:prop><D:getetag/><D:displayname/></D:prop></D:remove>"
                  "</D:propertyupdate>"});
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].href, work);
  ASSERT_EQ(rs[0].propstats.size(), 2u) << a.body;
  EXPECT_EQ(rs[0].propstats[0].first, "HTTP/1.1 403 Forbidden");
  ASSERT_EQ(rs[0].propstats[0].second.size(), 1u);
  EXPECT_TRUE(rs[0].propstats[0].second[0].is(kNsDav, "getetag"));
  EXPECT_THAT(a.body, HasSubstr("<D:error><D:cannot-modify-protected-property/></D:error>"));
  EXPECT_EQ(rs[0].propstats[1].first, "HTTP/1.1 403 Forbidden");
  ASSERT_EQ(rs[0].propstats[1].second.size(), 2u);
  EXPECT_TRUE(rs[0].propstats[1].second[0].is(kNsDav, "displayname"));
  EXPECT_TRUE(rs[0].propstats[1].second[1].is(kNsApple, "calendar-color"));

  // A path that names nothing is a 404, not a list of refusals. The two checks after it cover a
  // body with the wrong root element and no body at all; both are 400.
  EXPECT_EQ(serve({"PROPPATCH", work + "gone.ics",
                   "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:displayname/></D:prop>"
                   "</D:set></D:propertyupdate>"})
                .status,
            404);
  EXPECT_EQ(serve({"PROPPATCH", work, "<D:propfind xmlns:D=\"DAV:\"/>"}).status, 400);
  EXPECT_EQ(serve({"PROPPATCH", work, ""}).status, 400);
}

// RFC 4918 9.1: both home sets are members of the principal.
TEST_F(CalDavTest, PrincipalListsBothHomes) {
  // The third argument brings in the address book side, and only then does the principal list a
  // second home set. The fixture's handler is built without it, which is why the Depth cases above
  // show calendars alone.
  CalDAVHandler withBooks{be, "", &be};
  auto a =
      Serve(withBooks, {"PROPFIND", "/alice/", Propfind("<D:resourcetype/>"), {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207) << a.body;
  EXPECT_THAT(Hrefs(Responses(a.body)),
              ElementsAre("/alice/", "/alice/calendars/", "/alice/addressbooks/"));
  auto shallow =
      Serve(withBooks, {"PROPFIND", "/alice/", Propfind("<D:resourcetype/>"), {{"Depth", "0"}}});
  EXPECT_THAT(Hrefs(Responses(shallow.body)), ElementsAre("/alice/"));
}

// RFC 6578 3: changed members with their properties, removed ones 404, a truncated answer's 507
// for the collection, then the next token; sync-token and getctag on the collection.
TEST_F(CalDavTest, SyncCollectionAnswersChangesThenTheToken) {
  // One token in the backend feeds two properties: sync-token and the older getctag, which clients
  // compare to see whether anything has changed.
  be.calendars[work].SyncToken = "urn:t:7";
  auto pf = serve({"PROPFIND", work, Propfind("<D:sync-token/><CS:getctag/>"), {{"Depth", "0"}}});
  auto rs = Responses(pf.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].prop(kNsDav, "sync-token")->text, "urn:t:7");
  EXPECT_EQ(rs[0].prop(kNsCalendarServer, "getctag")->text, "urn:t:7");

  // The fake returns this result whatever it is asked. A change holds a path and whether it was
  // removed; the last value of the result marks it as truncated. Three changes and the 507 for the
  // collection make four responses.
  be.sync = SyncResult{
      {{event, false}, {work + "gone.ics", true}, {work + "vanished.ics", false}}, "urn:t:9", true};
  auto a = serve({"REPORT", work,
                  "<D:sync-collection xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                  "<D:sync-token>urn:t:7</D:sync-token><D:sync-level>1</D:sync-level>"
                  "<D:limit><D:nresults>3</D:nresults></D:limit>"
                  "<D:prop><D:getetag/><C:calendar-data/></D:prop></D:sync-collection>"});
  ASSERT_EQ(a.status, 207) << a.body;
  ASSERT_TRUE(be.lastSync);
  // Token and limit must reach the backend as the client sent them, since the backend decides
  // where to cut the answer.
  EXPECT_EQ(be.lastSync->first, "urn:t:7");
  EXPECT_EQ(be.lastSync->second, 3);
  rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 4u) << a.body;
  EXPECT_EQ(rs[0].href, event);
  EXPECT_EQ(rs[0].prop(kNsDav, "getetag")->text, "\"5\"");
  EXPECT_NE(rs[0].prop(kNsCalDav, "calendar-data"), nullptr);
  EXPECT_EQ(rs[1].status, k404 + std::string());
  // Changed, but not there any more for this user: removed as far as they know.
  EXPECT_EQ(rs[2].href, work + "vanished.ics");
  EXPECT_EQ(rs[2].status, k404 + std::string());
  EXPECT_EQ(rs[3].href, work);
  EXPECT_EQ(rs[3].status, "HTTP/1.1 507 Insufficient Storage");
  auto doc = ParseXml(a.body);
  ASSERT_TRUE(doc);
  const XmlElement* token = doc->child(kNsDav, "sync-token");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->text, "urn:t:9");

  // A token the backend no longer accepts is an error of the whole request, not of one member. The
  // precondition named in the error must reach the client, because it tells the client to start
  // again with an empty token.
  be.sync = core::conditionError(403, {"DAV:", "valid-sync-token", ""}, "too old");
  auto stale = serve({"REPORT", work,
                      "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token>x</D:sync-token>"
                      "<D:prop><D:getetag/></D:prop></D:sync-collection>"});
  EXPECT_EQ(stale.status, 403);
  EXPECT_THAT(stale.body, HasSubstr("<D:valid-sync-token/>"));

  // The first body has no sync-token element, which is not the same as an empty one: the empty
  // element is valid and asks for a first sync. The second does have it, but limits the answer to
  // zero results.
  for (const char* bad : {"<D:sync-collection xmlns:D=\"DAV:\"/>",
                          "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token/><D:limit>"
                          "<D:nresults>0</D:nresults></D:limit></D:sync-collection>"}) {
    EXPECT_EQ(serve({"REPORT", work, bad}).status, 400) << bad;
  }
  // Only collections are synchronised.
  EXPECT_EQ(serve({"REPORT", event,
                   "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token/></D:sync-collection>"})
                .status,
            403);
}

// A long sync answer reads the members it must a batch at a time, as they come; the removed
// members and those whose tag the sync knows keep their places between them.
TEST_F(CalDavTest, SyncCollectionReadsALongAnswerInBatchesInOrder) {
  // The changes repeat in threes: i % 3 == 0 is present without a known tag, 1 is present with
  // one, and 2 is removed. Out of 3100 that makes 1034, 1033 and 1033. Changing the count changes
  // the batch sizes expected at the end.
  constexpr int kChanges = 3100;
  SyncResult synced{{}, "urn:t:9", false};
  for (int i = 0; i < kChanges; ++i) {
    const std::string path = work + "e" + std::to_string(i) + ".ics";
    const bool removed = i % 3 == 2;
    if (!removed)
      be.addEvent(work, "e" + std::to_string(i) + ".ics", "\"" + std::to_string(i) + "\"");
    // The tag known to the sync is "k" and the number, while the stored one is the number alone.
    // The difference is deliberate in effect: it shows for each member whether the answer came
    // from the change list or from reading the object.
    synced.Changes.push_back({path, removed, i % 3 == 1 ? "\"k" + std::to_string(i) + "\"" : ""});
  }
  be.sync = synced;
  for (const bool withData : {false, true}) {
    SCOPED_TRACE(withData ? "with data" : "tags only");
    // The fake adds up its batches over requests, so the second round would otherwise see the
    // sizes of the first as well.
    be.batches.clear();
    auto a = serve({"REPORT", work,
                    "<D:sync-collection xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                    "<D:sync-token/><D:sync-level>1</D:sync-level><D:prop><D:getetag/>" +
                        std::string(withData ? "<C:calendar-data/>" : "") +
                        "</D:prop></D:sync-collection>"});
    ASSERT_EQ(a.status, 207);
    auto rs = Responses(a.body);
    ASSERT_EQ(rs.size(), static_cast<std::size_t>(kChanges));
    for (int i = 0; i < kChanges; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rs[i].href, synced.Changes[i].Path);
      if (i % 3 == 2) {
        EXPECT_EQ(rs[i].status, k404);
        continue;
      }
      const XmlElement* tag = rs[i].prop(kNsDav, "getetag");
      ASSERT_NE(tag, nullptr);
      // Without data a tag the sync knows is answered as it is; every other member is read.
      EXPECT_EQ(tag->text, !withData && i % 3 == 1 ? "\"k" + std::to_string(i) + "\""
                                                   : "\"" + std::to_string(i) + "\"");
      EXPECT_EQ(rs[i].prop(kNsCalDav, "calendar-data") != nullptr, withData);
    }
    std::vector<std::size_t> sizes;
    for (const auto& batch : be.batches) sizes.push_back(batch.size());
    // Tags only: the members without one (i % 3 == 0); with data: every member there.
    const std::vector<std::size_t> want =
        withData ? std::vector<std::size_t>{1000, 1000, 67} : std::vector<std::size_t>{1000, 34};
    EXPECT_EQ(sizes, want);
  }
}

// One report from the DAV: namespace and one from CardDAV: both are well formed, so the refusal is
// a 403 that names a precondition and not a 400 about the body.
TEST_F(CalDavTest, UnsupportedReportIs403WithPrecondition) {
  for (const char* body : {"<D:expand-property xmlns:D=\"DAV:\"/>",
                           "<CR:addressbook-query xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"/>"}) {
    SCOPED_TRACE(body);
    auto a = serve({"REPORT", work, body});
    EXPECT_EQ(a.status, 403);
    auto doc = ParseXml(a.body);
    ASSERT_TRUE(doc) << a.body;
    EXPECT_TRUE(doc->is(kNsDav, "error"));
    ASSERT_FALSE(doc->children.empty());
    EXPECT_TRUE(doc->children[0].is(kNsDav, "supported-report"));
  }
}

struct AllowCase {
  const char* name;
  const char* path;  // under /alice/calendars/work/ ("" the calendar itself), or absolute
  bool writable;     // the user may write the calendar and its objects
  const char* allow;
};
// GoogleTest finds this by argument lookup, so it must stand in the namespace of the type. Without
// it a failing case would be shown as the raw bytes of the struct, pointers included.
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }
class CalDavAllowTest : public CalDavTest, public ::testing::WithParamInterface<AllowCase> {};

// RFC 9110 10.2.1: Allow lists what can succeed there for that user. Collections are made,
// removed and described only by the configuration.
TEST_P(CalDavAllowTest, ListsWhatCanSucceed) {
  const AllowCase& c = GetParam();
  be.calendars[work].Writable = c.writable;
  be.events[event].Writable = c.writable;
  // An empty path has the terminating zero as its first character, so it falls to the second
  // branch and gives the calendar itself.
  const std::string path = c.path[0] == '/' ? std::string(c.path) : work + c.path;
  auto a = serve({"OPTIONS", path});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Allow"), c.allow);
}

// The answer depends on what is there and on who asks. At a free name a writer can only PUT, as
// there is nothing yet to read or delete; a reader can do nothing but ask. The calendar shows no
// PUT or DELETE even for a writer.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalDavAllowTest,
    ::testing::Values(AllowCase{"Principal", "/alice/", true, "OPTIONS, PROPFIND"},
                      AllowCase{"HomeSet", "/alice/calendars/", true, "OPTIONS, PROPFIND"},
                      AllowCase{"Calendar", "", true, "OPTIONS, GET, HEAD, PROPFIND, REPORT"},
                      AllowCase{"ObjectForAWriter", "a.ics", true,
                                "OPTIONS, GET, HEAD, PROPFIND, REPORT, PUT, DELETE"},
                      AllowCase{"ObjectForAReader", "a.ics", false,
                                "OPTIONS, GET, HEAD, PROPFIND, REPORT"},
                      AllowCase{"NewObjectForAWriter", "new.ics", true, "OPTIONS, PUT"},
                      AllowCase{"NewObjectForAReader", "new.ics", false, "OPTIONS"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(CalDavTest, OptionsOnObjects) {
  auto existing = serve({"OPTIONS", event});
  EXPECT_EQ(existing.status, 200);
  EXPECT_THAT(existing.headers.get("Allow"), HasSubstr("PROPFIND"));
  EXPECT_THAT(existing.headers.get("Allow"), HasSubstr("REPORT"));
  EXPECT_EQ(existing.headers.get("DAV"), "1, 3, calendar-access, calendar-auto-schedule");

  // A missing object is no error for OPTIONS, since it can be created there. Other failures of the
  // lookup are passed on, as the two cases below show: a plain error as a bare 500, a status error
  // with its own code and text.
  auto missing = serve({"OPTIONS", work + "new.ics"});
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.headers.get("Allow"), "OPTIONS, PUT");

  be.failures.emplace(work + "x.ics", core::Error::Plain("database down"));
  auto broken = serve({"OPTIONS", work + "x.ics"});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "Internal Server Error\n");

  be.failures.emplace(work + "y.ics", core::Error(core::StatusError{403, "access denied"}));
  auto denied = serve({"OPTIONS", work + "y.ics"});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "403 Forbidden: access denied\n");
}

// The request is built by hand because the DAV header has to be in the response before the handler
// runs. The handler must add its value next to the one already there, so that both address books
// and calendars are announced.
TEST_F(CalDavTest, OptionsOnCollectionsAsksNoBackendAndKeepsOtherDavValues) {
  http::Request r;
  r.method = "OPTIONS";
  r.path = work;
  http::BufferedResponse w;
  w.header().add("DAV", "addressbook");
  handler.serve(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.headers().values("DAV"),
              ElementsAre("addressbook", "1, 3, calendar-access, calendar-auto-schedule"));
  // A calendar's methods are known from the kind of its path, so nothing is looked up. For an
  // object the backend must be asked, as its Allow depends on whether it exists.
  EXPECT_THAT(be.calls, IsEmpty());
}

// One PUT to a new name and the answer expected. The condition decides how an error is read: when
// set, the body is an XML error naming it, and when empty the body is plain text.
struct PutCase {
  const char* name;
  const char* contentType;  // nullptr: no header
  const char* body;
  int status;
  const char* condition;  // CalDAV precondition of a 403, "" for none
  const char* text;       // expected reason of an error answer
};
void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
class CalDavPutTest : public CalDavTest, public ::testing::WithParamInterface<PutCase> {};

// RFC 4791 5.3.2.1: a refused PUT names the precondition in a DAV:error body.
TEST_P(CalDavPutTest, ContentTypeAndBodyAreCheckedBeforeTheStore) {
  // The checks follow three outcomes. A 201 is checked for call, tag and location and ends there;
  // an error without a condition is compared as plain text; the rest must be an XML error with
  // exactly two children, the precondition and then its description.
  const auto& p = GetParam();
  Call c{"PUT", work + "new.ics", p.body};
  if (p.contentType) c.headers.emplace_back("Content-Type", p.contentType);
  auto a = serve(c);
  EXPECT_EQ(a.status, p.status) << a.body;
  if (p.status == 201) {
    EXPECT_TRUE(be.called("PutCalendarObject " + work + "new.ics"));
    // Only a body in the store's own serialisation is answered with the stored tag.
    EXPECT_EQ(a.headers.get("ETag"), std::string_view(p.body) == kStoredEvent ? "\"7\"" : "");
    EXPECT_EQ(a.headers.get("Location"), work + "new.ics");
    return;
  }
  // Only what the writer refuses gets as far as the store, which writes the object once.
  if (be.called("PutCalendarObject")) {
    EXPECT_STREQ(p.condition, "valid-calendar-data");
  }
  if (*p.condition == '\0') {
    EXPECT_EQ(a.body, std::string(p.text) + "\n");
    return;
  }
  EXPECT_EQ(a.headers.get("Content-Type"), "application/xml; charset=utf-8");
  auto doc = ParseXml(a.body);
  ASSERT_TRUE(doc) << a.body;
  EXPECT_TRUE(doc->is(kNsDav, "error"));
  ASSERT_EQ(doc->children.size(), 2u) << a.body;
  EXPECT_TRUE(doc->children[0].is(kNsCalDav, p.condition)) << a.body;
  EXPECT_TRUE(doc->children[1].is(kNsDav, "responsedescription"));
  EXPECT_EQ(doc->children[1].text, p.text);
}

// The parser accepts this calendar, and the missing UID is noticed only when the object is
// written. That makes it the case which gets as far as the store and is still answered as invalid
// calendar data.
constexpr char kNoUid[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240102T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A client that sends Latin-1 while declaring UTF-8.
constexpr char kLatin1[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:l1\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Caf\xE9\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Macros because the constants are char arrays set from literals: the compiler joins adjacent
// literals after the macros are expanded, which a function's result could not offer. Arguments
// must therefore be string literals themselves. Both names are undefined again once the last test
// that needs them is done.
#define VCAL(body) "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n" body "END:VCALENDAR\r\n"
#define ITEM(type, uid, extra) \
  "BEGIN:" type "\r\nUID:" uid "\r\nDTSTAMP:20240101T000000Z\r\n" extra "END:" type "\r\n"

constexpr char kJournal[] = VCAL(ITEM("VJOURNAL", "j", "CLASS:PRIVATE\r\nSUMMARY:secret\r\n"));
constexpr char kFreeBusy[] = VCAL(ITEM("VFREEBUSY", "f", ""));
constexpr char kTimeZoneOnly[] = VCAL("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n");
// The two components share a UID, so the mix of types is the one rule this object breaks. The next
// two constants are built the same way, each with a single fault: two UIDs, then two components of
// one UID that both lack a RECURRENCE-ID.
constexpr char kEventAndTask[] = VCAL(ITEM("VEVENT", "a", "") ITEM("VTODO", "a", ""));
constexpr char kTwoUids[] = VCAL(ITEM("VEVENT", "a", "") ITEM("VEVENT", "b", ""));
constexpr char kTwoMasters[] = VCAL(ITEM("VEVENT", "a", "") ITEM("VEVENT", "a", ""));
// The valid counterpart of kTwoMasters: the second event has the same UID but carries a
// RECURRENCE-ID, which makes it an exception to the daily series and not a second master.
constexpr char kWithOverride[] =
    VCAL("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n" ITEM(
        "VEVENT", "a", "DTSTART:20240102T100000Z\r\nRRULE:FREQ=DAILY\r\n")
             ITEM("VEVENT", "a", "RECURRENCE-ID:20240103T100000Z\r\n"));

// The media type is compared whole, without case, parameters or surrounding spaces: TEXT/CALENDAR
// passes, text/calendarx does not. A wrong type is refused even when the body is a proper
// calendar; the body is consulted just when the header is missing. Text that is not UTF-8 gives a
// 400 without a precondition, although the header declares the charset.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalDavPutTest,
    ::testing::Values(
        PutCase{"WithCharset", "text/calendar; charset=utf-8", kStoredEvent, 201, "", ""},
        PutCase{"UpperCase", "TEXT/CALENDAR", kStoredEvent, 201, "", ""},
        PutCase{"Spaces", " text/calendar ;charset=utf-8", kStoredEvent, 201, "", ""},
        PutCase{"OverrideSharesTheUid", "text/calendar", kWithOverride, 201, "", ""},
        PutCase{"Json", "application/json", kEvent, 403, "supported-calendar-data",
                "content type must be text/calendar"},
        // Without a Content-Type the body tells: a calendar is one, a card is not.
        PutCase{"Missing", nullptr, kStoredEvent, 201, "", ""},
        PutCase{"MissingWithACard", nullptr, kCard, 403, "supported-calendar-data",
                "content type must be text/calendar"},
        PutCase{"WrongTypeOfACalendar", "text/plain", kStoredEvent, 403, "supported-calendar-data",
                "content type must be text/calendar"},
        PutCase{"LongerName", "text/calendarx", kEvent, 403, "supported-calendar-data",
                "content type must be text/calendar"},
        PutCase{"VCardToCalendar", "text/vcard", kCard, 403, "supported-calendar-data",
                "content type must be text/calendar"},
        PutCase{"NotAVcalendar", "text/calendar", kCard, 403, "valid-calendar-data",
                "invalid iCalendar object: ical: line 1: expected BEGIN:VCALENDAR"},
        PutCase{"WriterRefuses", "text/calendar", kNoUid, 403, "valid-calendar-data",
                "ical: VEVENT must have exactly one UID"},
        PutCase{"Journal", "text/calendar", kJournal, 201, "", ""},
        PutCase{"FreeBusy", "text/calendar", kFreeBusy, 403, "supported-calendar-component",
                "VFREEBUSY components are not supported; use VEVENT, VTODO or VJOURNAL"},
        PutCase{"TimeZoneOnly", "text/calendar", kTimeZoneOnly, 403, "supported-calendar-component",
                "the calendar holds no VEVENT, VTODO or VJOURNAL component"},
        PutCase{"EventAndTask", "text/calendar", kEventAndTask, 403,
                "valid-calendar-object-resource",
                "a calendar object holds components of one type only"},
        PutCase{"TwoUids", "text/calendar", kTwoUids, 403, "valid-calendar-object-resource",
                "all components of a calendar object share one UID"},
        PutCase{"TwoMasters", "text/calendar", kTwoMasters, 403, "valid-calendar-object-resource",
                "a calendar object holds one component without RECURRENCE-ID"},
        PutCase{"NotUtf8", "text/calendar; charset=utf-8", kLatin1, 400, "",
                "400 Bad Request: object is not valid UTF-8 text"}),
    [](const auto& c) { return std::string(c.param.name); });

// RFC 4791 4.1: an iTIP method has no place in a calendar collection; the body differs from
// what is stored, so no tag either.
TEST_F(CalDavTest, MethodIsDroppedAndTheTagWithheld) {
  std::string body = kStoredEvent;
  // Put in front of VERSION, the line lands among the properties of the calendar itself and not in
  // one of its components. Without this line the body is kStoredEvent, for which a tag would be
  // sent.
  body.insert(body.find("VERSION:"), "METHOD:REQUEST\r\n");
  auto a = serve({"PUT", work + "new.ics", body, {{"Content-Type", "text/calendar"}}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.headers.get("ETag"), "");
  ASSERT_NE(be.lastPut, nullptr);
  EXPECT_EQ(be.lastPut->prop("METHOD"), nullptr);
  // Only METHOD is taken out; the neighbouring properties reach the store as they were sent.
  EXPECT_EQ(be.lastPut->value("PRODID"), "-//test//EN");
}

// RFC 5545 3.8.7.2: a missing DTSTAMP is filled with the time of the store; the stored text then
// differs from the body, so no entity tag is sent (RFC 4791 5.3.4).
TEST_F(CalDavTest, MissingStampIsFilledAndTheTagWithheld) {
  auto a = serve({"PUT",
                  work + "new.ics",
                  VCAL("BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Milk\r\nEND:VTODO\r\n"),
                  {{"Content-Type", "text/calendar"}}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.headers.get("ETag"), "");
  ASSERT_NE(be.lastPut, nullptr);
  ASSERT_EQ(be.lastPut->children.size(), 1u);
  // The time is not fixed in the test, so only the form is checked: date, T, time and a final Z
  // for UTC, in a year from 2000 to 2099.
  EXPECT_THAT(be.lastPut->children[0]->value("DTSTAMP"),
              ::testing::MatchesRegex("20[0-9]{6}T[0-9]{6}Z"));
}

#undef ITEM
#undef VCAL

// Paths and objects are stored as text: bytes that are no UTF-8 text are the client's error and
// never reach the store (which would refuse them with a 500).
TEST_F(CalDavTest, BytesThatAreNoTextAre400BeforeTheBackend) {
  // The byte E9 is an accented e in Latin-1. In UTF-8 it would have to start a longer sequence,
  // and the dot after it does not continue one.
  const std::string bad = work + "caf\xE9.ics";
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"GetPath", {"GET", bad}},
      {"PutPath", {"PUT", bad, kEvent, {{"Content-Type", "text/calendar"}}}},
      {"DeletePath", {"DELETE", bad}},
      {"PropfindPath", {"PROPFIND", work + "\xFF/", "", {{"Depth", "1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    be.calls.clear();
    auto a = serve(c.call);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "400 Bad Request: request path is not valid UTF-8\n");
    EXPECT_THAT(be.calls, IsEmpty());
  }

  std::string withNul(kEvent);
  // The length is given because a string built from the literal alone would end at the zero byte.
  // The 13 counts the eight characters up to the colon, then a, the zero, b, CR and LF.
  withNul.insert(withNul.find("END:VEVENT"), std::string("SUMMARY:a\0b\r\n", 13));
  auto a = serve({"PUT", work + "nul.ics", withNul, {{"Content-Type", "text/calendar"}}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "400 Bad Request: object is not valid UTF-8 text\n");
  EXPECT_FALSE(be.called("PutCalendarObject"));

  // Here the bad byte arrives percent-encoded inside the body, so the request path is fine and
  // only this href fails. It is repeated as sent, still encoded, because the decoded form could
  // not stand in the XML answer. The second href is answered as usual.
  auto r =
      serve({"REPORT", work,
             "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
             "<D:prop><D:getetag/></D:prop><D:href>" +
                 work + "%FF.ics</D:href><D:href>" + event + "</D:href></C:calendar-multiget>"});
  ASSERT_EQ(r.status, 207) << r.body;
  auto rs = Responses(r.body);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].href, work + "%FF.ics");
  EXPECT_EQ(rs[0].status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(rs[0].description, "invalid href");
  EXPECT_EQ(rs[1].prop(kNsDav, "getetag")->text, "\"5\"");
}

// Text that cannot be parsed is stopped by the handler itself, unlike the calendar without a UID,
// which is refused during the write. Both end in the same precondition.
TEST_F(CalDavTest, UnparsableBodyIs403WithoutStore) {
  auto a = serve(
      {"PUT", work + "new.ics", "this is not a calendar", {{"Content-Type", "text/calendar"}}});
  EXPECT_EQ(a.status, 403);
  EXPECT_THAT(a.body, HasSubstr("<cal:valid-calendar-data/>"));
  EXPECT_THAT(a.body, HasSubstr("invalid iCalendar object: "));
  EXPECT_FALSE(be.called("PutCalendarObject"));
}

// The final slash marks the path as a collection. The body and its type are valid here, so the
// path is the sole reason for the refusal.
TEST_F(CalDavTest, PutOnACollectionPathIsRefused) {
  auto a = serve({"PUT", work, kEvent, {{"Content-Type", "text/calendar"}}});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "405 Method Not Allowed: cannot store an object at a collection path\n");
  EXPECT_FALSE(be.called("PutCalendarObject"));
}

TEST_F(CalDavTest, PutPassesPreconditionsAndEncodesLocation) {
  // The two conditions are passed on as written, quotes and asterisk included, and the fake still
  // stores the object. That shows the handler does not judge them itself: the backend must do it,
  // where the check and the write can be kept together.
  auto a =
      serve({"PUT",
             work + "a b.ics",
             kStoredEvent,
             {{"Content-Type", "text/calendar"}, {"If-Match", "\"3\""}, {"If-None-Match", "*"}}});
  ASSERT_EQ(a.status, 201) << a.body;
  // The space is encoded in the header but not in the path given to the backend, as the last check
  // of this test shows.
  EXPECT_EQ(a.headers.get("Location"), "/alice/calendars/work/a%20b.ics");
  EXPECT_EQ(a.headers.get("ETag"), "\"7\"");
  ASSERT_TRUE(be.lastPre);
  EXPECT_EQ(be.lastPre->IfMatch, "\"3\"");
  EXPECT_EQ(be.lastPre->IfNoneMatch, "*");
  ASSERT_NE(be.lastPut, nullptr);
  EXPECT_EQ(be.lastPut->name, "VCALENDAR");
  EXPECT_TRUE(be.called("PutCalendarObject /alice/calendars/work/a b.ics"));
}

TEST_F(CalDavTest, DeletePassesPreconditions) {
  auto a = serve({"DELETE", event, "", {{"If-Match", "\"5\""}}});
  EXPECT_EQ(a.status, 204);
  ASSERT_TRUE(be.lastPre);
  EXPECT_EQ(be.lastPre->IfMatch, "\"5\"");
  EXPECT_EQ(be.lastPre->IfNoneMatch, "");

  // The 412 is the backend's verdict. The handler adds nothing but the status name in front of the
  // message.
  be.failures.emplace(event, core::Error(core::StatusError{412, "precondition failed"}));
  auto b = serve({"DELETE", event, "", {{"If-Match", "\"4\""}}});
  EXPECT_EQ(b.status, 412);
  EXPECT_EQ(b.body, "412 Precondition Failed: precondition failed\n");
}

TEST_F(CalDavTest, ErrorsUseThePlainForm) {
  // A status error is meant for the client, so its text is sent after the code and its name. The
  // plain error further down carries no status and becomes a 500 with a fixed text.
  be.failures.emplace(event, core::Error(core::StatusError{403, "read-only access"}));
  auto a = serve({"GET", event});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "403 Forbidden: read-only access\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");

  be.failures.emplace(work, core::Error::Plain("connection refused"));
  auto b = serve({"PROPFIND", work, "", {{"Depth", "0"}}});
  EXPECT_EQ(b.status, 500);
  // What failed (a database message, say) goes to the log, never to the client.
  EXPECT_EQ(b.body, "Internal Server Error\n");
}

// The whole calendar as one object: the zones its items use once, before the items, which come
// as the listing tells them; HEAD describes the same answer without its body.
TEST_F(CalDavTest, GetOnCollectionAnswersTheWholeCalendar) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string zoned = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + zone +
                            "BEGIN:VEVENT\r\nUID:b\r\nDTSTAMP:20240101T000000Z\r\n"
                            "DTSTART;TZID=Europe/Berlin:20240102T100000\r\nEND:VEVENT\r\n"
                            "END:VCALENDAR\r\n";
  // Both objects get the same calendar, zone included, so the zone occurs twice in the store. In
  // the expected document it stands once, while the event is there twice: items are not merged,
  // even when their UIDs are equal.
  be.events[be.addEvent(work, "b.ics", "\"6\"")].Data = MustParseCalendar(zoned.c_str());
  be.events[be.addEvent(work, "c.ics", "\"8\"")].Data = MustParseCalendar(zoned.c_str());

  auto a = serve({"GET", work});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"work.ics\"");
  const std::string item =
      "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20240102T100000\r\n"
      "UID:b\r\nEND:VEVENT\r\n";
  // Properties are expected in the writer's order, by name, not in the order they were given: UID
  // comes first in the stored source and last here. The PRODID is that of the export, not the one
  // of the objects.
  EXPECT_EQ(a.body, "BEGIN:VCALENDAR\r\nPRODID:-//velmorin//Export//EN\r\nVERSION:2.0\r\n" + zone +
                        "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\n"
                        "SUMMARY:Tea & <cake>\r\nUID:a\r\nEND:VEVENT\r\n" +
                        item + item + "END:VCALENDAR\r\n");

  // The length covers the complete document, so HEAD has to write it all in order to measure it.
  auto h = serve({"HEAD", work});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(h.headers.get("Content-Disposition"), a.headers.get("Content-Disposition"));
}

// Nothing of the document goes out before all of it is written: a failure of the listing or
// of the writer is answered whole.
TEST_F(CalDavTest, GetOnCollectionFailsBeforeAnyOfItIsSent) {
  be.failures.emplace(home, core::Error(core::StatusError{403, "access denied"}));
  auto a = serve({"GET", home});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "403 Forbidden: access denied\n");

  // Without its UID the event can still be listed, but the writer refuses it. The failure thus
  // comes in the middle of the document, after the listing has succeeded.
  be.events[event].Data->children.front()->props.erase("UID");
  auto b = serve({"GET", work});
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "Internal Server Error\n");
  // The download header belongs to the document. Left on the error, it would make a browser save
  // the message as work.ics.
  EXPECT_EQ(b.headers.get("Content-Disposition"), "");
}

// RFC 9110 9.3.4: a replaced resource answers 204, with its new tag.
TEST_F(CalDavTest, PutOverAnExistingObjectIs204) {
  // The fixture's event had the tag 5; the answer carries the new one, 7. Location is absent
  // because it names a newly created resource, which a replacement is not.
  auto a = serve({"PUT", event, kStoredEvent, {{"Content-Type", "text/calendar"}}});
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(a.headers.get("ETag"), "\"7\"");
  EXPECT_EQ(a.headers.get("Location"), "");
}

TEST_F(CalDavTest, UnsupportedMethodsAre501) {
  for (const char* m : {"COPY", "MOVE", "LOCK", "UNLOCK"}) {
    SCOPED_TRACE(m);
    auto a = serve({m, work});
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(a.body, "501 Not Implemented: " + std::string(m) + " is not supported\n");
  }
  // Checked before the unknown method is sent, so it covers the four WebDAV methods. They are
  // refused by name, without looking at whether the path exists.
  EXPECT_THAT(be.calls, IsEmpty());
  EXPECT_EQ(serve({"BREW", work}).status, 501);
}

TEST_F(CalDavTest, MkcalendarGoesToTheCreateOperation) {
  // The handler reads the name from the body and passes the request on; whether calendars may be
  // created is the backend's decision, and its refusal comes back as the 403. MKCOL, sent below
  // without a body, takes the same way.
  auto a = serve({"MKCALENDAR", "/alice/calendars/new/",
                  "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                  "<D:set><D:prop><D:displayname>New one</D:displayname></D:prop></D:set>"
                  "</C:mkcalendar>"});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "403 Forbidden: calendar creation only via config\n");
  ASSERT_TRUE(be.lastCreatedCalendar);
  EXPECT_EQ(be.lastCreatedCalendar->Path, "/alice/calendars/new/");
  EXPECT_EQ(be.lastCreatedCalendar->Name, "New one");

  EXPECT_EQ(serve({"MKCOL", "/alice/calendars/other/"}).status, 403);
  EXPECT_TRUE(be.called("CreateCalendar /alice/calendars/other/"));

  // Cleared so that the final check concerns the nested path alone. A collection inside a calendar
  // is refused by the handler before the backend hears of it.
  be.calls.clear();
  auto deep = serve({"MKCOL", work + "sub/"});
  EXPECT_EQ(deep.status, 403);
  EXPECT_EQ(deep.body, "403 Forbidden: collections can only be created in a home set\n");
  EXPECT_THAT(be.calls, IsEmpty());
}

TEST_F(CalDavTest, RequestBodiesWithADtdOrBadXmlAre400) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  // The declaration itself is the reason for the refusal, so the harmless first case gets the same
  // answer as the nested and the external entities. Nothing has to be expanded or fetched to
  // decide.
  const std::vector<Case> cases = {
      {"Doctype", "<!DOCTYPE propfind><propfind xmlns=\"DAV:\"><allprop/></propfind>",
       "400 Bad Request: request body has a DTD\n"},
      {"Laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>"
       "<propfind xmlns=\"DAV:\"><prop><displayname>&lol2;</displayname></prop></propfind>",
       "400 Bad Request: request body has a DTD\n"},
      {"ExternalEntity",
       "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<propfind xmlns=\"DAV:\"><prop><x>&x;</x></prop></propfind>",
       "400 Bad Request: request body has a DTD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    be.calls.clear();
    auto a = serve({"PROPFIND", work, c.body, {{"Depth", "0"}}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.text);
    // Checked between the two requests and therefore only for PROPFIND. For REPORT the status and
    // the text are compared.
    EXPECT_THAT(be.calls, IsEmpty());
    auto r = serve({"REPORT", work, c.body});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
  }
  auto bad = serve({"PROPFIND", work, "<propfind xmlns=\"DAV:\"><prop>", {{"Depth", "0"}}});
  EXPECT_EQ(bad.status, 400);
  // Only the start is compared, as the parser's own detail follows it. The two bodies after this
  // one are an element with an undeclared prefix and a well-formed document with the wrong root.
  EXPECT_THAT(bad.body, ::testing::StartsWith("400 Bad Request: malformed XML request body"));
  auto undeclared = serve({"PROPFIND", work, "<D:propfind/>", {{"Depth", "0"}}});
  EXPECT_EQ(undeclared.status, 400);
  auto wrongRoot = serve({"PROPFIND", work, "<prop xmlns=\"DAV:\"/>", {{"Depth", "0"}}});
  EXPECT_EQ(wrongRoot.body, "400 Bad Request: expected a DAV:propfind body\n");
}

TEST_F(CalDavTest, RootWithoutPrincipalIsUnauthenticated) {
  // The empty fifth value is the principal: nobody is signed in. The root still answers, and the
  // property holds an unauthenticated element where an href would otherwise be.
  auto a = serve({"PROPFIND", "/", Propfind("<D:current-user-principal/>"), {{"Depth", "0"}}, ""});
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  const XmlElement* p = rs[0].prop(kNsDav, "current-user-principal");
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->child(kNsDav, "unauthenticated"), nullptr);
}

// With a base path the kinds are counted after it; the backend sees the full paths.
struct BaseCase {
  const char* name;
  const char* path;
  int status;
  const char* call;  // the backend call that must happen, "" for none
  std::vector<std::string> hrefs;
};
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }
class CalDavBasePathTest : public ::testing::TestWithParam<BaseCase> {
 protected:
  // The base is set before anything is added, as the cases expect the calendar and its event under
  // /dav/alice/.
  void SetUp() override {
    be.base = "/dav";
    be.addEvent(be.addCalendar("alice", "work", "Work"), "a.ics", "\"1\"");
  }
  FakeBackend be;
  // The base is given to the handler with a final slash and to the fake without one. Both must
  // mean the same, or the paths of the answers would not match those of the backend.
  CalDAVHandler handler{be, "/dav/"};
};

TEST_P(CalDavBasePathTest, PathKinds) {
  const auto& p = GetParam();
  auto a =
      Serve(handler,
            {"PROPFIND", p.path, Propfind("<D:resourcetype/>"), {{"Depth", "0"}}, "/dav/alice/"});
  EXPECT_EQ(a.status, p.status) << a.body;
  if (*p.call) {
    EXPECT_TRUE(be.called(p.call)) << ::testing::PrintToString(be.calls);
  }
  if (p.status == 207) {
    EXPECT_EQ(Hrefs(Responses(a.body)), p.hrefs);
  }
  // A path outside the base is answered by the handler alone, so the fake must not have been
  // called at all.
  if (p.status == 404) {
    EXPECT_EQ(a.body, "404 Not Found: not found\n");
    EXPECT_THAT(be.calls, IsEmpty());
  }
}

// SharedPrefix starts with the same letters as the base but is a different first segment, so a
// plain prefix comparison would wrongly accept it. The base itself is recognised with and without
// its slash, and the href repeats the form that was asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalDavBasePathTest,
    ::testing::Values(
        BaseCase{"Root", "/dav/", 207, "", {"/dav/"}},
        BaseCase{"RootWithoutSlash", "/dav", 207, "", {"/dav"}},
        BaseCase{"Principal", "/dav/alice/", 207, "CurrentUserPrincipal", {"/dav/alice/"}},
        BaseCase{
            "Home", "/dav/alice/calendars/", 207, "CalendarHomeSetPath", {"/dav/alice/calendars/"}},
        BaseCase{"Collection",
                 "/dav/alice/calendars/work/",
                 207,
                 "GetCalendar /dav/alice/calendars/work/",
                 {"/dav/alice/calendars/work/"}},
        BaseCase{"Object",
                 "/dav/alice/calendars/work/a.ics",
                 207,
                 "GetCalendarObject /dav/alice/calendars/work/a.ics",
                 {"/dav/alice/calendars/work/a.ics"}},
        BaseCase{"OutsideBase", "/alice/calendars/work/", 404, "", {}},
        BaseCase{"SharedPrefix", "/davx/alice/", 404, "", {}}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace dav::testing
