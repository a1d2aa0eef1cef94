// Finding principals (RFC 3744 9.4, 9.5): the request as it is read, the match against a
// principal's name and addresses, and the REPORTs through the CalDAV handler.
#include "dav/principal_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dav/caldav.hpp"
#include "dav/xml_request.hpp"
#include "unit/dav/dav_test_util.hpp"
#include "unit/dav/fake_backend.hpp"

namespace dav::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds principal-property-search bodies as text and checks them at three depths: what
// ParseReport reads or refuses, whether MatchesSearch accepts one hand-made principal, and what
// CalDAVHandler answers over a FakeBackend. Search writes the root element and By one
// property-search inside it, so a case differs from its neighbours only in the fragment it is
// about. The match cases go through ParseReport too, which ties the XML to the verdict. The
// handler tests share a directory of three principals whose names were picked so that one letter
// selects two of them.
constexpr char k404[] = "HTTP/1.1 404 Not Found";

// A principal-property-search of the given property-searches and attributes, asking for
// displayname and calendar-user-address-set.
std::string Search(
    const std::string& searches, const std::string& attrs = "",
    const std::string& rest = "<D:prop><D:displayname/><C:calendar-user-address-set/></D:prop>") {
  // The root binds the prefixes D, C and S, so fragments passed in may use these three without
  // declaring them. The attributes follow the last namespace directly, so a non-empty attrs has to
  // begin with a space, as in " test=\"anyof\"".
  return "<D:principal-property-search xmlns:D=\"DAV:\" "
         "xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:S=\"http://calendarserver.org/ns/\"" +
         attrs + ">" + searches + rest + "</D:principal-property-search>";
}

// An empty type leaves the match-type attribute out altogether, which is how the default match is
// tested. Both prop and match are pasted in unescaped, so prop can hold several elements, or none,
// and match must already be valid XML text.
std::string By(const std::string& prop, const std::string& match, const std::string& type = "") {
  return "<D:property-search><D:prop>" + prop + "</D:prop><D:match" +
         (type.empty() ? "" : " match-type=\"" + type + "\"") + ">" + match +
         "</D:match></D:property-search>";
}

// These are bare elements without a surrounding prop, so kName + kAddress gives one search over
// two properties, while By(kName, ...) + By(kAddress, ...) gives two searches.
const std::string kName = "<D:displayname/>";
const std::string kAddress = "<C:calendar-user-address-set/>";

// For a refusal, error is a part of the message and not the whole of it. For a body that is read
// it goes unused and stays empty.
struct ParseCase {
  const char* name;
  std::string body;
  int status;  // 0: read
  const char* error;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// A body that is read is checked for its kind only; the decoded fields are the subject of
// KeepsWhatTheSearchAsks.
TEST_P(ParseTest, ReadsOrRefuses) {
  const ParseCase& c = GetParam();
  auto r = ParseReport(c.body);
  if (c.status == 0) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, ReportRequest::Kind::PrincipalPropertySearch);
    return;
  }
  ASSERT_FALSE(r);
  // An error may carry no HTTP status, and then status() is null. The assertion stops the test
  // before the next line would dereference it.
  ASSERT_NE(r.error().status(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().status()->status, c.status);
  EXPECT_THAT(r.error().text(), HasSubstr(c.error));
}

// The refusals are all 400 and are told apart by their message. A search without a match and a
// search with an empty prop share one message, since both halves are needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"OneSearch", Search(By(kName, "al")), 0, ""},
        ParseCase{"AnyOf", Search(By(kName, "al") + By(kAddress, "al"), " test=\"anyof\""), 0, ""},
        ParseCase{"AllOf", Search(By(kName, "al"), " test=\"allof\""), 0, ""},
        ParseCase{"NoSearch", Search(""), 400, "needs a property-search"},
        ParseCase{"UnknownTest", Search(By(kName, "al"), " test=\"oneof\""), 400,
                  "test must be anyof or allof"},
        ParseCase{
            "SearchWithoutMatch",
            Search("<D:property-search><D:prop><D:displayname/></D:prop></D:property-search>"), 400,
            "needs a prop and a match"},
        ParseCase{"SearchOfNoProperty", Search(By("", "al")), 400, "needs a prop and a match"},
        ParseCase{"TooManyProperties",
                  Search(By(
                      [] {
                        // Builds 1001 properties, one more than the 1000 in the expected message.
                        // They are all the same displayname, so repeats have to count one by one;
                        // dropping duplicates before counting would let this body through.
                        std::string many;
                        for (int i = 0; i < 1001; ++i) many += kName;
                        return many;
                      }(),
                      "al")),
                  400, "more than 1000 properties"}),
    [](const auto& c) { return std::string(c.param.name); });

