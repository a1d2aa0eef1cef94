/*
 * Pins down the header container, its case-insensitive name comparison and the building of a
 * Content-Disposition value for downloads. The container tests go through lookup, adding,
 * replacing and deleting on one small list, while the disposition test runs file names through a
 * table of exact results.
 */
#include "http/headers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(Headers, NamesCompareWithoutCase) {  // RFC 9110 5.1
  Headers h;
  h.add("Content-Type", "text/calendar");
  EXPECT_EQ(h.get("content-type"), "text/calendar");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/calendar");
  EXPECT_TRUE(h.has("cOnTeNt-TyPe"));
  EXPECT_FALSE(h.has("Content-Length"));
  // An absent field reads as an empty string, so only has() can tell it from a field that is
  // present but empty.
  EXPECT_EQ(h.get("Content-Length"), "");
  // Same length, differing in a non-letter: not the same name.
  EXPECT_FALSE(h.has("Content_Type"));
}

TEST(Headers, AddKeepsOrderAndSetReplacesEveryValue) {
  Headers h;
  h.add("DAV", "1, 3");
  h.add("X-Other", "x");
  h.add("dav", "addressbook");
  EXPECT_THAT(h.values("Dav"), ElementsAre("1, 3", "addressbook"));
  EXPECT_EQ(h.get("DAV"), "1, 3");

  // Both DAV values go, whatever their spelling, and the single new one stands after X-Other with
  // the name as given to set().
  h.set("Dav", "1");
  EXPECT_THAT(h.all(), ElementsAre(Pair("X-Other", "x"), Pair("Dav", "1")));

  h.del("x-other");
  EXPECT_THAT(h.all(), ElementsAre(Pair("Dav", "1")));
  // Deleting an unknown name leaves the list as it is.
  h.del("missing");
  EXPECT_EQ(h.all().size(), 1u);
}

TEST(EqualsIgnoreCase, ComparesAsciiOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("ETag", "etag"));
  EXPECT_FALSE(EqualsIgnoreCase("ETag", "etags"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5b vs 0x7b: case folding only applies to letters
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
}

// RFC 6266 4.3, RFC 8187 3.2: the quoted name stays plain ASCII that no recipient misreads; the
// real name, when it differs, goes as filename*.
TEST(AttachmentDisposition, QuotesAPlainNameAndEncodesAnyOther) {
  struct Case {
    const char* name;
    const char* fileName;
    const char* want;
  };
  // In the quoted name each replaced byte becomes one underscore, so the two UTF-8 bytes of the
  // umlaut give "b__ro.ics" and CR LF gives "__". A percent sign is replaced too, although it is
  // ASCII. A space or colon may stay in the quoted name but is written %20 or %3A in filename*.
  const Case cases[] = {
      {"Plain", "work.ics", "attachment; filename=\"work.ics\""},
      {"SpacesAndPunctuation", "team (a).vcf", "attachment; filename=\"team (a).vcf\""},
      {"Umlaut", "b\xc3\xbcro.ics",
       "attachment; filename=\"b__ro.ics\"; filename*=UTF-8''b%C3%BCro.ics"},
      {"QuoteAndBackslash", "a\"b\\c.ics",
       "attachment; filename=\"a_b_c.ics\"; filename*=UTF-8''a%22b%5Cc.ics"},
      {"LineBreak", "a\r\nSet-Cookie: x.ics",
       "attachment; filename=\"a__Set-Cookie: x.ics\"; "
       "filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x.ics"},
      {"Percent", "100%.ics", "attachment; filename=\"100_.ics\"; filename*=UTF-8''100%25.ics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttachmentDisposition(c.fileName), c.want);
  }
}

}  // namespace
}  // namespace http
