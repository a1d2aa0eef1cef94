/*
 * Sends whole HTTP requests to a CardDAVHandler over an in-memory FakeBackend and checks both
 * sides: the answer, and which backend operations were reached with what arguments. The fixture
 * seeds one book with two contacts, and their paths serve as request targets and as expected
 * hrefs. Multistatus answers are parsed into responses before they are compared, while error texts
 * are compared as they stand. The parameterized suites reuse the fixture for limits on queries and
 * for DELETE at each depth of the path tree.
 */
#include "dav/carddav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/dav/dav_test_util.hpp"
#include "unit/dav/fake_backend.hpp"

namespace dav::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used in two ways: given to prop() to look among the properties reported missing, and compared
// with the status of a whole response.
constexpr char k404[] = "HTTP/1.1 404 Not Found";

// GoogleTest builds a new fixture for each test and each parameter, so a test may change the store
// without affecting the next one.
class CardDavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The book comes first because its path, "/alice/addressbooks/main/", is the prefix of both
    // contact paths.
    book = be.addBook("alice", "main", "Main");
    // Both contacts are parsed from the same kCard, so bob.vcf also carries the name Ada Lovelace;
    // only path and entity tag tell them apart.
    ada = be.addContact(book, "ada.vcf", "\"5\"");
    bob = be.addContact(book, "bob.vcf", "\"6\"");
  }

  Answer serve(Call c) { return Serve(handler, c); }

  // The root declares the prefixes D and CR, so `inner` can use them undeclared. It lands behind
  // the D:prop element, where the filter and the limit go.
  static std::string query(const std::string& inner) {
    return "<CR:addressbook-query xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">"
           "<D:prop><D:getetag/><CR:address-data/></D:prop>" +
           inner + "</CR:addressbook-query>";
  }

  FakeBackend be;
  // Built from `be`, which therefore has to be declared above it.
  CardDAVHandler handler{be, ""};
  std::string book, ada, bob;
};