// One property-search holding two properties must stay a single entry in searches, with its props
// in document order.
TEST(PrincipalSearchParse, KeepsWhatTheSearchAsks) {
  // The third argument replaces the default prop of Search, so this request has no prop at its top
  // level. The last two expectations depend on that.
  auto r = ParseReport(Search(By(kName + kAddress, "Smith", "starts-with"),
                              " test=\"anyof\" type=\"INDIVIDUAL\"",
                              "<D:apply-to-principal-collection-set/>"));
  ASSERT_TRUE(r) << r.error().text();
  const PrincipalSearch& s = r->principalSearch;
  EXPECT_TRUE(s.anyOf);
  EXPECT_TRUE(s.applyToPrincipalCollectionSet);
  // The type is kept as it was written; that its case does not matter shows only in the match,
  // where "individual" finds alice.
  EXPECT_EQ(s.userType, "INDIVIDUAL");
  ASSERT_EQ(s.searches.size(), 1u);
  EXPECT_EQ(s.searches[0].match, "Smith");
  EXPECT_EQ(s.searches[0].type, MatchType::StartsWith);
  EXPECT_THAT(s.searches[0].props,
              ElementsAre(QName{std::string(kNsDav), "displayname"},
                          QName{std::string(kNsCalDav), "calendar-user-address-set"}));
  // Without a prop, the matches are told by their hrefs alone.
  EXPECT_EQ(r->props.kind, PropSelection::Kind::Prop);
  EXPECT_THAT(r->props.props, IsEmpty());
}

// The body is a whole request, so a case can vary the test and type attributes as well as the
// searches.
struct MatchCase {
  const char* name;
  std::string body;
  bool want;
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, MatchesNameAndAddresses) {
  // The address is stored in mixed case, so a search for "smith@example" succeeds only if the
  // stored value is folded as well as the search text. The second address is a path and has no
  // scheme.
  const PrincipalEntry alice{"/alice/", "alice", {"mailto:A.Smith@Example.com", "/alice/"}};
  auto r = ParseReport(GetParam().body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(MatchesSearch(r->principalSearch, SearchValuesOf(alice)), GetParam().want);
}

// Uses the S prefix, which Search binds on the root element.
const std::string kFirstName = "<S:first-name/>";

// Addresses are compared with and without their scheme: "MAILTO:a.smith" is found, and "a.sm"
// counts as a start although the stored text begins with "mailto:". "ends-with" finds "lic" in
// "alice", which does not end so, hence an unknown match type falls back to a substring match.
// Without a test attribute all searches must match. "smith" over name and address together fails,
// because the address has it and the name "alice" does not. The entry states no type of its own
// and counts as an individual, whatever the case of the word.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTest,
    ::testing::Values(
        MatchCase{"NameSubstring", Search(By(kName, "lic")), true},
        MatchCase{"NameOtherCase", Search(By(kName, "ALI")), true},
        MatchCase{"NameMiss", Search(By(kName, "bob")), false},
        MatchCase{"AddressSubstring", Search(By(kAddress, "smith@example")), true},
        MatchCase{"AddressWithScheme", Search(By(kAddress, "MAILTO:a.smith")), true},
        MatchCase{"AddressStartsWithoutScheme", Search(By(kAddress, "a.sm", "starts-with")), true},
        MatchCase{"StartsWithIsNoSubstring", Search(By(kName, "lic", "starts-with")), false},
        MatchCase{"EqualsWhole", Search(By(kAddress, "a.smith@example.com", "equals")), true},
        MatchCase{"EqualsNoPart", Search(By(kName, "alic", "equals")), false},
        MatchCase{"UnknownMatchTypeIsSubstring", Search(By(kName, "lic", "ends-with")), true},
        MatchCase{"AllOfNeedsEvery", Search(By(kName, "alice") + By(kAddress, "bob")), false},
        MatchCase{"AllOfEveryMatches", Search(By(kName, "alice") + By(kAddress, "smith")), true},
        MatchCase{"AnyOfOneIsEnough",
                  Search(By(kName, "bob") + By(kAddress, "smith"), " test=\"anyof\""), true},
        MatchCase{"AnyOfNoneMatches",
                  Search(By(kName, "bob") + By(kAddress, "bob"), " test=\"anyof\""), false},
        // Properties the directory does not hold cannot be searched.
        MatchCase{"UnsearchableNeverMatches", Search(By(kFirstName, "a")), false},
        MatchCase{"UnsearchableBesideAnyOf",
                  Search(By(kFirstName, "a") + By(kName, "al"), " test=\"anyof\""), true},
        // RFC 3744 9.4: several properties in one prop must all match.
        MatchCase{"PropertiesOfOneSearchAllMatch", Search(By(kName + kAddress, "smith")), false},
        MatchCase{"IndividualsSought", Search(By(kName, "al"), " type=\"individual\""), true},
        MatchCase{"RoomsSought", Search(By(kName, "al"), " type=\"ROOM\""), false}),
    [](const auto& c) { return std::string(c.param.name); });

