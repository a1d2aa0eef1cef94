/*
 * Checks that FillTemplate replaces each @ and the one character after it with the text mapped to
 * that character, and that an unmapped one gives an error instead of a half-filled statement.
 */
#include "store/sql_template.hpp"

#include <gtest/gtest.h>

namespace store {
namespace {

struct TemplateCase {
  const char* name;
  const char* text;
  const char* want;  // the statement, or the error's text
};

TEST(FillTemplate, Table) {
  // Keys are case-sensitive: 'T' is known, so @T is filled while @t is an error.
  const std::map<char, std::string> names = {{'T', "calendar_objects"}, {'C', "calendar_id"}};
  const TemplateCase cases[] = {
      {"None", "SELECT 1", "SELECT 1"},
      {"Both", "SELECT path FROM @T WHERE @C = $1",
       "SELECT path FROM calendar_objects WHERE calendar_id = $1"},
      {"Adjacent", "@T@C", "calendar_objectscalendar_id"},
      {"Unknown", "SELECT * FROM @X", "unknown placeholder @X in: SELECT * FROM @X"},
      {"LowerCaseIsAnother", "SELECT * FROM @t", "unknown placeholder @t in: SELECT * FROM @t"},
      {"AtTheEnd", "SELECT 1 @", "unknown placeholder @ in: SELECT 1 @"},
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FillTemplate(c.text, names);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace store
