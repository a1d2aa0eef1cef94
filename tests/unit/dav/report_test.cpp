// The query REPORTs through the handlers: the decoded filter reaches the backend, free-busy is
// answered as text/calendar, and calendar-data / address-data answer the part that was asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dav/caldav.hpp"
#include "dav/carddav.hpp"
#include "ical/freebusy.hpp"
#include "ical/time.hpp"
#include "unit/dav/dav_test_util.hpp"
#include "unit/dav/fake_backend.hpp"

namespace dav::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sends query REPORTs to a CalDAV and a CardDAV handler that share one FakeBackend, and looks at
// both ends: what the fake recorded of the call, and the text that the client receives. The
// calendar holds one recurring event that can be expanded and one that cannot, so a failure on one
// object can be seen beside a good answer. Stored objects and expected answers are put together
// from the same text blocks. Times are written as UTC literals and turned into instants by At,
// which dereferences the parsed result unchecked and so takes well-formed values only.
ical::Instant At(const char* utc) {
  return *ical::PropertyTime(ical::Property{"DTSTART", {}, utc});
}

// Objects in the writer's order (properties by name), so that an object written whole reads
// as its stored text.
const std::string kHead = "BEGIN:VCALENDAR\r\nPRODID:-//test//EN\r\nVERSION:2.0\r\n";
// Closes what kHead opens. An expected answer that keeps only some components is built by joining
// kHead, the blocks that stay, and kEnd.
const std::string kEnd = "END:VCALENDAR\r\n";

// Daily at 10:00 for three days; the third instance moved to 12:00.
const std::string kMaster =
    "BEGIN:VEVENT\r\nDESCRIPTION:Daily\r\nDTEND:20240101T110000Z\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Standup\r\nUID:r\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n";
// RECURRENCE-ID names the slot that is replaced, 10:00 on 3 January, and DTSTART gives the new
// time, 12:00. It has no DESCRIPTION and no alarm of its own, so an expanded answer must not lend
// it those of the master.
const std::string kOverride =
    "BEGIN:VEVENT\r\nDTEND:20240103T130000Z\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240103T120000Z\r\nRECURRENCE-ID:20240103T100000Z\r\nSUMMARY:Standup moved\r\n"
    "UID:r\r\nEND:VEVENT\r\n";
// The rule yields 1, 2 and 3 January at 10:00, and the override replaces the last of these. Tests
// choose their ranges around these three days.
const std::string kStandup = kHead + kMaster + kOverride + kEnd;

// A rule that cannot be expanded.
const std::string kBroken = kHead +
                            "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\n"
                            "DTSTART:20240101T100000Z\r\nRRULE:FREQ=SOMETIMES\r\nUID:b\r\n"
                            "END:VEVENT\r\n" +
                            kEnd;

// Each test gets a fresh backend with one calendar of two events and one address book that starts
// out empty.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = be.addCalendar("alice", "work", "Work");
    // addEvent returns the path of the new object, which is also its key in be.events. The data is
    // put in afterwards through that key.
    standup = be.addEvent(work, "standup.ics", "\"1\"");
    be.events[standup].Data = MustParseCalendar(kStandup.c_str());
    // This object parses without trouble; its rule fails only when instances are computed.
    // Requests that need no expansion must therefore still return it.
    broken = be.addEvent(work, "broken.ics", "\"2\"");
    be.events[broken].Data = MustParseCalendar(kBroken.c_str());
    book = be.addBook("alice", "main", "Main");
  }

  // For the CalDAV handler only. Requests to the address book call Serve with card directly.
  Answer serve(Call c) { return Serve(cal, c); }

  // The calendar-data of each response of a REPORT, by href; a failed href gives its status.
  std::vector<std::string> dataOf(const Answer& a) {
    std::vector<std::string> out;
    for (const ResponseView& r : Responses(a.body)) {
      const XmlElement* data = r.prop(kNsCalDav, "calendar-data");
      // Joins href and content with a space so that one string comparison covers both. A failed
      // object reads as href, status line and description, which is the form kRefused has.
      out.push_back(r.href + " " + (data ? data->text : r.status + " " + r.description));
    }
    return out;
  }

  // Declared before the two handlers because they are constructed from it. As both use the same
  // backend, be.calls collects the calls of either one.
  FakeBackend be;
  CalDAVHandler cal{be, ""};
  CardDAVHandler card{be, ""};
  std::string work, standup, broken, book;
};

