// The bytes of multistatus answers: listings and multigets are written member by member with
// shared pieces, so these pin the whole answer, not only what the parser reads back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dav/caldav.hpp"
#include "unit/dav/dav_test_util.hpp"
#include "unit/dav/fake_backend.hpp"

namespace dav::testing {
namespace {

// The root binds all five prefixes, which is why the expected members below use D, cal and apl
// without declaring them.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" "
    "xmlns:cal=\"urn:ietf:params:xml:ns:caldav\" xmlns:crd=\"urn:ietf:params:xml:ns:carddav\" "
    "xmlns:apl=\"http://apple.com/ns/ical/\" xmlns:cso=\"http://calendarserver.org/ns/\">\n";
const std::string kTail = "</D:multistatus>\n";
// This and kNotFound also close the propstat that response() opens.
const std::string kOk = "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
const std::string kNotFound = "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
// The privileges expected on a member whose Writable is false; kWrite is the set for the writable
// ones and for alice's collection itself.
const std::string kRead =
    "<D:current-user-privilege-set><D:privilege><D:read/></D:privilege>"
    "</D:current-user-privilege-set>";
const std::string kWrite =
    "<D:current-user-privilege-set><D:privilege><D:read/></D:privilege><D:privilege><D:write/>"
    "</D:privilege><D:privilege><D:write-properties/></D:privilege><D:privilege>"
    "<D:write-content/></D:privilege><D:privilege><D:bind/></D:privilege><D:privilege><D:unbind/>"
    "</D:privilege></D:current-user-privilege-set>";
// Carriage returns appear as character references because an XML parser turns a raw CRLF into a
// bare LF, which would change the iCalendar text. The ampersand and angle brackets in SUMMARY are
// escaped as well.
const std::string kData =
    "<cal:calendar-data>BEGIN:VCALENDAR&#13;\nPRODID:-//test//EN&#13;\nVERSION:2.0&#13;\n"
    "BEGIN:VEVENT&#13;\nDTSTAMP:20240101T000000Z&#13;\nDTSTART:20240102T100000Z&#13;\n"
    "SUMMARY:Tea &amp; &lt;cake&gt;&#13;\nUID:a&#13;\nEND:VEVENT&#13;\nEND:VCALENDAR&#13;\n"
    "</cal:calendar-data>";
const std::string kType = "<D:getcontenttype>text/calendar; charset=utf-8</D:getcontenttype>";

// Takes the bare user name and builds the principal path, so "alice" gives /alice/.
std::string owner(const std::string& user) {
  return "<D:owner><D:href>/" + user + "/</D:href></D:owner>";
}

// Builds one expected response line. The href must already be percent-encoded and XML-escaped. An
// empty found or missing list leaves out its whole propstat, as the Propname case needs, where
// nothing is reported as 404.
std::string response(const std::string& href, const std::string& found,
                     const std::string& missing = "") {
  std::string out = "<D:response><D:href>" + href + "</D:href>";
  if (!found.empty()) out += "<D:propstat><D:prop>" + found + "</D:prop>" + kOk;
  if (!missing.empty()) out += "<D:propstat><D:prop>" + missing + "</D:prop>" + kNotFound;
  return out + "</D:response>\n";
}

// Members that differ in writability, entity tag and owner, one after the other, so that
// whatever a listing shares between members must follow each change.
class MultistatusBytesTest : public ::testing::Test {
 protected:
  // In listing order the members are a (writable, tagged), b (read-only, tagged), e (writable,
  // untagged). Privileges thus go from write to read and back, and a value carried over from the
  // previous member would show up in the bytes.
  void SetUp() override {
    work = be.addCalendar("alice", "work", "Work");
    a = be.addEvent(work, "a.ics", "\"5\"");
    // The name needs both kinds of escaping in an href: the space becomes %20 and the ampersand
    // becomes &amp;. The angle brackets in the tag need XML escaping too.
    b = be.addEvent(work, "b&c d.ics", "\"<6>\"");
    be.events[b].Writable = false;
    // An empty tag counts as no tag: getetag is then expected in the 404 propstat, not as an empty
    // value under 200.
    e = be.addEvent(work, "e.ics", "");
    // Bob's event is fetched between two of alice's in the multiget, so the owner has to change
    // and change back.
    bobs = be.addEvent(be.addCalendar("bob", "x", "X"), "y.ics", "\"7\"");
  }

