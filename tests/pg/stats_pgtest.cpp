// What the backend reads for the metrics: its pools and the outbox's due jobs, and a read of the
// outbox that fails without failing the rest.

#include "pg_fixture.hpp"

namespace {

class StatsTest : public PgTest {};

TEST_F(StatsTest, ReadsPoolsAndDueJobsAndSurvivesAnUnreadableOutbox) {
  auto b = NewBackend("database: {max_connections: 3}\nusers: [{name: alice, password: x}]\n");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE((*b)->VerifyUser(core::Context::Background(), "alice", "x"));
  const metrics::Stats s = (*b)->ReadStats();
  EXPECT_EQ(s.requestPool.maxConnections, 3u);
  EXPECT_GE(s.requestPool.open, 1u);
  EXPECT_EQ(s.requestPool.inUse, 0u);
  EXPECT_EQ(s.backgroundPool.maxConnections, 6u);
  ASSERT_TRUE(s.due) << s.due.error().text();
  EXPECT_EQ(s.due->writeBack + s.due->mail, 0);

  ::testing::internal::CaptureStderr();
  ASSERT_GE(Exec("DROP TABLE outbox"), 0);
  const metrics::Stats gone = (*b)->ReadStats();
  EXPECT_FALSE(gone.due);
  EXPECT_GE(gone.requestPool.open, 1u);
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