class PrincipalReportTest : public ::testing::Test {
 protected:
  // The tests rely on these names: "o" is in bob and carol, "a" is in alice and carol. The
  // calendar gives the location cases a path that exists but is no principal.
  void SetUp() override {
    be.addCalendar("alice", "work", "Work");
    be.principals = {{"/alice/", "alice", {"mailto:alice@example.org", "/alice/"}},
                     {"/bob/", "bob", {"mailto:bob.jones@example.org", "/bob/"}},
                     {"/carol/", "carol", {"mailto:carol@example.org", "/carol/"}}};
  }

  // The last field of the call, the principal of the requester, is left out here, and the tests
  // count on alice being the one who asks.
  Answer report(const std::string& path, const std::string& body) {
    return Serve(handler, {"REPORT", path, body, {{"Depth", "0"}}});
  }

  // Must stay above handler: members are built in declaration order, and handler is constructed
  // from be. SetUp fills the backend afterwards, and the handler sees those entries.
  FakeBackend be;
  CalDAVHandler handler{be, ""};
};

// Another user's principal tells its name and addresses, and nothing else of theirs.
TEST_F(PrincipalReportTest, AnswersTheMatchesWithWhatTheDirectoryHolds) {
  // The name search finds bob and carol, the address search bob alone, and alice has neither. With
  // anyof that makes two answers, and bob is listed once although both searches hit him.
  auto a = report("/", Search(By(kName, "O") + By(kAddress, "jones"), " test=\"anyof\"",
                              "<D:prop><D:displayname/><C:calendar-user-address-set/>"
                              "<C:calendar-user-type/><C:calendar-home-set/><D:principal-URL/>"
                              "</D:prop>"));
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_THAT(Hrefs(rs), ElementsAre("/bob/", "/carol/"));
  EXPECT_EQ(rs[0].prop(kNsDav, "displayname")->text, "bob");
  const XmlElement* set = rs[0].prop(kNsCalDav, "calendar-user-address-set");
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->children.size(), 2u);
  EXPECT_EQ(set->children[0].text, "mailto:bob.jones@example.org");
  EXPECT_EQ(set->children[1].text, "/bob/");
  // The directory entry has no field for the type, so the answer supplies INDIVIDUAL itself.
  EXPECT_EQ(rs[0].prop(kNsCalDav, "calendar-user-type")->text, "INDIVIDUAL");
  EXPECT_EQ(HrefOf(rs[0].prop(kNsDav, "principal-URL")), "/bob/");
  // The third argument looks among the properties reported with that status. Here a result means
  // that bob's home set was answered as not found, since alice is asking.
  EXPECT_NE(rs[0].prop(kNsCalDav, "calendar-home-set", k404), nullptr);
}

// A client that does not know its principal finds it by its calendar home set, with what its
// PROPFIND tells; nobody else can be found that way.
TEST_F(PrincipalReportTest, FindsTheOwnPrincipalByItsHomeSet) {
  // The match is alice's own home set. The entries of the directory have no such value, so it has
  // to come from what is known of the requester.
  const std::string body =
      Search(By("<C:calendar-home-set/>", "/alice/calendars/"), "",
             "<D:prop><C:calendar-home-set/><C:calendar-user-address-set/></D:prop>");
  auto a = report("/", body);
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_THAT(Hrefs(rs), ElementsAre("/alice/")) << a.body;
  EXPECT_EQ(HrefOf(rs[0].prop(kNsCalDav, "calendar-home-set")), "/alice/calendars/");
  EXPECT_NE(rs[0].prop(kNsCalDav, "calendar-user-address-set"), nullptr);

  // alice asks for "/bob/" in the home set. A search that finds nothing is still a 207, with no
  // response in it, so the outcome does not hint at bob's home.
  auto b = Serve(
      handler,
      {"REPORT", "/", Search(By("<C:calendar-home-set/>", "/bob/")), {{"Depth", "0"}}, "/alice/"});
  ASSERT_EQ(b.status, 207) << b.body;
  EXPECT_THAT(Responses(b.body), IsEmpty());
}