  FakeBackend be;
  CalDAVHandler handler{be, ""};
  std::string work, a, b, e, bobs;
};

TEST_F(MultistatusBytesTest, AnswersAreWrittenExactly) {
  // Properties the server does not know are written back with a namespace declaration of their
  // own. The request's prefix X is not kept, and a name in no namespace gets an empty xmlns.
  const std::string unknown = "<x:foo xmlns:x=\"urn:x\"/><bare xmlns=\"\"/>";
  const std::string aHref = "/alice/calendars/work/a.ics";
  // The ampersand is written as an XML entity and not as %26, although the multiget below asks for
  // this object with %26. The answer's href is built from the path, not copied from the request.
  const std::string bHref = "/alice/calendars/work/b&amp;c%20d.ics";
  // SCOPED_TRACE prints the name, since a mismatch in such long bodies does not tell which request
  // caused it.
  struct Case {
    const char* name;
    Call call;
    std::string body;
  };
  // Depth1 expects the collection first, itself without a getetag, then the members. Multiget
  // keeps request order: a, the missing one, bob's, b. Allprop puts the included privileges after
  // the standard properties and reports the unsupported quota property as 404. Propname gives
  // empty elements and no values. Proppatch refuses everything, but in two propstats, because the
  // protected getetag has a different error from the properties that are merely not settable; the
  // answer as a whole is still 207.
  const Case cases[] = {
      {"Depth1",
       {"PROPFIND",
        work,
        Propfind("<D:getetag/><D:owner/><D:current-user-privilege-set/><X:foo xmlns:X=\"urn:x\"/>"
                 "<bare xmlns=\"\"/>"),
        {{"Depth", "1"}}},
       kHead + response(work, owner("alice") + kWrite, "<D:getetag/>" + unknown) +
           response(aHref, "<D:getetag>\"5\"</D:getetag>" + owner("alice") + kWrite, unknown) +
           response(bHref, "<D:getetag>\"&lt;6&gt;\"</D:getetag>" + owner("alice") + kRead,
                    unknown) +
           response("/alice/calendars/work/e.ics", owner("alice") + kWrite,
                    "<D:getetag/>" + unknown) +
           kTail},
      {"Multiget",
       {"REPORT", work,
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
        "<D:getetag/><C:calendar-data/><D:getcontenttype/><D:owner/>"
        "<A:calendar-color xmlns:A=\"http://apple.com/ns/ical/\"/></D:prop><D:href>" +
            a + "</D:href><D:href>" + work + "missing.ics</D:href><D:href>" + bobs +
            "</D:href><D:href>/alice/calendars/work/b%26c%20d.ics</D:href></C:calendar-multiget>"},
       kHead +
           response(aHref, "<D:getetag>\"5\"</D:getetag>" + kData + kType + owner("alice"),
                    "<apl:calendar-color/>") +
           "<D:response><D:href>/alice/calendars/work/missing.ics</D:href><D:status>HTTP/1.1 404 "
           "Not Found</D:status><D:responsedescription>calendar object not found"
           "</D:responsedescription></D:response>\n" +
           response(bobs, "<D:getetag>\"7\"</D:getetag>" + kData + kType + owner("bob"),
                    "<apl:calendar-color/>") +
           response(bHref, "<D:getetag>\"&lt;6&gt;\"</D:getetag>" + kData + kType + owner("alice"),
                    "<apl:calendar-color/>") +
           kTail},
      {"Allprop",
       {"PROPFIND",
        a,
        "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:current-user-privilege-set/>"
        "<D:quota-used-bytes/></D:include></D:propfind>",
        {{"Depth", "0"}}},
       kHead +
           response(aHref,
                    "<D:resourcetype/>" + kType +
                        "<D:getetag>\"5\"</D:getetag><D:current-user-principal><D:href>/alice/"
                        "</D:href></D:current-user-principal>" +
                        owner("alice") + kWrite,
                    "<D:quota-used-bytes/>") +
           kTail},
      {"Propname",
       {"PROPFIND", b, "<propfind xmlns=\"DAV:\"><propname/></propfind>", {{"Depth", "0"}}},
       kHead +
           response(bHref,
                    "<D:resourcetype/><D:getcontenttype/><D:getetag/><D:current-user-principal/>"
                    "<D:current-user-privilege-set/><D:owner/>") +
           kTail},
      {"Proppatch",
       {"PROPPATCH", a,
        "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:getetag>x</D:getetag>"
        "<D:displayname>y</D:displayname><Z:q xmlns:Z=\"urn:z\">1</Z:q></D:prop></D:set>"
        "</D:propertyupdate>"},
       kHead + "<D:response><D:href>" + aHref +
           "</D:href><D:propstat><D:prop><D:getetag/></D:prop><D:status>HTTP/1.1 403 Forbidden"
           "</D:status><D:error><D:cannot-modify-protected-property/></D:error></D:propstat>"
           "<D:propstat><D:prop><D:displayname/><x:q xmlns:x=\"urn:z\"/></D:prop><D:status>"
           "HTTP/1.1 403 Forbidden</D:status><D:responsedescription>properties are set in the "
           "server configuration</D:responsedescription></D:propstat></D:response>\n" +
           kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectations that follow do not abort, so one wrong body leaves the remaining cases
    // running.
    const Answer got = Serve(handler, c.call);
    EXPECT_EQ(got.status, 207);
    EXPECT_EQ(got.body, c.body);
  }
}

// Records each write, as a writer that sends the answer on would see it.
class PieceWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override { status_ = status; }
  // Copies the bytes, as the view need not outlive the call, and keeps the boundaries between
  // writes for the test to measure.
  void write(std::string_view bytes) override { pieces.emplace_back(bytes); }

  std::vector<std::string> pieces;

 private:
  http::Headers headers_;
  int status_ = 0;
};

// A long listing goes out in pieces of about 64 KiB, each written once.
TEST_F(MultistatusBytesTest, LongListingIsSentInPieces) {
  // The listing starts with the collection itself, hence want does too.
  const std::string big = be.addCalendar("alice", "big", "Big");
  std::vector<std::string> want = {big};
  for (int i = 0; i < 2000; ++i) {
    // Starting at 10000 gives all names five digits, so path order equals creation order and want
    // needs no sorting.
    const std::string n = std::to_string(10000 + i);
    want.push_back(be.addEvent(big, n + ".ics", '"' + n + '"'));
  }
  // Built by hand because the test has to pass its own writer. The principal that goes with the
  // request must therefore be set here as well.
  http::Request r;
  r.method = "PROPFIND";
  r.path = r.target = big;
  r.body = Propfind("<D:getetag/>");
  r.headers.add("Depth", "1");
  r.ctx = r.ctx.withPrincipal("/alice/");
  PieceWriter w;
  handler.serve(w, r);
  // A member takes about 180 bytes here, so 2000 of them make some 360 KB, or five to six pieces.
  // Requiring more than two ensures that the size checks below really run.
  ASSERT_GT(w.pieces.size(), 2u);
  std::string body;
  for (std::size_t i = 0; i < w.pieces.size(); ++i) {
    // The last piece holds whatever is left and may be of any size. The others must reach 65536
    // bytes, and the 512 on top leave room for the member that crosses the mark.
    if (i + 1 < w.pieces.size()) {
      EXPECT_GE(w.pieces[i].size(), 65536u) << i;
      EXPECT_LT(w.pieces[i].size(), 65536u + 512) << i;
    }
    body += w.pieces[i];
  }
  // Parsing the joined pieces shows that no member was lost, repeated or reordered where one piece
  // ends and the next begins.
  EXPECT_THAT(Hrefs(Responses(body)), ::testing::ElementsAreArray(want));
}

}  // namespace
}  // namespace dav::testing
