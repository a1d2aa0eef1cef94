/*
 * Checks that NamedStatement turns $name parameters into the numbered ones PostgreSQL takes, and
 * that params() then lines up values given by name with those numbers. A text it cannot number, or
 * a value that is missing, comes back as an error quoting the statement.
 */
#include "store/named_statement.hpp"

#include <gtest/gtest.h>

namespace store {
namespace {

struct NamingCase {
  const char* name;
  const char* text;
  const char* want;  // the numbered statement, or the error's text
};

TEST(NamedStatement, NumbersNamesInOrderOfFirstUse) {
  // A name keeps the number of its first use, so the second $path is $1 again. It ends at the
  // first character that cannot belong to it, which leaves the :: of a cast alone.
  const NamingCase cases[] = {
      {"None", "SELECT 1", "SELECT 1"},
      {"Two", "SELECT $b, $a", "SELECT $1, $2"},
      {"Repeated", "WHERE x = $path AND y = $id OR z = $path", "WHERE x = $1 AND y = $2 OR z = $1"},
      {"CastEndsTheName", "$tags::text[] AND $n_2::bigint", "$1::text[] AND $2::bigint"},
      {"PrefixIsAnotherName", "$ab $a", "$1 $2"},
      {"Numbered", "WHERE x = $1", "unnamed parameter in: WHERE x = $1"},
      {"UpperCase", "WHERE x = $Path", "unnamed parameter in: WHERE x = $Path"},
      {"AtTheEnd", "SELECT $", "unnamed parameter in: SELECT $"},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NamedStatement::Of(c.text);
    EXPECT_EQ(got ? got->text() : got.error().text(), c.want);
  }
}

TEST(NamedStatement, PutsValuesIntoTheTextsOrderByName) {
  auto statement = NamedStatement::Of("UPDATE t SET data = $data WHERE id = $id AND tag = $data");
  ASSERT_TRUE(statement);
  // Given in another order, with one the text does not use.
  auto params = statement->params({{"unused", "x"}, {"id", 7}, {"data", "text"}});
  ASSERT_TRUE(params) << params.error().text();
  // Two values for three uses, since $data occurs twice but has one number.
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[0].value(), "text");
  EXPECT_EQ((*params)[1].value(), "7");

  // "ids" must not pass for "id"; names match whole.
  auto missing = statement->params({{"data", "text"}, {"ids", 7}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "no value for parameter $id of: UPDATE t SET data = $1 WHERE id = $2 AND tag = $1");

  // A null counts as a given value, unlike an absent name.
  auto null = statement->params({{"data", std::nullopt}, {"id", 1}});
  ASSERT_TRUE(null);
  EXPECT_FALSE((*null)[0].value().has_value());
}

}  // namespace
}  // namespace store
