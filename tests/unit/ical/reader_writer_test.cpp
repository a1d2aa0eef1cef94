/*
 * Runs the iCalendar and vCard reader and writer against each other and against exact expected
 * texts. Text passes through a Parse function into a tree of Component objects, which hold
 * properties by name and child components, and comes back out through a Write function. The reader
 * judges syntax and names the faulty line, while the writer judges whether the tree may be stored,
 * so several tests read a text successfully and then expect the write to be refused. Tables of
 * cases drive the parameterised suites. The tests at the end check what the partial and feed
 * writers leave in the caller's string after a refusal.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ical/ical.hpp"
#include "ical_test_util.hpp"

namespace ical {
namespace {

using testing::Crlf;
using testing::Diff;
using testing::ReadFixture;
using namespace std::string_literals;

// One sample for the round trip: a fixture and how to treat it. The instances below fill the
// fields by position, so swapping the two flags would still compile.
struct RoundTripCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // characters GoogleTest accepts there.
  const char* name;
  const char* file;
  // Picks the parser and the writer together: true for ParseVCard with WriteVCard, false for
  // ParseCalendar with WriteCalendar.
  bool vcard;
  bool normalised;  // already in the writer's layout: output equals input byte for byte
};

// Needs no state of its own; it exists to tie the RoundTripCase parameter to the test body.
class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Reading, writing and reading again keeps every component, property, parameter and value;
// the writer's output is a fixed point of read+write.
TEST_P(RoundTripTest, WriterOutputReadsBackToTheSameTree) {
  const RoundTripCase& c = GetParam();
  std::string input = ReadFixture(c.file);
  // The result tests true on success and then holds a pointer to the root, which is why the
  // component itself is reached with two dereferences. The ASSERT after each step keeps a failed
  // result from being dereferenced.
  auto first = c.vcard ? ParseVCard(input) : ParseCalendar(input);
  ASSERT_TRUE(first) << first.error().text();
  auto written = c.vcard ? WriteVCard(**first) : WriteCalendar(**first);
  ASSERT_TRUE(written) << written.error().text();
  auto second = c.vcard ? ParseVCard(*written) : ParseCalendar(*written);
  ASSERT_TRUE(second) << second.error().text();
  // Diff describes the first difference it is asked about as text, so comparing with an empty
  // string makes a failure print what changed instead of just reporting inequality.
  EXPECT_EQ(Diff(**first, **second), "");
  auto rewritten = c.vcard ? WriteVCard(**second) : WriteCalendar(**second);
  ASSERT_TRUE(rewritten);
  // This holds for samples in a foreign layout too: the first write may reorder or unfold the
  // input, but a second write must change nothing more.
  EXPECT_EQ(*rewritten, *written);
  // For the other samples the text is expected to differ from the input, for example where the
  // fixture has folded lines or bare line feeds, so just the tree and the second write are
  // compared.
  if (c.normalised) {
    EXPECT_EQ(*written, input);
  }
  EXPECT_EQ(written->find('\n'), written->find("\r\n") + 1) << "every line ends in CR LF";
}

// The two flags are vcard and then normalised. The first four calendars are compared byte for byte
// with their fixtures, so editing one of those files out of the writer's order, such as UID before
// DTSTAMP, makes its test fail.
INSTANTIATE_TEST_SUITE_P(
    Samples, RoundTripTest,
    ::testing::Values(RoundTripCase{"EventWithTimeZone", "ical/event_timezone.ics", false, true},
                      RoundTripCase{"RecurringWithOverride", "ical/recurring_overrides.ics", false,
                                    true},
                      RoundTripCase{"Tasks", "ical/task.ics", false, true},
                      RoundTripCase{"AlarmsAndAttendees", "ical/alarms.ics", false, true},
                      RoundTripCase{"FoldedClientText", "ical/folded_client.ics", false, false},
                      RoundTripCase{"BareLineFeeds", "ical/lf_tabs.ics", false, false},
                      RoundTripCase{"VCard30WithPhoto", "vcard/contact_v3.vcf", true, false},
                      RoundTripCase{"VCard40WithPhoto", "vcard/contact_v4.vcf", true, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Reader, BuildsTheComponentTree) {
  auto cal = ParseCalendar(ReadFixture("ical/event_timezone.ics"));
  ASSERT_TRUE(cal) << cal.error().text();
  const Component& c = **cal;
  EXPECT_EQ(c.name, "VCALENDAR");
  EXPECT_EQ(c.value("PRODID"), "-//Example Corp.//Calendar 4.2//EN");
  // Children keep the order of the file, so the time zone is at index 0 and the event at index 1.
  // The size is asserted first because the indexing below has no bounds check.
  ASSERT_EQ(c.children.size(), 2u);
  EXPECT_EQ(c.children[0]->name, "VTIMEZONE");
  ASSERT_EQ(c.children[0]->children.size(), 2u);
  EXPECT_EQ(c.children[0]->children[1]->name, "STANDARD");
  const Component& ev = *c.children[1];
  // Values stay raw: escapes are resolved only on request.
  EXPECT_EQ(ev.value("DESCRIPTION"),
            "Quarterly planning\\, part 2.\\nBring the numbers\\; and coffee.");
  // The lookups use lower case on purpose: names are stored in upper case, and both prop and param
  // have to match them whatever the case of the argument.
  const Property* start = ev.prop("dtstart");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->param("tzid"), "Europe/Berlin");
  EXPECT_EQ(ev.prop("ORGANIZER")->value, "mailto:anna@example.com");
}

// RFC 5545 3.1: a line break followed by one space or tab is removed, also in the middle of a
// UTF-8 sequence; names are case-insensitive and kept in upper case.
TEST(Reader, UnfoldsLinesAndUpperCasesNames) {
  auto cal = ParseCalendar(ReadFixture("ical/folded_client.ics"));
  ASSERT_TRUE(cal) << cal.error().text();
  const Component& ev = *(*cal)->children.at(0);
  // The backslashes before the comma and the semicolon are part of the expected value, because the
  // reader joins folded lines but leaves escapes alone.
  std::string sentence =
      "Über den Fluss nach Kraków – Straßenbahn 7\\, dann zu Fuß. Treffpunkt am Café „Zur "
      "Brücke“\\; bitte pünktlich sein.";
  // The sentence comes three times with one space between. A fold that lost a byte of a multi-byte
  // letter, or kept its leading space, would show up as a mismatch here.
  EXPECT_EQ(ev.value("DESCRIPTION"), sentence + " " + sentence + " " + sentence);
  const Property* summary = ev.prop("SUMMARY");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->name, "SUMMARY");
  EXPECT_EQ(summary->param("LANGUAGE"), "de");
  // Upper-casing stops at names: the parameter value stays "date" in lower case, as the client
  // wrote it.
  EXPECT_EQ(ev.prop("DTSTART")->param("VALUE"), "date");

  std::string note;
  // Six characters thirty times give a value of 180 characters, full of the three separators that
  // end a parameter value or the parameter list when they stand outside quotes.
  for (int i = 0; i < 30; ++i) note += "a:b;c,";
  const Property* longParam = ev.prop("X-LONG-PARAM");
  ASSERT_NE(longParam, nullptr);
  // The result is a list with one entry. Splitting at the commas inside the quotes would give 31
  // entries instead.
  EXPECT_EQ(longParam->params.at("X-NOTE"), std::vector<std::string>{note});
  EXPECT_EQ(longParam->value, std::string(100, 'v'));

  auto out = WriteCalendar(**cal);
  ASSERT_TRUE(out);
  // The line breaks on both sides of the searched text prove that this is a whole line with
  // nothing before or after it.
  EXPECT_NE(out->find("\r\nSUMMARY;LANGUAGE=de:Ausflug nach Kraków\r\n"), std::string::npos);
  // The writer does not fold. This line has 21 characters up to the opening quote, 180 in the
  // note, 2 for the closing quote and colon and 100 in the value, so 303 in one unbroken piece.
  EXPECT_NE(out->find("\r\nX-LONG-PARAM;X-NOTE=\"" + note + "\":" + std::string(100, 'v') + "\r\n"),
            std::string::npos);
}

TEST(Reader, AcceptsBareLineFeedsTabFoldsAndBlankLines) {
  auto cal = ParseCalendar(ReadFixture("ical/lf_tabs.ics"));
  ASSERT_TRUE(cal) << cal.error().text();
  // The missing space in "witha" is correct: a fold takes away the line break and the one tab
  // after it and puts nothing in their place.
  EXPECT_EQ((*cal)->children.at(0)->value("SUMMARY"), "Folded witha tab");
  auto out = WriteCalendar(**cal);
  ASSERT_TRUE(out);
  // Comparing the whole output shows that blank lines leave no trace, bare line feeds become CR
  // LF, and properties come out sorted by name.
  EXPECT_EQ(*out, Crlf({"BEGIN:VCALENDAR", "PRODID:-//LF Producer//EN", "VERSION:2.0",
                        "BEGIN:VEVENT", "DTSTAMP:20240601T000000Z", "DTSTART:20240601T100000Z",
                        "SUMMARY:Folded witha tab", "UID:lf-1@example.com", "END:VEVENT",
                        "END:VCALENDAR"}));
}

TEST(Reader, SplitsParameterValuesAtCommasOutsideQuotes) {
  // The two adjacent literals form a single ATTENDEE line. It combines a list of quoted values, a
  // comma within quotes, a lower-case name and a parameter with nothing after the equals sign.
  auto cal = ParseCalendar(Crlf({"BEGIN:VCALENDAR", "BEGIN:VEVENT",
                                 "ATTENDEE;MEMBER=\"mailto:a@x.org\",\"mailto:b@x.org\";CN=\"Doe, "
                                 "J\";x-empty=:mailto:c@x.org",
                                 "END:VEVENT", "END:VCALENDAR"}));
  ASSERT_TRUE(cal) << cal.error().text();
  const Property* att = (*cal)->children.at(0)->prop("ATTENDEE");
  ASSERT_NE(att, nullptr);
  EXPECT_EQ(att->params.at("MEMBER"),
            (std::vector<std::string>{"mailto:a@x.org", "mailto:b@x.org"}));
  EXPECT_EQ(att->param("CN"), "Doe, J");
  // An empty value is stored as a list holding one empty string, not as an empty list, so the
  // parameter still counts as present and can be written back.
  EXPECT_EQ(att->params.at("X-EMPTY"), std::vector<std::string>{""});
  // The value starts after the first colon outside quotes. The colons in the quoted MEMBER values
  // do not end the parameters, and the one after "mailto" belongs to the value.
  EXPECT_EQ(att->value, "mailto:c@x.org");
}

// Names that come again after others (not as the writer lays them out) still gather in one
// entry, properties and parameters alike, whatever their case.
TEST(Reader, KeepsSeveralPropertiesOfOneNameInOrder) {
  // ATTENDEE appears three times with SUMMARY in between, and its first line names ROLE twice in
  // different case with two other parameters in between.
  auto cal = ParseCalendar(
      Crlf({"BEGIN:VCALENDAR", "BEGIN:VEVENT",
            "ATTENDEE;ROLE=CHAIR;CN=Z;X-a=1;role=x:mailto:z@x.org", "SUMMary:s",
            "attendee:mailto:a@x.org", "ATTENDEE:mailto:b@x.org", "END:VEVENT", "END:VCALENDAR"}));
  ASSERT_TRUE(cal);
  const Component& ev = *(*cal)->children.at(0);
  // The size of props counts distinct names, not lines: four property lines give the two entries
  // ATTENDEE and SUMMARY.
  EXPECT_EQ(ev.props.size(), 2u);
  const PropertyList& list = ev.props.at("ATTENDEE");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].value, "mailto:z@x.org");
  EXPECT_EQ(list[1].value, "mailto:a@x.org");
  EXPECT_EQ(list[2].value, "mailto:b@x.org");
  // Four parameters were given, but "ROLE" and "role" share an entry, which leaves ROLE, CN and
  // X-A. The values of the merged entry keep the order in which they were read.
  EXPECT_EQ(list[0].params.size(), 3u);
  EXPECT_EQ(list[0].params.at("ROLE"), (std::vector<std::string>{"CHAIR", "x"}));
  EXPECT_EQ(list[0].params.at("X-A"), std::vector<std::string>{"1"});
  EXPECT_EQ(ev.value("SUMMARY"), "s");
}

// One malformed input with the exact message it must produce. The input comes either from a
// fixture or from the text given in the table.
struct ReaderErrorCase {
  const char* name;
  const char* file;  // fixture under tests/data, or "" to use `text`
  const char* text;
  bool vcard;
  // Compared with the full message, including the "ical:" or "vcard:" prefix and the line number,
  // so rewording an error in the reader means changing this table too.
  const char* error;
};

class ReaderErrorTest : public ::testing::TestWithParam<ReaderErrorCase> {};

TEST_P(ReaderErrorTest, NamesTheLineAndTheFault) {
  const ReaderErrorCase& c = GetParam();
  // Tests the first character of the path, so an empty string selects the inline text. Both
  // pointers must be non-null, which is why unused fields are given as "".
  std::string text = *c.file ? ReadFixture(c.file) : std::string(c.text);
  auto r = c.vcard ? ParseVCard(text) : ParseCalendar(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), c.error);
  // A syntax error carries just its text; no status object comes with it.
  EXPECT_EQ(r.error().status(), nullptr);
}

std::string deeplyNested() {
  std::string s = "BEGIN:VCALENDAR\r\n";
  for (int i = 0; i < 40; ++i) s += "BEGIN:X-NEST\r\n";
  return s;
}
// ReaderErrorCase keeps the bare pointer from c_str(), so the string has to live as long as the
// table. A temporary would be gone before the test runs.
const std::string kDeep = deeplyNested();

INSTANTIATE_TEST_SUITE_P(
    Broken, ReaderErrorTest,
    ::testing::Values(
        ReaderErrorCase{"EndDoesNotMatch", "ical/broken/missing_end.ics", "", false,
                        "ical: line 5: END:VCALENDAR does not match BEGIN:VEVENT"},
        ReaderErrorCase{"Unclosed", "ical/broken/unclosed.ics", "", false,
                        "ical: line 5: missing END:VCALENDAR"},
        ReaderErrorCase{"NoColon", "ical/broken/no_colon.ics", "", false,
                        "ical: line 4: no ':' in the content line"},
        ReaderErrorCase{"UnterminatedQuote", "ical/broken/unterminated_quote.ics", "", false,
                        "ical: line 3: unterminated quoted parameter value"},
        ReaderErrorCase{"SecondCalendar", "ical/broken/two_calendars.ics", "", false,
                        "ical: line 5: a second VCALENDAR after the first; one per resource"},
        ReaderErrorCase{"PropertyBeforeBegin", "ical/broken/outside.ics", "", false,
                        "ical: line 1: content line outside of a component"},
        ReaderErrorCase{"NotACalendar", "ical/broken/not_a_calendar.ics", "", false,
                        "ical: line 1: expected BEGIN:VCALENDAR"},
        ReaderErrorCase{"BadPropertyName", "ical/broken/bad_name.ics", "", false,
                        "ical: line 2: invalid property name"},
        ReaderErrorCase{"ParameterWithoutValue", "ical/broken/param_without_value.ics", "", false,
                        "ical: line 3: parameter VALUE has no value"},
        ReaderErrorCase{"Empty", "ical/broken/empty.ics", "", false,
                        "ical: no BEGIN:VCALENDAR found"},
        ReaderErrorCase{"OnlyBlankLines", "", "\r\n\n\r\n", false,
                        "ical: no BEGIN:VCALENDAR found"},
        ReaderErrorCase{"EndWithoutBegin", "", "END:VEVENT\r\n", false,
                        "ical: line 1: END:VEVENT without BEGIN"},
        ReaderErrorCase{"EmptyComponentName", "", "BEGIN:\r\n", false,
                        "ical: line 1: component name missing"},
        ReaderErrorCase{"BadComponentName", "", "BEGIN:VCALENDAR\r\nBEGIN:V EVENT\r\n", false,
                        "ical: line 2: invalid component name"},
        ReaderErrorCase{"NonAsciiPropertyName", "", "BEGIN:VCALENDAR\r\nX-\xC3\x84:v\r\n", false,
                        "ical: line 2: invalid property name"},
        ReaderErrorCase{"NonAsciiComponentName", "", "BEGIN:VCALENDAR\r\nBEGIN:X-\xC3\x84\r\n",
                        false, "ical: line 2: invalid component name"},
        ReaderErrorCase{"NonAsciiParameterName", "", "BEGIN:VCALENDAR\r\nX-A;\xC3\x84=1:v\r\n",
                        false, "ical: line 2: invalid parameter name"},
        ReaderErrorCase{"BadParameterName", "", "BEGIN:VCALENDAR\r\nX-A;=1:v\r\n", false,
                        "ical: line 2: invalid parameter name"},
        ReaderErrorCase{"TextAfterQuotedValue", "", "BEGIN:VCALENDAR\r\nX-A;P=\"q\"r:v\r\n", false,
                        "ical: line 2: unexpected character after a quoted parameter value"},
        ReaderErrorCase{"QuoteInsideValue", "", "BEGIN:VCALENDAR\r\nX-A;P=q\"r\":v\r\n", false,
                        "ical: line 2: double quote inside a parameter value"},
        ReaderErrorCase{"NoValueAfterParameters", "", "BEGIN:VCALENDAR\r\nX-A;P=\"a:b\"\r\n", false,
                        "ical: line 2: missing ':' before the value"},
        ReaderErrorCase{"LineNumberCountsFoldedLines", "",
                        "BEGIN:VCALENDAR\r\nX-A:1\r\n 2\r\n 3\r\nX A:1\r\n", false,
                        "ical: line 5: invalid property name"},
        ReaderErrorCase{"NestedTooDeeply", "", kDeep.c_str(), false,
                        "ical: line 33: components nested too deeply"},
        ReaderErrorCase{"VCardUnclosed", "vcard/broken/unclosed.vcf", "", true,
                        "vcard: line 3: missing END:VCARD"},
        ReaderErrorCase{"VCardGivenACalendar", "vcard/broken/calendar.vcf", "", true,
                        "vcard: line 1: expected BEGIN:VCARD"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Reader, AcceptsTrailingBlankLinesAndAByteOrderMark) {
  // The byte order mark stands in a literal of its own because a hex escape takes in every hex
  // digit after it: joined to "BEGIN", the last escape would swallow the B and the E. The final
  // line holds two spaces and still counts as blank.
  auto cal = ParseCalendar(
      "\xEF\xBB\xBF"
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n\r\n  \r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  EXPECT_EQ((*cal)->children.size(), 1u);
}

// A PUT reads under the object limits: an object at a limit reads whole, one past it stops at the
// line that passes it (and never builds the rest), and the same text reads without limits.
TEST(Reader, StopsAtTheLineThatPassesALimit) {
  std::string many = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\n";  // lines 1-3
  for (int i = 0; i < 4; ++i) many += "X;A=1:v\r\n";                  // lines 4-7
  // This line adds one property and three parameter values, since the list in A counts as two. The
  // totals become 6 properties and 7 values, so one text can pass either limit on the same line.
  many += "X;A=1,2;B=3:v\r\n";                                        // line 8
  many += "BEGIN:VALARM\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  struct Case {
    const char* name;
    ParseLimits limits;
    const char* error;  // "" when the object reads
  };
  const Case cases[] = {
      {"NoLimits", {0, 0}, ""},
      {"AtTheLimits", {7, 3}, ""},
      {"Properties", {5, 0}, "ical: line 8: more than 5 properties"},
      {"ParameterValues", {6, 0}, "ical: line 8: more than 6 parameter values"},
      {"Components", {0, 2}, "ical: line 9: more than 2 components"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message, because the cases share one test body.
    SCOPED_TRACE(c.name);
    auto r = ParseCalendarWithin(many, c.limits);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.object) << r.object.error().text();
      EXPECT_FALSE(r.overLimit);
      ASSERT_EQ((*r.object)->children.size(), 1u);
      EXPECT_EQ((*r.object)->children[0]->props.at("X").size(), 5u);
      continue;
    }
    ASSERT_FALSE(r.object);
    // The flag lets a caller tell an object that is too large from one that is malformed without
    // looking at the message.
    EXPECT_TRUE(r.overLimit);
    EXPECT_EQ(r.object.error().text(), c.error);
  }
  EXPECT_TRUE(ParseCalendar(many));

  // Limits are set here but not reached: the line without a colon is an ordinary syntax error, so
  // the flag must stay false.
  auto broken = ParseCalendarWithin("BEGIN:VCALENDAR\r\nnonsense\r\n", ParseLimits{5, 5});
  ASSERT_FALSE(broken.object);
  EXPECT_FALSE(broken.overLimit);

  auto card = ParseVCardWithin("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:a\r\nEND:VCARD\r\n", {1, 1});
  ASSERT_FALSE(card.object);
  EXPECT_TRUE(card.overLimit);
  EXPECT_EQ(card.object.error().text(), "vcard: line 3: more than 1 properties");
}

TEST(VCardReader, ReadsTheFirstCardOnly) {
  // ParseVCard stops after the first card without an error. ParseVCardWithin is stricter, as the
  // next test shows with the same fixture, so the two cannot be exchanged freely.
  auto card = ParseVCard(ReadFixture("vcard/two_cards.vcf"));
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ((*card)->value("FN"), "First Person");
}

// A body a client stores is one card (RFC 6352 5.1): a second one is refused, not dropped.
TEST(VCardReader, ABodyWithTwoCardsIsRefused) {
  auto body = ParseVCardWithin(ReadFixture("vcard/two_cards.vcf"), {});
  ASSERT_FALSE(body.object);
  // A second card is a fault of form and not of size, so it must not be reported as passing a
  // limit.
  EXPECT_FALSE(body.overLimit);
  EXPECT_EQ(body.object.error().text(),
            "vcard: line 6: a second VCARD after the first; one per resource");
}

// One property line that has parameters without names, the parameters expected after reading, and
// the line expected after writing.
struct BareParameterCase {
  const char* name;
  const char* line;
  const char* property;
  // Compared as a whole map, so a parameter that is missing, extra or split differently fails the
  // test. Keys are in upper case, as the reader stores them.
  std::map<std::string, std::vector<std::string>> params;
  const char* written;  // the line as the writer gives it back
};
// GoogleTest finds this overload through the namespace of the type and uses it to show the
// parameter. Without it the struct would be printed as raw bytes.
void PrintTo(const BareParameterCase& c, std::ostream* os) { *os << c.name; }

class BareParameterTest : public ::testing::TestWithParam<BareParameterCase> {};

// vCard 2.1 and 3.0 writers (older address books, phone exports) name a parameter by its value.
TEST_P(BareParameterTest, IsReadAsTheParameterItStandsFor) {
  const BareParameterCase& c = GetParam();
  // The line under test is the only property besides VERSION, so the text after writing can be
  // compared in full.
  const std::string text = Crlf({"BEGIN:VCARD", "VERSION:2.1", c.line, "END:VCARD"});
  auto card = ParseVCardWithin(text, {});
  ASSERT_TRUE(card.object) << card.object.error().text();
  const Property* p = (*card.object)->prop(c.property);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->params, c.params);
  auto out = WriteVCard(**card.object);
  ASSERT_TRUE(out) << out.error().text();
  // Bare words do not come back as bare words: the writer gives each a parameter name, while the
  // version stays 2.1.
  EXPECT_EQ(*out, Crlf({"BEGIN:VCARD", "VERSION:2.1", c.written, "END:VCARD"}));
}

// A bare word becomes a TYPE value unless it names an encoding: in "PHOTO;JPEG;BASE64" the first
// word gives TYPE=JPEG and the second ENCODING=b. Bare words are raised to upper case, so "cell"
// turns into CELL, while the named "TYPE=pref" keeps its case and joins the list. The value itself
// is not decoded, as "a=3Db" shows.
INSTANTIATE_TEST_SUITE_P(
    VCard21, BareParameterTest,
    ::testing::Values(
        BareParameterCase{"Types",
                          "TEL;WORK;VOICE:+1 555",
                          "TEL",
                          {{"TYPE", {"WORK", "VOICE"}}},
                          "TEL;TYPE=WORK,VOICE:+1 555"},
        BareParameterCase{"TypeBesideNamedOnes",
                          "ADR;HOME;TYPE=pref:;;Street 1;Town;;;",
                          "ADR",
                          {{"TYPE", {"HOME", "pref"}}},
                          "ADR;TYPE=HOME,pref:;;Street 1;Town;;;"},
        BareParameterCase{"Base64Photo",
                          "PHOTO;JPEG;BASE64:/9j/4AAQ",
                          "PHOTO",
                          {{"ENCODING", {"b"}}, {"TYPE", {"JPEG"}}},
                          "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ"},
        BareParameterCase{"QuotedPrintable",
                          "NOTE;QUOTED-PRINTABLE:a=3Db",
                          "NOTE",
                          {{"ENCODING", {"QUOTED-PRINTABLE"}}},
                          "NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db"},
        BareParameterCase{
            "LowerCaseName", "tel;cell:1", "TEL", {{"TYPE", {"CELL"}}}, "TEL;TYPE=CELL:1"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(VCardReader, KeepsGroupsPhotosAndRepeatedParameters) {
  auto card = ParseVCard(ReadFixture("vcard/contact_v3.vcf"));
  ASSERT_TRUE(card) << card.error().text();
  // The group prefix is part of the property name, so the lookup needs "ITEM1.EMAIL" and not just
  // "EMAIL".
  const Property* email = (*card)->prop("ITEM1.EMAIL");
  ASSERT_NE(email, nullptr);
  // Two TYPE parameters mean the same as one with both values (RFC 6350 5.6).
  EXPECT_EQ(email->params.at("TYPE"), (std::vector<std::string>{"INTERNET", "pref"}));
  const Property* photo = (*card)->prop("PHOTO");
  ASSERT_NE(photo, nullptr);
  // The photo is folded over many lines in the fixture. The exact length and the absence of spaces
  // together show that unfolding neither lost data nor left fold characters behind.
  EXPECT_EQ(photo->value.size(), 2008u);
  EXPECT_TRUE(photo->value.starts_with("/9j/"));
  EXPECT_EQ(photo->value.find(' '), std::string::npos);

  auto v4 = ParseVCard(ReadFixture("vcard/contact_v4.vcf"));
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_TRUE((*v4)->value("PHOTO").starts_with("data:image/png;base64,iVBOR"));
  // A quoted value is one value, commas included, and is written back quoted.
  EXPECT_EQ((*v4)->prop("TEL")->params.at("TYPE"), std::vector<std::string>{"voice,cell"});
  EXPECT_EQ((*v4)->value("FN"), "Zoë Ångström");
}

TEST(VCardWriter, WritesVersionFirstThenPropertiesByName) {
  // The input has VERSION in third place, and sorting by name alone would put it last, after TEL.
  // WriteVCard moves it to the front and sorts the rest, whereas WriteCalendar leaves VERSION in
  // its alphabetical place after PRODID.
  auto card =
      ParseVCard(Crlf({"BEGIN:VCARD", "TEL;TYPE=cell:+1 555", "N:Doe;Jane;;;", "VERSION:3.0",
                       "FN:Jane Doe", "EMAIL:jane@example.com", "END:VCARD"}));
  ASSERT_TRUE(card);
  auto out = WriteVCard(**card);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, Crlf({"BEGIN:VCARD", "VERSION:3.0", "EMAIL:jane@example.com", "FN:Jane Doe",
                        "N:Doe;Jane;;;", "TEL;TYPE=cell:+1 555", "END:VCARD"}));
}

TEST(VCardWriter, RefusesACardWithoutVersion) {
  auto card = ParseVCard(Crlf({"BEGIN:VCARD", "FN:Jane Doe", "END:VCARD"}));
  // Reading succeeds, because required properties are checked when a card is written and not when
  // it is read.
  ASSERT_TRUE(card);
  auto out = WriteVCard(**card);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "vcard: VERSION field missing");
}

TEST(VCardWriter, RefusesValuesThatWouldBreakTheLine) {
  // The card is built in code because the reader could not deliver this value: it would take the
  // line feed as the end of the content line. set stores the value unchecked, so the refusal is up
  // to the writer.
  Component card;
  card.name = "VCARD";
  card.set("VERSION", "4.0");
  card.set("NOTE", "two\nlines");
  auto out = WriteVCard(card);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "vcard: value of NOTE in VCARD contains a line break");
}

// The writer's layout: properties by name, several of one name in stored order, parameters by
// name, values quoted when they hold ";", ":" or ",".
TEST(Writer, LaysOutPropertiesAndParameters) {
  Component cal;
  cal.name = "VCALENDAR";
  cal.set("VERSION", "2.0");
  cal.set("PRODID", "-//x//EN");
  // Children are held through shared pointers, so the event can still be filled in through ev
  // before it is added to the calendar.
  auto ev = std::make_shared<Component>();
  ev->name = "VEVENT";
  ev->set("UID", "u1");
  ev->set("DTSTAMP", "20240101T000000Z");
  Property a{"ATTENDEE", {}, "mailto:b@x.org"};
  a.setParam("RSVP", "TRUE");
  a.setParam("CN", "Doe, Jane");
  // setParam stores a single value, so a list is assigned to the map directly. That path does not
  // adjust the name, so the key must already be in upper case.
  a.params["MEMBER"] = {"mailto:g1@x.org", "plain"};
  a.setParam("X-SEMI", "a;b");
  a.setParam("X-EMPTY", "");
  ev->add(a);
  // The lower-case name files this property under ATTENDEE behind the first one. The values are
  // not sorted: b was added before a and is written before it.
  ev->add(Property{"attendee", {}, "mailto:a@x.org"});
  cal.children.push_back(ev);
  auto out = WriteCalendar(cal);
  ASSERT_TRUE(out) << out.error().text();
  // Quotes are decided for each value on its own: in MEMBER the address needs them because of its
  // colon and "plain" does not. An empty value is written as the name and the equals sign with
  // nothing after it.
  EXPECT_EQ(*out, Crlf({"BEGIN:VCALENDAR", "PRODID:-//x//EN", "VERSION:2.0", "BEGIN:VEVENT",
                        "ATTENDEE;CN=\"Doe, Jane\";MEMBER=\"mailto:g1@x.org\",plain;RSVP=TRUE;"
                        "X-EMPTY=;X-SEMI=\"a;b\":mailto:b@x.org",
                        "ATTENDEE:mailto:a@x.org", "DTSTAMP:20240101T000000Z", "UID:u1",
                        "END:VEVENT", "END:VCALENDAR"}));
}

TEST(Component, LooksUpAndReplacesCaseInsensitively) {
  Component c;
  c.name = "VEVENT";
  c.add(Property{"summary", {}, "one"});
  c.add(Property{"SUMMARY", {}, "two"});
  EXPECT_EQ(c.props.at("SUMMARY").size(), 2u);
  // With several properties of one name, value returns the first one added.
  EXPECT_EQ(c.value("Summary"), "one");
  // A missing property gives an empty string from value and a null pointer from prop, so only prop
  // can tell a missing property from an empty one.
  EXPECT_EQ(c.value("LOCATION"), "");
  EXPECT_EQ(c.prop("LOCATION"), nullptr);
  // set replaces all properties of that name with one, unlike add, which appends. Both store the
  // name in upper case.
  c.set("summary", "three");
  ASSERT_EQ(c.props.at("SUMMARY").size(), 1u);
  EXPECT_EQ(c.props.at("SUMMARY")[0].name, "SUMMARY");
  EXPECT_EQ(c.value("SUMMARY"), "three");

  Property p{"ATTENDEE", {{"PARTSTAT", {"ACCEPTED", "X"}}}, "mailto:a@x.org"};
  EXPECT_EQ(p.param("partstat"), "ACCEPTED");
  EXPECT_EQ(p.param("ROLE"), "");
  // Replaces the whole list, so the second value "X" goes as well. Before that, param returned the
  // first value of the two.
  p.setParam("partstat", "DECLINED");
  EXPECT_EQ(p.params.at("PARTSTAT"), std::vector<std::string>{"DECLINED"});
}

// One calendar that reads without error but must not be written, with the expected message.
struct WriterCheckCase {
  const char* name;
  // A std::string and not a character pointer because some cases contain a NUL byte, at which a
  // pointer would end the text.
  std::string text;
  const char* error;
};

class WriterCheckTest : public ::testing::TestWithParam<WriterCheckCase> {};

TEST_P(WriterCheckTest, RefusesWithAClearMessage) {
  auto cal = ParseCalendar(GetParam().text);
  // Asserting the read first makes sure that the refusal comes from the writer. This works for the
  // cases with a lone CR because the reader does not end a line there: "SUMMARY:a\rb" is one value
  // that contains the CR.
  ASSERT_TRUE(cal) << cal.error().text();
  auto out = WriteCalendar(**cal);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), GetParam().error);
}

// Wraps property lines in a calendar with one component of the given kind. The lines get their CR
// LF here, while inner is pasted in after them and must bring its own. With "UID:a" and VTODO the
// result has six lines, from BEGIN:VCALENDAR to END:VCALENDAR.
std::string event(std::initializer_list<std::string_view> lines, std::string_view kind = "VEVENT",
                  std::string_view inner = "") {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:" + std::string(kind) + "\r\n";
  // Each view carries its own length, so a NUL byte survives if the caller passes a string literal
  // with the s suffix. A plain literal would be cut at that byte.
  for (auto l : lines) s += std::string(l) + "\r\n";
  s += inner;
  return s + "END:" + std::string(kind) + "\r\nEND:VCALENDAR\r\n";
}

// RFC 5545 3.6.1 and 3.6.2.
INSTANTIATE_TEST_SUITE_P(
    Rfc5545, WriterCheckTest,
    ::testing::Values(
        WriterCheckCase{"NoComponent", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n",
                        "ical: calendar has no components"},
        WriterCheckCase{"EventWithoutUid", event({"DTSTAMP:20240101T000000Z"}),
                        "ical: VEVENT must have exactly one UID"},
        WriterCheckCase{"EventWithTwoUids", event({"UID:a", "UID:b", "DTSTAMP:20240101T000000Z"}),
                        "ical: VEVENT must have exactly one UID"},
        WriterCheckCase{"EventWithoutDtstamp", event({"UID:a"}),
                        "ical: VEVENT must have exactly one DTSTAMP"},
        WriterCheckCase{
            "TaskWithTwoDtstamps",
            event({"UID:a", "DTSTAMP:20240101T000000Z", "DTSTAMP:20240102T000000Z"}, "VTODO"),
            "ical: VTODO must have exactly one DTSTAMP"},
        WriterCheckCase{"DtendWithDuration",
                        event({"UID:a", "DTSTAMP:20240101T000000Z", "DTSTART:20240101T100000Z",
                               "DTEND:20240101T110000Z", "DURATION:PT1H"}),
                        "ical: VEVENT has both DTEND and DURATION"},
        WriterCheckCase{"DueWithDuration",
                        event({"UID:a", "DTSTAMP:20240101T000000Z", "DTSTART:20240101T100000Z",
                               "DUE:20240101T110000Z", "DURATION:PT1H"},
                              "VTODO"),
                        "ical: VTODO has both DUE and DURATION"},
        WriterCheckCase{"TaskDurationWithoutStart",
                        event({"UID:a", "DTSTAMP:20240101T000000Z", "DURATION:PT1H"}, "VTODO"),
                        "ical: VTODO has DURATION without DTSTART"},
        WriterCheckCase{"TimeZoneInsideEvent",
                        event({"UID:a", "DTSTAMP:20240101T000000Z"}, "VEVENT",
                              "BEGIN:VTIMEZONE\r\nTZID:x\r\nEND:VTIMEZONE\r\n"),
                        "ical: VEVENT may only contain VALARM, not VTIMEZONE"},
        WriterCheckCase{"CrInValue", event({"UID:a", "DTSTAMP:20240101T000000Z", "SUMMARY:a\rb"}),
                        "ical: value of SUMMARY in VEVENT contains a line break"},
        WriterCheckCase{"CrInAlarmValue",
                        event({"UID:a", "DTSTAMP:20240101T000000Z"}, "VEVENT",
                              "BEGIN:VALARM\r\nDESCRIPTION:x\ry\r\nEND:VALARM\r\n"),
                        "ical: value of DESCRIPTION in VALARM contains a line break"},
        WriterCheckCase{"CrInCalendarValue",
                        "BEGIN:VCALENDAR\r\nX-A:1\r2\r\nBEGIN:VJOURNAL\r\nEND:VJOURNAL\r\n"
                        "END:VCALENDAR\r\n",
                        "ical: value of X-A in VCALENDAR contains a line break"},
        // RFC 5545 3.1.4: the text is UTF-8, and the store takes no NUL byte.
        WriterCheckCase{"NulInValue", event({"UID:a", "DTSTAMP:20240101T000000Z", "SUMMARY:a\0b"s}),
                        "ical: value of SUMMARY in VEVENT contains a NUL byte"},
        WriterCheckCase{"Latin1InValue",
                        event({"UID:a", "DTSTAMP:20240101T000000Z", "SUMMARY:caf\xE9"}),
                        "ical: value of SUMMARY in VEVENT is not valid UTF-8"},
        WriterCheckCase{"OverlongInValue",
                        event({"UID:a", "DTSTAMP:20240101T000000Z", "SUMMARY:\xC0\xAF"}),
                        "ical: value of SUMMARY in VEVENT is not valid UTF-8"},
        WriterCheckCase{"SurrogateInValue",
                        event({"UID:a", "DTSTAMP:20240101T000000Z", "SUMMARY:\xED\xA0\x80"}),
                        "ical: value of SUMMARY in VEVENT is not valid UTF-8"},
        WriterCheckCase{"BeyondUnicodeInValue",
                        event({"UID:a", "DTSTAMP:20240101T000000Z", "SUMMARY:\xF4\x90\x80\x80"}),
                        "ical: value of SUMMARY in VEVENT is not valid UTF-8"},
        WriterCheckCase{"TruncatedInParameter",
                        event({"UID:a", "DTSTAMP:20240101T000000Z",
                               "ATTENDEE;CN=Ren\xC3:mailto:a@example.org"}),
                        "ical: parameter CN of ATTENDEE in VEVENT is not valid UTF-8"},
        // A line break counts before a NUL byte, and a NUL byte before malformed UTF-8,
        // wherever in the value each stands.
        WriterCheckCase{"LineBreakAfterLatin1",
                        event({"UID:a", "DTSTAMP:20240101T000000Z",
                               "SUMMARY:caf\xE9 \xC3\0 and then a long text\rb"s}),
                        "ical: value of SUMMARY in VEVENT contains a line break"},
        WriterCheckCase{"NulAfterLatin1",
                        event({"UID:a", "DTSTAMP:20240101T000000Z",
                               "SUMMARY:caf\xE9 and then a long text \0"s}),
                        "ical: value of SUMMARY in VEVENT contains a NUL byte"},
        WriterCheckCase{
            "NulAfterTruncatedInParameter",
            event({"UID:a", "DTSTAMP:20240101T000000Z",
                   "ATTENDEE;CN=Ren\xC3 and then a long name \0:mailto:a@example.org"s}),
            "ical: parameter CN of ATTENDEE in VEVENT contains a NUL byte"},
        WriterCheckCase{"NulInAlarmParameter",
                        event({"UID:a", "DTSTAMP:20240101T000000Z"}, "VEVENT",
                              "BEGIN:VALARM\r\nX-A;X-B=1\0:x\r\nEND:VALARM\r\n"s),
                        "ical: parameter X-B of X-A in VALARM contains a NUL byte"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Writer, KeepsEveryWellFormedUtf8Sequence) {
  // One, two, three and four bytes, at the edges of their ranges.
  const std::string summary =
      "SUMMARY:a\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  // The counterpart to the refused sequences in the table above: a check that is too strict would
  // fail here instead.
  auto cal = ParseCalendar(event({"UID:a", "DTSTAMP:20240101T000000Z", summary}));
  ASSERT_TRUE(cal) << cal.error().text();
  auto out = WriteCalendar(**cal);
  ASSERT_TRUE(out) << out.error().text();
  // Finding the original line in the output shows that the bytes pass through unchanged, neither
  // escaped nor replaced.
  EXPECT_NE(out->find(summary + "\r\n"), std::string::npos);
}

TEST(VCardWriter, RefusesBytesTheStoreCannotHold) {
  Component card;
  card.name = "VCARD";
  card.set("VERSION", "4.0");
  // A single byte above the ASCII range, as Latin-1 text has for an accented letter, does not form
  // a UTF-8 sequence when a plain letter follows it.
  card.set("FN", "M\xFCller");
  auto out = WriteVCard(card);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "vcard: value of FN in VCARD is not valid UTF-8");
}

TEST(Writer, RefusesLineFeedsAndDoubleQuotesSetByCode) {
  auto cal = ParseCalendar(event({"UID:a", "DTSTAMP:20240101T000000Z", "ATTENDEE:mailto:a@x"}));
  ASSERT_TRUE(cal);
  // A reference into the tree, so each change made through it is seen by the next WriteCalendar
  // call on the same calendar.
  Component& ev = *(*cal)->children.at(0);
  // A double quote can get into a parameter only through code, since the reader treats quotes as
  // delimiters and rejects one inside a bare value.
  ev.prop("ATTENDEE")->setParam("CN", "The \"Boss\"");
  auto out = WriteCalendar(**cal);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "ical: parameter CN of ATTENDEE in VEVENT contains a double quote");
  // This value also has an invalid byte and a NUL byte before the quotes, yet the message stays
  // the same, so the double quote takes precedence over both. The s suffix keeps the text after
  // the NUL byte.
  ev.prop("ATTENDEE")->setParam("CN", "M\xFCller, \0 the \"Boss\""s);
  out = WriteCalendar(**cal);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "ical: parameter CN of ATTENDEE in VEVENT contains a double quote");
  // Puts the parameter right again, so that the next refusal can come only from the summary.
  ev.prop("ATTENDEE")->setParam("CN", "Boss");
  ev.set("SUMMARY", "line\nbreak");
  out = WriteCalendar(**cal);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "ical: value of SUMMARY in VEVENT contains a line break");
}

// What the feed relies on: a refusal part-way leaves the components written in full before it,
// and never half a component.
TEST(WriterPartial, StopsAfterTheLastCompleteComponent) {
  // The pieces are already in the writer's order, DTSTAMP before UID and PRODID before VERSION, so
  // the output can be compared with these same strings.
  std::string good1 = "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nUID:1\r\nEND:VEVENT\r\n";
  // The fault sits in the alarm inside the event. The event's own properties are fine, but it has
  // to be held back as a whole.
  std::string badAlarm =
      "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nUID:2\r\nBEGIN:VALARM\r\n"
      "DESCRIPTION:a\rb\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  std::string good3 = "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nUID:3\r\nEND:VEVENT\r\n";
  std::string head = "BEGIN:VCALENDAR\r\nPRODID:p\r\nVERSION:2.0\r\n";
  auto cal = ParseCalendar(head + good1 + badAlarm + good3 + "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  // Text already in the string shows that the writer appends, and that undoing a part-written
  // component goes back to the right place and not to the start.
  std::string out = "already there|";
  auto r = WriteCalendarPartial(**cal, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ical: value of DESCRIPTION in VALARM contains a line break");
  // The head and the first event remain, without END:VCALENDAR, so a caller that wants to use the
  // text has to close the calendar itself. The third event is valid but is not written, because
  // the writer stops at the first refusal.
  EXPECT_EQ(out, "already there|" + head + good1);

  (*cal)->children.clear();
  out.clear();
  r = WriteCalendarPartial(**cal, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ical: calendar has no components");
  // Not even the head is written when there are no children, so nothing is left to undo.
  EXPECT_EQ(out, "");

  (*cal)->children.push_back(
      *ParseCalendar(head + good3 + "END:VCALENDAR\r\n").value()->children.begin());
  (*cal)->set("X-BAD", "a\nb");
  // There is a valid child this time, but the calendar's own property is refused, and so neither
  // the head nor the child appears in the output.
  r = WriteCalendarPartial(**cal, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "");
}

// The feed's writer: a calendar without children is still written, and everything else is
// checked and left behind on refusal as by WriteCalendarPartial.
TEST(WriterFeed, WritesACalendarWithoutChildren) {
  std::string head = "BEGIN:VCALENDAR\r\nPRODID:p\r\nVERSION:2.0\r\n";
  auto cal = ParseCalendar(head + "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  std::string out = "already there|";
  // The same childless calendar is refused by WriteCalendarPartial; here it succeeds and is closed
  // with END:VCALENDAR.
  auto r = WriteFeedPartial(**cal, out);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out, "already there|" + head + "END:VCALENDAR\r\n");

  (*cal)->set("X-BAD", "a\nb");
  out.clear();
  r = WriteFeedPartial(**cal, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ical: value of X-BAD in VCALENDAR contains a line break");
  EXPECT_EQ(out, "");
}

// The feed writes each item while it reads the objects: a refused item, even one refused deep
// inside, leaves the text before it as it was.
TEST(WriterFeed, WritesAnItemWholeOrNotAtAll) {
  // One complete item in the writer's own order, so a successful write must add exactly this text.
  const std::string good =
      "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:s\r\nUID:1\r\nBEGIN:VALARM\r\n"
      "ACTION:DISPLAY\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  auto cal = ParseCalendar("BEGIN:VCALENDAR\r\n" + good + good + "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  Component& second = *(*cal)->children.at(1);
  // Spoils just the second item's alarm. X-LATE sorts after ACTION, so the fault lies behind
  // properties that are in order, two levels below the calendar.
  second.children.at(0)->set("X-LATE", "a\x80");

  std::string out = "items|";
  // Takes a single child and writes neither the calendar's head nor its end, so the output is the
  // item alone.
  auto r = WriteFeedChild(*(*cal)->children.at(0), out);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out, "items|" + good);
  r = WriteFeedChild(second, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ical: value of X-LATE in VALARM is not valid UTF-8");
  // The first item is untouched, and none of the second one remains, although the fault is in its
  // alarm.
  EXPECT_EQ(out, "items|" + good);

  // Removes the faulty alarm so that the next refusal has another cause: add appends a second
  // DTSTAMP to the one already there, which breaks the rule of exactly one.
  second.children.clear();
  second.add(Property{"DTSTAMP", {}, "20240102T000000Z"});
  r = WriteFeedChild(second, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ical: VEVENT must have exactly one DTSTAMP");
  EXPECT_EQ(out, "items|" + good);

  (*cal)->set("X-BAD", "a\nb");
  // The head follows the same rule as the items: the refused calendar property leaves the string
  // as it was.
  r = WriteFeedHead(**cal, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "items|" + good);
}

}  // namespace
}  // namespace ical
