/*
 * Checks http::NamesMediaType against a table of Accept headers: the type has to be spelled out
 * with a weight above zero, so wildcards and an absent header do not count.
 */
#include "http/accept.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(NamesMediaType, OnlyTheNamedTypeWithAWeightCounts) {  // RFC 9110 12.5.1
  struct Case {
    const char* name;
    std::vector<const char*> accept;  // one entry per Accept field
    bool want;
  };
  // In CommaInQuotedParameter the text/html sits inside a quoted string, where a comma does not
  // split the list.
  const Case cases[] = {
      {"Browser",
       {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8"},
       true},
      {"LetterCase", {"Text/HTML"}, true},
      {"SpacesAndParameters", {"application/json ,  text/html ; level=1 ; q=0.5"}, true},
      {"SecondField", {"text/calendar", "text/html"}, true},
      {"WeightOne", {"text/html;q=1.000"}, true},
      {"NoAccept", {}, false},
      {"AnyType", {"*/*"}, false},
      {"AnyText", {"text/*"}, false},
      {"DavClient", {"text/xml, application/xml"}, false},
      {"OtherSubtype", {"text/htmlx, text/htm"}, false},
      {"ZeroWeight", {"text/html;q=0"}, false},
      {"ZeroWeightWithDecimals", {"text/html; Q=0.000"}, false},
      {"SmallWeight", {"text/html;q=0.001"}, true},
      {"CommaInQuotedParameter", {"application/x;p=\"a, text/html\""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    // Each entry is added as a field of its own, so SecondField passes only if repeated fields are
    // searched too.
    for (const char* value : c.accept) h.add("Accept", value);
    EXPECT_EQ(http::NamesMediaType(h, "text/html"), c.want);
  }
}

}  // namespace
