/*
 * Checks what callers of the database layer see when something goes wrong, and how single values
 * are read and written, without needing a server. A bad URL or limit is refused when the pool is
 * created, whereas an unreachable server shows only at the first statement. Outages are then put
 * into client wording from the SQLSTATE and the message together. Row and array helpers are tested
 * on values built in place.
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

TEST_P(PoolCreateBadUrl, ReportsLibpqTextOnOneLine) {
  // The limit of 4 is valid, so the URL alone can cause the refusal. The text is compared whole,
  // which ties these rows to libpq's own wording.
  auto p = pg::Pool::Create(GetParam().url, 4);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), GetParam().want);
}

// The closing lambda names each test after its row. GoogleTest takes only letters, digits and
// underscores there, and a name may occur once per suite.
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
  // A passing outage, told without the host (libpq's text goes to the log).
  ASSERT_TRUE(r.error().status()) << r.error().text();
  // The status is optional, so it has to be asserted present before this dereference.
  EXPECT_EQ(r.error().status()->status, 503);
  EXPECT_EQ(r.error().text(), "database unavailable: connection refused");
  // The failed attempt gave its slot back: with one connection allowed, a second try fails
  // again instead of waiting for ever.
  auto again = (*p)->exec("SELECT 1");
  EXPECT_FALSE(again);
}

TEST(PoolCreate, RefusesFewerThanOneConnection) {
  // The URL parses, which leaves the zero limit as the only reason to refuse.
  auto p = pg::Pool::Create("postgres://u@h/db", 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "max connections must be at least 1");
}

// The SQLSTATE travels beside the text and survives wrapping; other errors have none.
TEST(SqlState, IsAFieldOfDatabaseErrors) {
  core::Error e = core::Error::Database("permission denied", "42501");
  EXPECT_EQ(e.text(), "permission denied");
  EXPECT_EQ(e.sqlState(), "42501");
  // The move hands e over to wrap, so e must not be read afterwards. The new context goes in
  // front, joined by a colon and a space.
  core::Error wrapped = std::move(e).wrap("failed to execute schema query");
  EXPECT_EQ(wrapped.text(), "failed to execute schema query: permission denied");
  EXPECT_EQ(wrapped.sqlState(), "42501");
  // A state that merely appears in the text is not parsed out of it.
  EXPECT_EQ(core::Error::Plain("x (SQLSTATE 23505)").sqlState(), "");
}

// What libpq and the server say when the database cannot be had, as the client is told it:
// the reason without host, port, user or database.
TEST(UnavailableReason, NamesTheOutageAndNothingOfTheSetUp) {
  struct Case {
    const char* sqlState;
    const char* message;
    const char* want;
  };
  // With an empty state the message decides, as in the refused, starting and read-only rows. With
  // a state the message need not match: the 53300 row never says "too many", yet gives the same
  // reason as the rows that do. A timeout shows the general answer, "cannot connect".
  const Case cases[] = {
      {"",
       "connection to server at \"10.0.0.5\", port 5432 failed: Connection refused Is the server "
       "running on that host and accepting TCP/IP connections?",
       "database unavailable: connection refused"},
      {"",
       "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory",
       "database unavailable: connection refused"},
      {"",
       "connection to server at \"db\" (10.0.0.5), port 5432 failed: FATAL: sorry, too many "
       "clients already",
       "database unavailable: too many connections"},
      {"",
       "connection to server at \"db\", port 5432 failed: FATAL: too many connections for role "
       "\"velmorin\"",
       "database unavailable: too many connections"},
      {"53300", "remaining connection slots are reserved for non-replication superuser connections",
       "database unavailable: too many connections"},
      {"",
       "connection to server at \"db\", port 5432 failed: FATAL: the database system is starting "
       "up",
       "database unavailable: the server is starting, stopping or failing over"},
      {"57P01", "terminating connection due to administrator command",
       "database unavailable: the server is starting, stopping or failing over"},
      {"", "connection to server at \"db2\", port 5433 failed: session is read-only",
       "database unavailable: no primary accepts writes"},
      {"25006", "cannot execute INSERT in a read-only transaction",
       "database unavailable: no primary accepts writes"},
      {"", "connection to server at \"db\", port 5432 failed: timeout expired",
       "database unavailable: cannot connect"},
      {"08006", "server closed the connection unexpectedly",
       "database unavailable: cannot connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(pg::UnavailableReason(c.sqlState, c.message), c.want);
  }
  for (const char* state : {"08006", "08P01", "57P01", "57P03", "53300", "25006"})
    EXPECT_TRUE(pg::IsUnavailable(state)) << state;
  // The class, a state's first two characters, is not enough to decide: 57014 shares its class
  // with 57P01, and 53100 with 53300, yet neither counts as an outage.
  for (const char* state : {"", "23505", "42P01", "40001", "57014", "53100"})
    EXPECT_FALSE(pg::IsUnavailable(state)) << state;
}

TEST(Row, ReadsTextIntegersAndNull) {
  pg::Row r{{std::string("42"), std::nullopt, std::string("-7")}};
  EXPECT_EQ(r.text(0), "42");
  EXPECT_EQ(r.int64(0), 42);
  EXPECT_TRUE(r.isNull(1));
  // NULL reads as empty text, so only isNull tells it from a stored empty string.
  EXPECT_EQ(r.text(1), "");
  EXPECT_EQ(r.int64(2), -7);
}

TEST(TextArray, QuotesEveryElementAndEscapesQuotesAndBackslashes) {
  EXPECT_EQ(pg::TextArray({}), "{}");
  // Quoting is what keeps the empty element present, the comma from splitting "b,c" and the braces
  // in "{x}" from opening a nested array. Inside the quotes, a quote or backslash gets one
  // backslash before it.
  EXPECT_EQ(pg::TextArray({"a", "", "b,c", "say \"hi\"", "back\\slash", "{x}"}),
            "{\"a\",\"\",\"b,c\",\"say \\\"hi\\\"\",\"back\\\\slash\",\"{x}\"}");
}

}  // namespace
