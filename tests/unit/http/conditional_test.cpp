/*
 * Checks how http::ParseTagCondition turns an If-Match or If-None-Match value into a presence
 * flag, the * wildcard and a list of tags.
 */
#include "http/conditional.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAreArray;

struct TagCase {
  const char* name;
  const char* value;
  bool weak;  // If-None-Match compares weakly
  bool present;
  bool any;
  std::vector<std::string> tags;
};

// RFC 9110 13.1.1, 13.1.2: If-Match drops weak tags (they never match strongly), If-None-Match
// keeps them without their W/.
TEST(ParseTagCondition, Table) {
  // A blank value counts as absent, * sets any and leaves the list empty, a comma inside quotes
  // does not split, and unquoted tags are taken as they stand.
  const TagCase cases[] = {
      {"Absent", "", false, false, false, {}},
      {"Blank", "  \t", true, false, false, {}},
      {"Any", " * ", false, true, true, {}},
      {"One", "\"a\"", false, true, false, {"\"a\""}},
      {"List", "\"a\", \"b,c\" ,\"d\"", false, true, false, {"\"a\"", "\"b,c\"", "\"d\""}},
      {"WeakInIfMatch", "W/\"a\", \"b\"", false, true, false, {"\"b\""}},
      {"WeakInIfNoneMatch", "W/\"a\", \"b\"", true, true, false, {"\"a\"", "\"b\""}},
      {"Unquoted", "abc, def", false, true, false, {"abc", "def"}},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const core::TagCondition got = http::ParseTagCondition(c.value, c.weak);
    EXPECT_EQ(got.present, c.present);
    EXPECT_EQ(got.any, c.any);
    // Compares position by position, so the tags must keep their order in the header.
    EXPECT_THAT(got.tags, ElementsAreArray(c.tags));
  }
}

}  // namespace