// Answers without calendar-data or address-data tell the backend that no object data is
// wanted, so that it need not read the objects; one that asks for it says so.
TEST_F(ReportTest, BackendsLearnWhetherObjectDataIsWanted) {
  // The %s marks where each case puts its properties. The filter names VCALENDAR alone, so it does
  // not narrow the result by component.
  const std::string query =
      "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>%s"
      "</D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter></C:calendar-query>";
  const std::string multiget =
      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>%s"
      "</D:prop><D:href>" +
      standup + "</D:href></C:calendar-multiget>";
  const std::string propfind = "<D:propfind xmlns:D=\"DAV:\"><D:prop>%s</D:prop></D:propfind>";
  struct Case {
    const char* method;
    std::string body;
    const char* props;
    bool wanted;
  };
  // Query and multiget appear with and without calendar-data, since each reaches the backend by
  // its own path. PROPFIND is there to show that listing a calendar for its etags does not ask for
  // the objects either.
  const Case cases[] = {
      {"REPORT", query, "<D:getetag/>", false},
      {"REPORT", query, "<D:getetag/><C:calendar-data/>", true},
      {"REPORT", multiget, "<D:getetag/>", false},
      {"REPORT", multiget, "<C:calendar-data/>", true},
      {"PROPFIND", propfind, "<D:getetag/>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.props);
    // Clears the value left by the case before. Without this, a request that never reached the
    // backend would pass the check below on an old value.
    be.lastWanted.reset();
    std::string body = c.body;
    // The marker has to be present in each body: if find came back empty-handed, replace would
    // throw.
    body.replace(body.find("%s"), 2, c.props);
    auto a = serve({c.method, work, body, {{"Depth", "1"}}});
    ASSERT_EQ(a.status, 207) << a.body;
    // Tells "the backend was asked without data" apart from "the backend was not asked", which a
    // plain comparison with false would mix up.
    ASSERT_TRUE(be.lastWanted);
    EXPECT_EQ(*be.lastWanted, c.wanted);
  }
}

TEST_F(ReportTest, CalendarQueryHandsTheDecodedFilterToTheBackend) {
  // The range sits on the inner VTODO filter, so the test can tell whether the nesting and the
  // place of the range survive decoding.
  auto a = serve({"REPORT",
                  work,
                  "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                  "<D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
                  "<C:comp-filter name=\"VTODO\"><C:time-range start=\"20240101T000000Z\" "
                  "end=\"20240201T000000Z\"/></C:comp-filter></C:comp-filter></C:filter>"
                  "</C:calendar-query>",
                  {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207) << a.body;
  // The log entry is the name of the call and the path of the calendar, which shows which
  // collection the query was sent to.
  EXPECT_TRUE(be.called("QueryCalendarObjects " + work));
  ASSERT_TRUE(be.lastCalendarQuery);
  // Refers into the recorded query, so the assertion above must come first. The sizes and the
  // optional range below are asserted for the same reason before they are used.
  const ical::CompFilter& top = be.lastCalendarQuery->filter;
  EXPECT_EQ(top.name, "VCALENDAR");
  ASSERT_EQ(top.comps.size(), 1u);
  EXPECT_EQ(top.comps[0].name, "VTODO");
  ASSERT_TRUE(top.comps[0].timeRange);
  EXPECT_EQ(top.comps[0].timeRange->start, At("20240101T000000Z"));
  EXPECT_EQ(top.comps[0].timeRange->end, At("20240201T000000Z"));
  auto rs = Responses(a.body);
  // Both objects hold events and the filter asks for to-dos, yet both come back: the fake does not
  // apply the filter. The test is about what is handed over, not about matching, and it fixes the
  // order, broken.ics first.
  EXPECT_THAT(Hrefs(rs), ElementsAre(broken, standup));
  // Without calendar-data in the request nothing is written.
  EXPECT_EQ(rs.at(0).prop(kNsCalDav, "calendar-data"), nullptr);
}

// RFC 4791 7.5.1, RFC 6352 8.3: the refusal names supported-collation in the report's namespace,
// before the backend is asked.
TEST_F(ReportTest, UnknownCollationIs403SupportedCollation) {
  auto c = serve({"REPORT", work,
                  "<C:calendar-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><C:filter>"
                  "<C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"X\"><C:text-match "
                  "collation=\"i;klingon\">a</C:text-match></C:prop-filter></C:comp-filter>"
                  "</C:filter></C:calendar-query>"});
  EXPECT_EQ(c.status, 403);
  // The prefix cal belongs to the response; the request used C for the same namespace. The
  // description repeats the refused collation so that a client can see which one it was.
  EXPECT_THAT(c.body, HasSubstr("<cal:supported-collation/><D:responsedescription>unsupported "
                                "collation: i;klingon</D:responsedescription>"));
  // The same refusal from the other handler, now as crd, the prefix of the CardDAV namespace in
  // answers.
  auto b = Serve(card, {"REPORT", book,
                        "<R:addressbook-query xmlns:R=\"urn:ietf:params:xml:ns:carddav\"><R:filter>"
                        "<R:prop-filter name=\"FN\"><R:text-match collation=\"x\">a</R:text-match>"
                        "</R:prop-filter></R:filter></R:addressbook-query>"});
  EXPECT_EQ(b.status, 403);
  EXPECT_THAT(b.body, HasSubstr("<crd:supported-collation/>"));
  // Filling the fixture leaves no entries in the log, so an empty list means that neither refusal
  // got as far as the backend.
  EXPECT_THAT(be.calls, IsEmpty());
}

// Covers 1 to 8 January, the same range as week in the test below, which is compared with what the
// backend received.
constexpr char kFreeBusyQuery[] =
    "<C:free-busy-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><C:time-range "
    "start=\"20240101T000000Z\" end=\"20240108T000000Z\"/></C:free-busy-query>";

// RFC 4791 7.10: advertised on calendars, answered 200 with the backend's VCALENDAR; refusals
// as statuses; not a report of address books.
TEST_F(ReportTest, FreeBusyQuery) {
  auto props = serve({"PROPFIND", work, Propfind("<D:supported-report-set/>"), {{"Depth", "0"}}});
  EXPECT_THAT(props.body, HasSubstr("<cal:free-busy-query/>"));

  const ical::TimeRange week{At("20240101T000000Z"), At("20240108T000000Z")};
  // Sets the answer that the fake will give. The calendar holds one busy hour on 2 January, so the
  // expected FREEBUSY line has exactly one period.
  be.freeBusy = ical::FreeBusyCalendar(
      {{At("20240102T100000Z"), At("20240102T110000Z"), ical::BusyType::Busy}}, week,
      At("20240101T000000Z"));
  auto ok = serve({"REPORT", work, kFreeBusyQuery, {{"Depth", "1"}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.get("Content-Type"), "text/calendar; charset=utf-8");
  // The body is compared with the writer's own output for the backend's calendar, so the handler
  // may neither add to it nor wrap it in a multistatus. The search for the FREEBUSY line then
  // makes sure that the text is not merely equal but holds the busy hour.
  EXPECT_EQ(ok.body, *ical::WriteCalendar(**be.freeBusy));
  EXPECT_THAT(ok.body, HasSubstr("FREEBUSY;FBTYPE=BUSY:20240102T100000Z/20240102T110000Z\r\n"));
  EXPECT_TRUE(be.called("FreeBusy " + work));
  ASSERT_TRUE(be.lastFreeBusy);
  // The range must arrive as the client wrote it, neither widened nor cut to the periods found.
  EXPECT_EQ(be.lastFreeBusy->start, week.start);
  EXPECT_EQ(be.lastFreeBusy->end, week.end);

  // An error from the backend keeps its status and becomes a plain text body. There is no 207 here
  // to carry it, because a free-busy answer has no responses per object.
  be.freeBusy = core::statusError(403, "access denied");
  auto denied = serve({"REPORT", work, kFreeBusyQuery});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "403 Forbidden: access denied\n");

  // The accepted and the denied query above have both called the backend. Clearing the log lets
  // the last expectation speak for the two refusals below alone.
  be.calls.clear();
  auto bare =
      serve({"REPORT", work, "<C:free-busy-query xmlns:C=\"urn:ietf:params:xml:ns:caldav\"/>"});
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, "400 Bad Request: free-busy-query needs a CALDAV:time-range\n");
  // The body is a valid free-busy query, so the refusal comes from the kind of collection it is
  // sent to. It names supported-report, unlike the 400 for a missing range.
  auto onBook = Serve(card, {"REPORT", book, kFreeBusyQuery});
  EXPECT_EQ(onBook.status, 403);
  EXPECT_THAT(onBook.body, HasSubstr("<D:supported-report/>"));
  EXPECT_THAT(be.calls, IsEmpty());
}

struct DataCase {
  const char* name;
  const char* request;            // the content of calendar-data
  // Listed in the order of the multiget, standup.ics and then broken.ics. The test swaps the two
  // for the query, so a case must give exactly both.
  std::vector<std::string> want;  // per href: "<href> <calendar-data>" or its status
};
// GoogleTest finds this through the namespace of its argument, so it has to stay beside DataCase.
// Failures then show the name of the case in place of the raw bytes of the struct.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

// Takes the stored objects from ReportTest and adds the parameter, so each case runs against a
// fresh backend.
class CalendarDataTest : public ReportTest, public ::testing::WithParamInterface<DataCase> {};

// RFC 4791 9.6: selections, expansion and the limited recurrence set, in a multiget and a query
// alike; an object whose expansion fails has its own response.
TEST_P(CalendarDataTest, AnswersWhatWasAsked) {
  // One prop is built for both reports, so a difference between their answers can come only from
  // the way each report is handled.
  const std::string prop = std::string("<D:prop><D:getetag/><C:calendar-data>") +
                           GetParam().request + "</C:calendar-data></D:prop>";
  // The answers to a multiget follow the order of its hrefs. An object that cannot be expanded
  // does not turn the whole answer into an error: the outer status stays 207.
  auto mg =
      serve({"REPORT", work,
             "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
                 prop + "<D:href>" + standup + "</D:href><D:href>" + broken +
                 "</D:href></C:calendar-multiget>"});
  ASSERT_EQ(mg.status, 207) << mg.body;
  std::vector<std::string> want;
  for (const std::string& w : GetParam().want) want.push_back(w);
  EXPECT_EQ(dataOf(mg), want);

  // The query carries no filter, so both objects are answered, this time in the order in which the
  // backend lists them.
  auto q = serve({"REPORT", work,
                  "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
                      prop + "</C:calendar-query>"});
  ASSERT_EQ(q.status, 207) << q.body;
  // The query lists broken.ics first.
  EXPECT_THAT(dataOf(q), ElementsAre(want.at(1), want.at(0)));
}

// Written out because the parameters are made outside any fixture, where the member work does not
// exist. It must equal the path that addCalendar returns for alice's calendar "work".
const std::string kWork = "/alice/calendars/work/";
// Spelled as dataOf writes a failed response: href, status line, description. The UID in the
// message is that of the object in kBroken.
const std::string kRefused = kWork +
                             "broken.ics HTTP/1.1 422 Unprocessable Entity cannot expand UID b: a "
                             "date, duration or recurrence rule is unreadable";

// Expanding from 2 to 4 January drops the first instance, replaces RRULE by a RECURRENCE-ID on the
// second, and gives the third as the override has it. Expansion comes before selection:
// ExpandThenSelect keeps DTSTART alone and still finds the moved 12:00 instance. Property names
// match in any case, as "description" does, and novalue keeps the name with an empty value. A
// component left without properties is still written, as the VEVENT of broken.ics in Selection
// shows. Limiting the recurrence set expands nothing, so broken.ics comes back whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalendarDataTest,
    ::testing::Values(
        DataCase{"Whole", "", {kWork + "standup.ics " + kStandup, kWork + "broken.ics " + kBroken}},
        // RFC 4791 9.6.1: exactly what is named, no DTSTAMP or UID unless asked for, and no
        // children but those named.
        DataCase{"Selection",
                 "<C:comp name=\"VCALENDAR\"><C:prop name=\"VERSION\"/><C:comp name=\"VEVENT\">"
                 "<C:prop name=\"SUMMARY\"/><C:prop name=\"description\" novalue=\"yes\"/>"
                 "<C:comp name=\"VALARM\"><C:prop name=\"TRIGGER\"/></C:comp></C:comp></C:comp>",
                 {kWork + "standup.ics BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
                          "DESCRIPTION:\r\nSUMMARY:Standup\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\n"
                          "END:VALARM\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:Standup moved\r\n"
                          "END:VEVENT\r\nEND:VCALENDAR\r\n",
                  kWork + "broken.ics BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
                          "END:VEVENT\r\nEND:VCALENDAR\r\n"}},
        // The example of RFC 4791 7.8.1: an empty comp is the whole component; props alone keep
        // no alarm.
        DataCase{"PropsWithoutCompsKeepNoAlarm",
                 "<C:comp name=\"VCALENDAR\"><C:prop name=\"VERSION\"/><C:comp name=\"VEVENT\">"
                 "<C:prop name=\"UID\"/><C:prop name=\"RRULE\"/></C:comp>"
                 "<C:comp name=\"VTIMEZONE\"/></C:comp>",
                 {kWork + "standup.ics BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
                          "RRULE:FREQ=DAILY;COUNT=3\r\nUID:r\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
                          "UID:r\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                  kWork + "broken.ics BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
                          "RRULE:FREQ=SOMETIMES\r\nUID:b\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"}},
        DataCase{"CalendarPropertiesOnly",
                 "<C:comp name=\"VCALENDAR\"><C:prop name=\"PRODID\"/><C:comp name=\"VTODO\"/>"
                 "</C:comp>",
                 {kWork + "standup.ics BEGIN:VCALENDAR\r\nPRODID:-//test//EN\r\nEND:VCALENDAR\r\n",
                  kWork + "broken.ics BEGIN:VCALENDAR\r\nPRODID:-//test//EN\r\nEND:VCALENDAR\r\n"}},
        DataCase{"Expand",
                 "<C:expand start=\"20240102T000000Z\" end=\"20240104T000000Z\"/>",
                 {kWork + "standup.ics " + kHead +
                      "BEGIN:VEVENT\r\nDESCRIPTION:Daily\r\nDTEND:20240102T110000Z\r\n"
                      "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\n"
                      "RECURRENCE-ID:20240102T100000Z\r\nSUMMARY:Standup\r\nUID:r\r\n"
                      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT5M\r\n"
                      "END:VALARM\r\nEND:VEVENT\r\n"
                      "BEGIN:VEVENT\r\nDTEND:20240103T130000Z\r\nDTSTAMP:20240101T000000Z\r\n"
                      "DTSTART:20240103T120000Z\r\nRECURRENCE-ID:20240103T100000Z\r\n"
                      "SUMMARY:Standup moved\r\nUID:r\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                  kRefused}},
        DataCase{"ExpandThenSelect",
                 "<C:comp name=\"VCALENDAR\"><C:comp name=\"VEVENT\"><C:prop name=\"DTSTART\"/>"
                 "</C:comp></C:comp><C:expand start=\"20240103T000000Z\" "
                 "end=\"20240110T000000Z\"/>",
                 {kWork + "standup.ics BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"
                          "DTSTART:20240103T120000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                  kRefused}},
        DataCase{"ExpandWithoutInstances",
                 "<C:expand start=\"20250101T000000Z\" end=\"20250102T000000Z\"/>",
                 {kWork + "standup.ics " + kHead + "END:VCALENDAR\r\n", kRefused}},
        // The override of 3 January is neither in the range nor does it overlap it.
        DataCase{
            "LimitRecurrenceSet",
            "<C:limit-recurrence-set start=\"20240104T000000Z\" end=\"20240105T000000Z\"/>",
            {kWork + "standup.ics " + kHead + kMaster + kEnd, kWork + "broken.ics " + kBroken}}),
    [](const auto& c) { return std::string(c.param.name); });

// RFC 6352 10.4: only the named properties (with any group), VERSION always.
TEST_F(ReportTest, AddressDataSelection) {
  const std::string path = be.addContact(book, "ada.vcf", "\"5\"");
  // The address is stored in a group, as ITEM1.EMAIL, while the request below names plain "email".
  // The card also has properties that nobody asks for, which must disappear.
  be.contacts[path].Card = MustParseCard(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ada\r\nITEM1.EMAIL:ada@example.org\r\n"
      "TEL:+1 555\r\nPHOTO:data:image/png;base64,AAAA\r\nUID:ada\r\nEND:VCARD\r\n");
  const std::string query =
      "<R:addressbook-query xmlns:D=\"DAV:\" xmlns:R=\"urn:ietf:params:xml:ns:carddav\">"
      "<D:prop><R:address-data><R:prop name=\"email\"/><R:prop name=\"PHOTO\" novalue=\"yes\"/>"
      "</R:address-data></D:prop></R:addressbook-query>";
  auto a = Serve(card, {"REPORT", book, query, {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207) << a.body;
  auto rs = Responses(a.body);
  ASSERT_EQ(rs.size(), 1u);
  const XmlElement* data = rs[0].prop(kNsCardDav, "address-data");
  ASSERT_NE(data, nullptr) << a.body;
  // EMAIL is kept with its group, PHOTO keeps its name but loses its value through novalue, and
  // VERSION is there without being named. FN, TEL and UID were not asked for and are gone, even
  // though the result is then no complete card.
  EXPECT_EQ(data->text,
            "BEGIN:VCARD\r\nVERSION:4.0\r\nITEM1.EMAIL:ada@example.org\r\nPHOTO:\r\nEND:VCARD\r\n");
}

// RFC 4791 7.8, RFC 6352 8.6: a query sent to one object (Depth 0) answers it when it matches,
// and nothing when it does not.
TEST_F(ReportTest, QueryOnOneObjectAnswersItWhenItMatches) {
  // Only the component name varies, so hit and miss differ in nothing but whether the stored
  // object contains it.
  const auto calendarQuery = [](const std::string& component) {
    return "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
           "<D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
           "<C:comp-filter name=\"" +
           component + "\"/></C:comp-filter></C:filter></C:calendar-query>";
  };
  auto hit = serve({"REPORT", standup, calendarQuery("VEVENT"), {{"Depth", "0"}}});
  ASSERT_EQ(hit.status, 207) << hit.body;
  EXPECT_THAT(Hrefs(Responses(hit.body)), ElementsAre(standup));
  // The one object is matched without the collection query of the backend. The fake answers that
  // query unfiltered, so the miss below would otherwise return the event.
  EXPECT_FALSE(be.called("QueryCalendarObjects"));
  // The object exists but holds only events. Not matching is an empty 207, which differs from the
  // 404 for a missing object at the end of this test.
  auto miss = serve({"REPORT", standup, calendarQuery("VTODO"), {{"Depth", "0"}}});
  ASSERT_EQ(miss.status, 207) << miss.body;
  EXPECT_THAT(Responses(miss.body), IsEmpty());

  const std::string ada = be.addContact(book, "ada.vcf", "\"5\"");
  be.contacts[ada].Card = MustParseCard("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nEND:VCARD\r\n");
  // The text-match names neither a collation nor a match type, so the defaults apply: "ada" has to
  // find the stored "Ada" regardless of case.
  const auto cardQuery = [](const std::string& name) {
    return "<R:addressbook-query xmlns:D=\"DAV:\" xmlns:R=\"urn:ietf:params:xml:ns:carddav\">"
           "<D:prop><D:getetag/></D:prop><R:filter><R:prop-filter name=\"FN\"><R:text-match>" +
           name + "</R:text-match></R:prop-filter></R:filter></R:addressbook-query>";
  };
  EXPECT_THAT(
      Hrefs(Responses(Serve(card, {"REPORT", ada, cardQuery("ada"), {{"Depth", "0"}}}).body)),
      ElementsAre(ada));
  EXPECT_THAT(Responses(Serve(card, {"REPORT", ada, cardQuery("bob"), {{"Depth", "0"}}}).body),
              IsEmpty());
  // The calendar exists but the object does not. The request fails as a whole with 404, even
  // though the filter is one that a stored event would satisfy.
  auto missing = serve({"REPORT", work + "none.ics", calendarQuery("VEVENT"), {{"Depth", "0"}}});
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace dav::testing
