/*
 * Pins how iCalendar text values are escaped and read back: a table checks both directions on each
 * row, and two separate tests cover inputs that cannot make the round trip.
 */
#include <gtest/gtest.h>

#include "ical/ical.hpp"

namespace ical {
namespace {

struct TextCase {
  const char* name;
  const char* text;
  const char* escaped;
};

class TextEscapeTest : public ::testing::TestWithParam<TextCase> {};

// RFC 5545 3.3.11.
TEST_P(TextEscapeTest, EscapesAndReadsBack) {
  EXPECT_EQ(EscapeText(GetParam().text), GetParam().escaped);
  EXPECT_EQ(UnescapeText(GetParam().escaped), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc5545, TextEscapeTest,
    ::testing::Values(TextCase{"Plain", "Busy", "Busy"}, TextCase{"Empty", "", ""},
                      TextCase{"CommaAndSemicolon", "Busy, really; yes", "Busy\\, really\\; yes"},
                      TextCase{"Backslash", "C:\\temp\\", "C:\\\\temp\\\\"},
                      TextCase{"LineBreak", "[work]\nnotes", "[work]\\nnotes"},
                      TextCase{"ColonStaysAsIs", "a:b", "a:b"},
                      TextCase{"NonAscii", "Grüße, Zoë", "Grüße\\, Zoë"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// CRLF counts as one break and gives one \n escape, not two. Reading back yields a bare line feed,
// so this input cannot sit in the two-way table.
TEST(EscapeText, TurnsEveryKindOfLineBreakIntoBackslashN) {
  EXPECT_EQ(EscapeText("a\r\nb\rc\nd"), "a\\nb\\nc\\nd");
}

// An unknown escape or a lone backslash at the end stays in the text unchanged.
TEST(UnescapeText, ReadsUpperCaseNAndKeepsUnknownEscapes) {
  EXPECT_EQ(UnescapeText("a\\Nb"), "a\nb");
  EXPECT_EQ(UnescapeText("a\\:b\\"), "a\\:b\\");
}

}  // namespace
}  // namespace ical
