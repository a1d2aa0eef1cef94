/*
 * Tests the parts of the pg library that need no running database: checking the connection string,
 * the behaviour of a pool whose server is unreachable, errors that carry an SQLSTATE, reading rows
 * and writing array literals. The pool tests also show when errors appear: a bad string or size
 * fails in Create, an unreachable server only in exec.
 */
#include "pg/pg.hpp"

#include <gtest/gtest.h>

namespace {

struct BadUrlCase {
  const char* name;
  const char* url;
  const char* want;
};

class PoolCreateBadUrl : public ::testing::TestWithParam<BadUrlCase> {};

// The texts are those of libpq, compared exactly, so a stray line feed at the end of a message
// fails the test. Both URIs and keyword strings are covered.
TEST_P(PoolCreateBadUrl, ReportsLibpqTextOnOneLine) {
  auto p = pg::Pool::Create(GetParam().url, 4);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolCreateBadUrl,
    ::testing::Values(
        BadUrlCase{"UnknownQueryParameter", "postgres://u@h/db?nosuch=1",
                   "invalid URI query parameter: \"nosuch\""},
        BadUrlCase{"UnclosedIPv6", "postgres://u@[::1/db",
                   "end of string reached when looking for matching \"]\" in IPv6 host address "
                   "in URI: \"postgres://u@[::1/db\""},
        BadUrlCase{"KeywordWithoutValue", "host=localhost bogus",
                   "missing \"=\" after \"bogus\" in connection info string"},
        BadUrlCase{"UnknownKeyword", "host=localhost colour=red",
                   "invalid connection option \"colour\""}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST(PoolCreate, OpensNoConnection) {
  // Nothing listens on port 1: creating the pool still succeeds, the first statement fails.
  auto p = pg::Pool::Create("postgres://velmorin@127.0.0.1:1/velmorin?sslmode=disable", 1);
  ASSERT_TRUE(p) << p.error().text();
  auto r = (*p)->exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("127.0.0.1"), std::string::npos) << r.error().text();
  // The connection error must fit on one line as well.
  EXPECT_EQ(r.error().text().find('\n'), std::string::npos) << r.error().text();
  // The failed attempt gave its slot back: with one connection allowed, a second try fails
  // again instead of waiting for ever.
  auto again = (*p)->exec("SELECT 1");
  EXPECT_FALSE(again);
}

TEST(PoolCreate, RefusesFewerThanOneConnection) {
  auto p = pg::Pool::Create("postgres://u@h/db", 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "max connections must be at least 1");
}

// The SQLSTATE travels beside the text and survives wrapping; other errors have none.
TEST(SqlState, IsAFieldOfDatabaseErrors) {
  core::Error e = core::Error::Database("permission denied", "42501");
  EXPECT_EQ(e.text(), "permission denied");
  EXPECT_EQ(e.sqlState(), "42501");
  core::Error wrapped = std::move(e).wrap("failed to execute schema query");
  EXPECT_EQ(wrapped.text(), "failed to execute schema query: permission denied");
  EXPECT_EQ(wrapped.sqlState(), "42501");
  // The code is not parsed out of the message: an error whose text merely mentions an SQLSTATE has
  // an empty one.
  EXPECT_EQ(core::Error::Plain("x (SQLSTATE 23505)").sqlState(), "");
}

// A null column reads as empty text, so only isNull tells it apart from an empty string.
TEST(Row, ReadsTextIntegersAndNull) {
  pg::Row r{{std::string("42"), std::nullopt, std::string("-7")}};
  EXPECT_EQ(r.text(0), "42");
  EXPECT_EQ(r.int64(0), 42);
  EXPECT_TRUE(r.isNull(1));
  EXPECT_EQ(r.text(1), "");
  EXPECT_EQ(r.int64(2), -7);
}

// Quoting each element keeps commas and braces from being read as array syntax and lets an empty
// string appear as an element. Inside the quotes a backslash is doubled and a quote gets a
// backslash before it.
TEST(TextArray, QuotesEveryElementAndEscapesQuotesAndBackslashes) {
  EXPECT_EQ(pg::TextArray({}), "{}");
  EXPECT_EQ(pg::TextArray({"a", "", "b,c", "say \"hi\"", "back\\slash", "{x}"}),
            "{\"a\",\"\",\"b,c\",\"say \\\"hi\\\"\",\"back\\\\slash\",\"{x}\"}");
}

}  // namespace
