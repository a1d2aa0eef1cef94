#include <thread>

#include "pg/read_pool.hpp"
#include "pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;

class ReadPoolTest : public PgTest {};

// A server that is no standby holds every commit: once checked it serves everybody, a writer in
// the middle of a write too, and its scope hands out its pool.
TEST_F(ReadPoolTest, APrimaryServesEveryRead) {
  auto reads = pg::ReadPool::Create(url_, 1, {}, 1000ms);
  ASSERT_TRUE(reads) << reads.error().text();
  for (int i = 0; i < 100 && !(*reads)->serves(""); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*reads)->serves(""));
  (*reads)->writing("alice");
  EXPECT_TRUE((*reads)->serves("alice"));
  (*reads)->wrote("alice", std::nullopt);
  EXPECT_TRUE((*reads)->serves("alice"));
  const pg::ReadScope scope(reads->get(), "alice");
  EXPECT_EQ(pg::ReadScope::Standby(), &(*reads)->pool());
}

}  // namespace
