/*
 * Checks how calendar and card documents are put together from parsed objects and what text comes
 * out. Each test builds iCalendar or vCard source, parses it, adds the results to a document,
 * calls close() for success or the error, then compares the joined output byte for byte. Errors
 * from adding surface at close(), so the tests look there and not at the add calls.
 */
#include "ical/document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ical/ical.hpp"
#include "unit/ical/ical_test_util.hpp"

namespace ical::testing {
namespace {

// Both offsets are the same value, so two definitions of one TZID differ only by offset and the
// output shows which was kept.
std::string zone(const std::string& tzid, const std::string& offset) {
  return Crlf({"BEGIN:VTIMEZONE", "TZID:" + tzid, "BEGIN:STANDARD", "DTSTART:19701025T030000",
               "TZOFFSETFROM:" + offset, "TZOFFSETTO:" + offset, "END:STANDARD", "END:VTIMEZONE"});
}

// start holds all that follows the name DTSTART, separator included:
// ";TZID=Europe/Berlin:20260105T090000" for zoned time, ":20260107T090000Z" for UTC.
std::string event(const std::string& uid, const std::string& start) {
  // In the writer's order of names, so that written and expected text compare.
  return Crlf(
      {"BEGIN:VEVENT", "DTSTAMP:20260101T000000Z", "DTSTART" + start, "UID:" + uid, "END:VEVENT"});
}

// Wraps the children in a calendar and parses it. A parse failure is recorded, and an empty
// component is returned so that callers can still dereference the result.
ComponentPtr object(const std::string& children) {
  auto parsed = ParseCalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + children +
                              "END:VCALENDAR\r\n");
  EXPECT_TRUE(parsed) << parsed.error().text();
  return parsed ? *parsed : std::make_shared<Component>();
}

Component head() {
  Component h;
  h.name = "VCALENDAR";
  h.set("PRODID", "-//velmorin//Test//EN");
  h.set("VERSION", "2.0");
  return h;
}

std::string text(const Document& doc) {
  std::string out;
  doc.passOn([&](std::string_view piece) { out += piece; });
  return out;
}

// Must match what head() sets, since expected texts start with it.
const std::string kHead = "BEGIN:VCALENDAR\r\nPRODID:-//velmorin//Test//EN\r\nVERSION:2.0\r\n";

// RFC 5545 3.6.5: one definition per zone that an item names, the first met, before the items;
// a zone no item names is left out.
TEST(CalendarDocumentTest, ZonesComeFirstOncePerUsedTzid) {
  CalendarDocument doc(head());
  doc.addObject(
      *object(zone("Europe/Berlin", "+0100") + event("a", ";TZID=Europe/Berlin:20260105T090000")));
  // Berlin comes again with +0200, which must lose to the +0100 already met; no event names Tokyo,
  // so it must vanish.
  doc.addObject(*object(zone("Europe/Berlin", "+0200") + zone("Asia/Tokyo", "+0900") +
                        event("b", ";TZID=Europe/Berlin:20260106T090000")));
  doc.addObject(*object(event("c", ":20260107T090000Z")));
  ASSERT_TRUE(doc.close());
  EXPECT_EQ(text(doc), kHead + zone("Europe/Berlin", "+0100") +
                           event("a", ";TZID=Europe/Berlin:20260105T090000") +
                           event("b", ";TZID=Europe/Berlin:20260106T090000") +
                           event("c", ":20260107T090000Z") + "END:VCALENDAR\r\n");
}

TEST(CalendarDocumentTest, NothingAddedIsAnEmptyCalendar) {
  CalendarDocument doc(head());
  ASSERT_TRUE(doc.close());
  EXPECT_EQ(text(doc), kHead + "END:VCALENDAR\r\n");
}

// The text stops after the last item written whole before the refused one, without END.
TEST(CalendarDocumentTest, RefusedItemEndsTheText) {
  CalendarDocument doc(head());
  doc.addObject(*object(event("a", ":20260105T090000Z")));
  // The event has no UID, which the parser lets through, so the refusal comes from the document.
  doc.addItem(
      *object(Crlf({"BEGIN:VEVENT", "DTSTAMP:20260101T000000Z", "END:VEVENT"}))->children[0]);
  // Valid by itself, yet it must not appear, because it follows the refused item.
  doc.addObject(*object(event("c", ":20260107T090000Z")));
  auto closed = doc.close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().text().find("UID"), std::string::npos) << closed.error().text();
  EXPECT_EQ(text(doc), kHead + event("a", ":20260105T090000Z"));
}

// RFC 6350 3.1: cards one after another; the text ends before the first card refused.
TEST(CardDocumentTest, CardsFollowEachOtherUntilOneIsRefused) {
  const auto card = [](const std::string& lines) {
    auto parsed = ParseVCard("BEGIN:VCARD\r\n" + lines + "END:VCARD\r\n");
    EXPECT_TRUE(parsed) << parsed.error().text();
    return *parsed;
  };
  CardDocument doc;
  doc.addObject(*card("VERSION:4.0\r\nFN:Ada\r\n"));
  doc.addObject(*card("VERSION:3.0\r\nFN:Bob\r\n"));
  ASSERT_TRUE(doc.close());
  const std::string both =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ada\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob\r\nEND:VCARD\r\n";
  EXPECT_EQ(text(doc), both);

  // Added after a successful close(): the next close() must fail, while the two cards already
  // written stay.
  doc.addObject(*card("FN:No version\r\n"));
  doc.addObject(*card("VERSION:4.0\r\nFN:After\r\n"));
  auto closed = doc.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "vcard: VERSION field missing");
  EXPECT_EQ(text(doc), both);
}

}  // namespace
}  // namespace ical::testing