// RFC 6350 3.1: the whole address book as one text of cards, one after another.
TEST_F(CardDavTest, GetOnAddressBookAnswersEveryCard) {
  auto a = serve({"GET", book});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/vcard; charset=utf-8");
  // The file name follows the id in the path, "main", and not the display name "Main".
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"main.vcf\"");
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nUID:ada\r\nEND:VCARD\r\n";
  // Two contacts with equal content give the same text twice, with nothing between the cards.
  EXPECT_EQ(a.body, card + card);

  // Only the contacts go; the book itself stays in the store, so the answer is an empty 200 and
  // not a 404.
  be.contacts.clear();
  auto empty = serve({"GET", book});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(CardDavTest, HomeSetListsAddressBooks) {
  auto a = serve({"PROPFIND",
                  "/alice/addressbooks/",
                  Propfind("<D:resourcetype/><D:displayname/><CR:supported-address-data/>"
                           "<CR:max-resource-size/><CR:addressbook-description/>"),
                  {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  // With Depth 1 the home set itself is the first response and its books follow, which makes rs[1]
  // the book.
  ASSERT_THAT(Hrefs(rs), ElementsAre("/alice/addressbooks/", book));
  const auto& b = rs[1];
  EXPECT_NE(b.prop(kNsDav, "resourcetype")->child(kNsCardDav, "addressbook"), nullptr);
  EXPECT_EQ(b.prop(kNsDav, "displayname")->text, "Main");
  EXPECT_EQ(b.prop(kNsCardDav, "max-resource-size")->text, "1000000");
  const XmlElement* types = b.prop(kNsCardDav, "supported-address-data");
  ASSERT_NE(types, nullptr);
  // Must be an ASSERT: the lines below index both children.
  ASSERT_EQ(types->children.size(), 2u);
  EXPECT_EQ(types->children[0].attr("content-type"), "text/vcard");
  EXPECT_EQ(types->children[0].attr("version"), "3.0");
  EXPECT_EQ(types->children[1].attr("version"), "4.0");
  // addBook sets no description, so the property is looked up among those answered with 404.
  EXPECT_NE(b.prop(kNsCardDav, "addressbook-description", k404), nullptr);
}

TEST_F(CardDavTest, PrincipalNamesTheAddressBookHome) {
  auto a = serve({"PROPFIND",
                  "/alice/",
                  Propfind("<CR:addressbook-home-set/><C:calendar-home-set/>"),
                  {{"Depth", "0"}}});
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(HrefOf(rs[0].prop(kNsCardDav, "addressbook-home-set")), "/alice/addressbooks/");
  // The fake implements the calendar interface too, but this handler serves address books alone
  // and is expected to report the calendar home as missing.
  EXPECT_NE(rs[0].prop(kNsCalDav, "calendar-home-set", k404), nullptr);
}

TEST_F(CardDavTest, GetSendsTheWrittenCard) {
  auto a = serve({"GET", ada});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/vcard; charset=utf-8");
  EXPECT_EQ(a.headers.get("ETag"), "\"5\"");
  // The expected body is the stored component written out again, so this holds for whatever text
  // the writer produces.
  EXPECT_EQ(a.body, *ical::WriteVCard(*be.contacts[ada].Card));
}

// A href that finds nothing must not fail the whole report: the answer stays 207, and the missing
// contact gets a response of its own, in request order.
TEST_F(CardDavTest, MultigetWithOneMissingHref) {
  auto a = serve({"REPORT", book,
                  "<CR:addressbook-multiget xmlns:D=\"DAV:\" "
                  "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/>"
                  "<CR:address-data><CR:prop name=\"FN\"/></CR:address-data></D:prop>"
                  "<D:href>" +
                      ada + "</D:href><D:href>" + book +
                      "gone.vcf</D:href>"
                      "</CR:addressbook-multiget>"});
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].prop(kNsDav, "getetag")->text, "\"5\"");
  // RFC 6352 10.4.2: only the named property, and VERSION.
  EXPECT_EQ(rs[0].prop(kNsCardDav, "address-data")->text,
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nEND:VCARD\r\n");
  EXPECT_EQ(rs[1].href, book + "gone.vcf");
  EXPECT_EQ(rs[1].status, k404);
  EXPECT_EQ(rs[1].description, "address book object not found");
}

struct LimitCase {
  const char* name;
  const char* limit;  // the nresults text, nullptr: no limit element
  // False for a limit that leaves nothing to answer; the query must then not be run at all.
  bool callsBackend;
  std::vector<std::string> files;  // contacts answered, in order
  // When set, one more response is expected after the contacts, carrying the href of the book
  // itself.
  bool truncated;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the bytes of the struct.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
// CardDavTest already derives from Test, so only the parameter interface is added here.
class CardDavLimitTest : public CardDavTest, public ::testing::WithParamInterface<LimitCase> {};

// RFC 6352 8.6.1: the limit caps the answered contacts; a truncated answer says so with 507.
TEST_P(CardDavLimitTest, QueryLimit) {
  const auto& p = GetParam();
  std::string inner =
      "<CR:filter test=\"allof\"><CR:prop-filter name=\"FN\"/>"
      "<CR:prop-filter name=\"EMAIL\"/></CR:filter>";
  if (p.limit)
    inner += std::string("<CR:limit><CR:nresults>") + p.limit + "</CR:nresults></CR:limit>";
  auto a = serve({"REPORT", book, query(inner), {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207) << a.body;
  // Comparing with the flag checks both directions: the query has to run when expected and must be
  // absent otherwise.
  EXPECT_EQ(be.called("QueryAddressObjects " + book), p.callsBackend);
  auto rs = Responses(a.body);
  std::vector<std::string> want;
  for (const auto& f : p.files) want.push_back(book + f);
  // For the case "One" the wanted hrefs are ada.vcf and then the book, two in all.
  if (p.truncated) want.push_back(book);
  EXPECT_EQ(Hrefs(rs), want);
  if (p.truncated) {
    EXPECT_EQ(rs.back().status, "HTTP/1.1 507 Insufficient Storage");
    EXPECT_THAT(a.body, ::testing::HasSubstr("<D:number-of-matches-within-limits/>"));
  }
  // The fake ignores the filter and returns both contacts, though neither has an EMAIL. Whether
  // the filter was parsed correctly therefore shows only in the query it recorded.
  if (p.callsBackend) {
    ASSERT_TRUE(be.lastAddressBookQuery);
    const ical::CardFilter& f = be.lastAddressBookQuery->filter;
    EXPECT_EQ(f.test, ical::FilterTest::AllOf);
    ASSERT_EQ(f.props.size(), 2u);
    EXPECT_EQ(f.props[0].name, "FN");
    EXPECT_EQ(f.props[1].name, "EMAIL");
  }
}

// The book holds two contacts, ada before bob by path order. A limit of 1 cuts bob off and marks
// the answer truncated, while a limit of 2 is met exactly and is no truncation. " 1 " shows that
// blanks around the number are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardDavLimitTest,
    ::testing::Values(LimitCase{"Zero", "0", false, {}, false},
                      LimitCase{"Negative", "-3", false, {}, false},
                      LimitCase{"One", " 1 ", true, {"ada.vcf"}, true},
                      LimitCase{"Exact", "2", true, {"ada.vcf", "bob.vcf"}, false},
                      LimitCase{"None", nullptr, true, {"ada.vcf", "bob.vcf"}, false}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(CardDavTest, MalformedLimitIs400) {
  auto a = serve({"REPORT", book, query("<CR:limit><CR:nresults>ten</CR:nresults></CR:limit>")});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "400 Bad Request: invalid nresults\n");
  // The request is refused while its body is read, before even a lookup of the book.
  EXPECT_THAT(be.calls, IsEmpty());
}

struct DeleteCase {
  const char* name;
  const char* path;
  int status;
  const char* call;  // "" when the backend must not be called
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }
class CardDavDeleteTest : public CardDavTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(CardDavDeleteTest, OnlyBooksAndContactsReachTheBackend) {
  const auto& p = GetParam();
  // The tag is the one ada.vcf was seeded with, though the fake records preconditions without
  // comparing them.
  auto a = serve({"DELETE", p.path, "", {{"If-Match", "\"5\""}}});
  EXPECT_EQ(a.status, p.status) << a.body;
  if (*p.call) {
    // ElementsAre demands exactly this one call, so an extra lookup before the deletion would fail
    // the test as well.
    EXPECT_THAT(be.calls, ElementsAre(std::string(p.call) + " " + p.path));
  } else {
    EXPECT_THAT(be.calls, IsEmpty());
    EXPECT_EQ(a.body, "403 Forbidden: only address books and contacts can be deleted\n");
  }
}

// The book answers 403 just as the refused paths do, but there the refusal comes from the backend;
// the recorded call tells the two apart. BelowContact lies one level deeper than a contact.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardDavDeleteTest,
    ::testing::Values(DeleteCase{"Root", "/", 403, ""}, DeleteCase{"Principal", "/alice/", 403, ""},
                      DeleteCase{"Home", "/alice/addressbooks/", 403, ""},
                      DeleteCase{"Book", "/alice/addressbooks/main/", 403, "DeleteAddressBook"},
                      DeleteCase{"Contact", "/alice/addressbooks/main/ada.vcf", 204,
                                 "DeleteAddressObject"},
                      DeleteCase{"BelowContact", "/alice/addressbooks/main/x/y.vcf", 403, ""}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(CardDavTest, DeleteOfABookAnswersTheBackendsRefusal) {
  auto a = serve({"DELETE", book});
  EXPECT_EQ(a.body, "403 Forbidden: address book deletion only via config\n");
  // Both headers must arrive at the backend unchanged, quotes included.
  auto c = serve({"DELETE", ada, "", {{"If-Match", "\"5\""}, {"If-None-Match", "\"x\""}}});
  EXPECT_EQ(c.status, 204);
  ASSERT_TRUE(be.lastPre);
  EXPECT_EQ(be.lastPre->IfMatch, "\"5\"");
  EXPECT_EQ(be.lastPre->IfNoneMatch, "\"x\"");
}

TEST_F(CardDavTest, PutContentTypes) {
  struct Case {
    const char* type;
    const char* body;
    int status;
    // A part of the body expected with a refusal; not looked at for 201.
    const char* text;
  };
  // The accepted types cover the older x- name, a parameter behind the type, and mixed case. The
  // refusals come from three stages: the content type, the writer (no VERSION) and the reader (no
  // END).
  const Case cases[] = {
      {"text/vcard", kCard, 201, ""},
      {"text/x-vcard; charset=utf-8", kCard, 201, ""},
      {"Text/VCard", kCard, 201, ""},
      // RFC 6352 6.3.2.1: refusals name their precondition.
      {"text/calendar", kCard, 403,
       "<crd:supported-address-data/><D:responsedescription>content type must be text/vcard"},
      {"text/vcard", "BEGIN:VCARD\r\nFN:No Version\r\nEND:VCARD\r\n", 403,
       "<crd:valid-address-data/><D:responsedescription>vcard: VERSION field missing"},
      {"text/vcard", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\n", 403,
       "<crd:valid-address-data/><D:responsedescription>invalid vCard object: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.body);
    // Otherwise the PutAddressObject of an earlier case would still be found below. The fake does
    // not keep what is put, so new.vcf counts as newly created in each round.
    be.calls.clear();
    auto a = serve(
        {"PUT", book + "new.vcf", c.body, {{"Content-Type", c.type}, {"If-None-Match", "*"}}});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 201) {
      EXPECT_EQ(a.headers.get("ETag"), "\"9\"");
      EXPECT_EQ(a.headers.get("Location"), book + "new.vcf");
      EXPECT_EQ(be.lastPre->IfNoneMatch, "*");
    } else {
      EXPECT_THAT(a.body, ::testing::HasSubstr(c.text));
      // Only what the writer refuses gets as far as the store, which writes the card once.
      if (be.called("PutAddressObject")) {
        EXPECT_THAT(c.text, ::testing::HasSubstr("VERSION field missing"));
      }
    }
  }
}

TEST_F(CardDavTest, OptionsAndMethods) {
  auto col = serve({"OPTIONS", book});
  EXPECT_EQ(col.headers.get("DAV"), "1, 3, addressbook");
  EXPECT_EQ(col.headers.get("Allow").find("MKCALENDAR"), std::string::npos);
  // Nothing exists at this path, so creating it is the one thing offered besides OPTIONS.
  EXPECT_EQ(serve({"OPTIONS", book + "gone.vcf"}).headers.get("Allow"), "OPTIONS, PUT");

  // MKCOL gets as far as the backend, whose message is answered; the two methods after it are
  // expected to end in 501.
  auto mkcol = serve({"MKCOL", "/alice/addressbooks/new/"});
  EXPECT_EQ(mkcol.body, "403 Forbidden: address book creation only via config\n");
  EXPECT_EQ(serve({"MKCALENDAR", "/alice/addressbooks/new/"}).status, 501);
  EXPECT_EQ(serve({"COPY", book}).status, 501);

  // A calendar report aimed at an address book is well-formed XML but the wrong kind, hence 403
  // with a named condition and not 400.
  auto cal =
      serve({"REPORT", book, "<C:calendar-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\"/>"});
  EXPECT_EQ(cal.status, 403);
  EXPECT_THAT(cal.body, ::testing::HasSubstr("<D:supported-report/>"));
}

}  // namespace
}  // namespace dav::testing