struct WhereCase {
  const char* name;
  std::string path;
  // Takes the place of the default prop in Search, so these requests name no properties and the
  // answers are compared by href.
  std::string tail;  // after the searches
  int status;
  std::vector<std::string> hrefs;
};

class PrincipalReportWhereTest : public PrincipalReportTest,
                                 public ::testing::WithParamInterface<WhereCase> {};

// The search runs on the collection of the principals, or through
// apply-to-principal-collection-set on the own principal.
TEST_P(PrincipalReportWhereTest, SearchesWhereThePrincipalsAre) {
  // The search for "a" in the name picks alice and carol and passes over bob, so a result of all
  // three would show that the filter was skipped.
  const WhereCase& c = GetParam();
  auto a = report(c.path, Search(By(kName, "a"), "", c.tail));
  ASSERT_EQ(a.status, c.status) << a.body;
  if (c.status == 207) {
    EXPECT_EQ(Hrefs(Responses(a.body)), c.hrefs);
  }
}

const std::string kApply = "<D:apply-to-principal-collection-set/>";

// At the root the apply element changes nothing. On the own principal it moves the search to the
// collection; without it the search looks below /alice/, where no principals are, and gives an
// empty 207. Another user's principal is answered 404 even with the element, and a calendar 403.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrincipalReportWhereTest,
    ::testing::Values(WhereCase{"Root", "/", "", 207, {"/alice/", "/carol/"}},
                      WhereCase{"RootApplied", "/", kApply, 207, {"/alice/", "/carol/"}},
                      WhereCase{
                          "OwnPrincipalApplied", "/alice/", kApply, 207, {"/alice/", "/carol/"}},
                      WhereCase{"OwnPrincipalHoldsNone", "/alice/", "", 207, {}},
                      WhereCase{"AnotherPrincipal", "/carol/", kApply, 404, {}},
                      WhereCase{"Calendar", "/alice/calendars/work/", kApply, 403, {}}),
    [](const auto& c) { return std::string(c.param.name); });

// RFC 3744 9.5.
TEST_F(PrincipalReportTest, TellsWhatCanBeSearched) {
  // The answer is a plain 200 with an XML document, not a 207, so it is parsed here directly and
  // not through Responses.
  auto a = report("/", "<D:principal-search-property-set xmlns:D=\"DAV:\"/>");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/xml; charset=utf-8");
  auto doc = ParseXml(a.body);
  ASSERT_TRUE(doc) << a.body;
  ASSERT_TRUE(doc->is(kNsDav, "principal-search-property-set"));
  std::vector<std::string> names;
  for (const XmlElement& p : doc->children) {
    ASSERT_TRUE(p.is(kNsDav, "principal-search-property"));
    ASSERT_NE(p.child(kNsDav, "prop"), nullptr);
    ASSERT_NE(p.child(kNsDav, "description"), nullptr);
    for (const XmlElement& q : p.child(kNsDav, "prop")->children) names.push_back(q.qname.name);
  }
  // The home set is missing from this list although the own principal can be found by it; only the
  // two properties that work for all principals are announced.
  EXPECT_THAT(names, ElementsAre("displayname", "calendar-user-address-set"));
}

// RFC 3744 5.8: principals name the collection they are searched in, and it names the reports.
TEST_F(PrincipalReportTest, PrincipalsNameTheirCollection) {
  // A second handler on the same backend, mounted under a prefix. The path of the request and the
  // principal of the requester both have to carry "/dav" as well.
  CalDAVHandler based{be, "/dav"};
  auto a = Serve(based, {"PROPFIND",
                         "/dav/alice/",
                         Propfind("<D:principal-collection-set/>"),
                         {{"Depth", "0"}},
                         "/dav/alice/"});
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(HrefOf(rs[0].prop(kNsDav, "principal-collection-set")), "/dav/");

  // Asks the collection named by the first answer, which closes the loop: a client can go from its
  // principal to "/dav/" and learn there which searches are offered.
  auto root = Serve(based, {"PROPFIND",
                            "/dav/",
                            Propfind("<D:supported-report-set/>"),
                            {{"Depth", "0"}},
                            "/dav/alice/"});
  ASSERT_EQ(root.status, 207) << root.body;
  EXPECT_THAT(root.body, HasSubstr("principal-property-search"));
  EXPECT_THAT(root.body, HasSubstr("principal-search-property-set"));
}

}  // namespace
}  // namespace dav::testing
