#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "pg/pg.hpp"
#include "pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;

class PoolTest : public PgTest {
 protected:
  std::shared_ptr<pg::Pool> NewPool(int maxConnections) {
    auto p = pg::Pool::Create(url_, maxConnections);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }

  // Ends the server session `pid` and waits until it is gone.
  void Terminate(const std::string& pid) {
    ASSERT_EQ(Rows("SELECT pg_terminate_backend($1::int)", {pid}).at(0).text(0), "t");
    for (int i = 0; i < 100; ++i) {
      if (Rows("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {pid}).at(0).int64(0) ==
          0) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "backend " << pid << " did not end";
  }
};

TEST_F(PoolTest, ParametersTravelAsValuesNeverAsSql) {
  ASSERT_GE(Exec("CREATE TABLE t (v text)"), 0);
  const std::string hostile = "x'); DROP TABLE t; --";
  EXPECT_EQ(Exec("INSERT INTO t (v) VALUES ($1)", {hostile}), 1);
  auto row = pool_->queryRow("SELECT v, $1::int8 + 1, $2::text IS NULL FROM t",
                             {std::int64_t{41}, std::nullopt});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->text(0), hostile);
  EXPECT_EQ(row->int64(1), 42);
  EXPECT_EQ(row->text(2), "t");
}

TEST_F(PoolTest, RefusesParameterWithNul) {
  ASSERT_GE(Exec("CREATE TABLE t (v text)"), 0);
  auto r = pool_->exec("INSERT INTO t (v) VALUES ($1)", {std::string("a\0b", 3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid statement parameter: it holds a NUL byte");
  EXPECT_EQ(Rows("SELECT count(*) FROM t").at(0).int64(0), 0);
}

TEST_F(PoolTest, ServerErrorsCarryPrimaryMessageAndSqlState) {
  auto r = pool_->query("SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "relation \"no_such_table\" does not exist");
  EXPECT_EQ(r.error().sqlState(), "42P01");
}

TEST_F(PoolTest, RowsAffectedAndMissingRows) {
  ASSERT_GE(Exec("CREATE TABLE t (v int)"), 0);
  EXPECT_EQ(Exec("INSERT INTO t SELECT generate_series(1, 3)"), 3);
  EXPECT_EQ(Exec("UPDATE t SET v = v + 1 WHERE v >= $1", {2}), 2);
  EXPECT_EQ(Exec("DELETE FROM t WHERE v = 100"), 0);
  auto none = pool_->queryRow("SELECT v FROM t WHERE v = 100");
  EXPECT_THAT(none, IsPlainError(pg::kNoRows));
  auto all = pool_->query("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->rows.size(), 3u);
  EXPECT_EQ(all->rows[2].int64(0), 4);
}

TEST_F(PoolTest, TransactionsCommitRollBackAndNeverCommitAFailure) {
  ASSERT_GE(Exec("CREATE TABLE t (v int UNIQUE)"), 0);
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (2)"));
    // Dropped without commit: rolled back.
  }
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (3)"));
    auto dup = tx->exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(dup.error().sqlState(), pg::kUniqueViolation);
    EXPECT_THAT(tx->commit(), IsPlainError("commit unexpectedly resulted in rollback"));
    EXPECT_THAT(tx->exec("SELECT 1"), IsPlainError("transaction is already closed"));
  }
  auto rows = Rows("SELECT v FROM t ORDER BY v");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64(0), 1);
}

TEST_F(PoolTest, NeverOpensMoreThanTheLimitAndCallersWait) {
  auto pool = NewPool(2);
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  std::atomic<bool> got{false};
  auto third = std::async(std::launch::async, [&] {
    auto c = pool->acquire();
    got = true;
    return c ? c->queryRow("SELECT 1").has_value() : false;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got) << "a third connection was handed out";
  { auto released = std::move(*a); }
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());

  { auto released = std::move(*b); }

  // Many concurrent callers share at most two server sessions.
  std::mutex mu;
  std::set<std::string> pids;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = pool->queryRow("SELECT pg_backend_pid(), pg_sleep(0.01)");
        if (!r) continue;
        std::lock_guard<std::mutex> lock(mu);
        pids.insert(r->text(0));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pids.size(), 2u);
  EXPECT_GE(pids.size(), 1u);
}

TEST_F(PoolTest, ConnectionLostWhileLeasedIsDiscarded) {
  auto pool = NewPool(1);
  ASSERT_TRUE(pool);
  std::string pid;
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    auto r = lease->queryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(r) << r.error().text();
    pid = r->text(0);
    Terminate(pid);
    auto lost = lease->exec("SELECT 1");
    ASSERT_FALSE(lost);
    EXPECT_FALSE(lost.error().text().empty());
  }
  // The only slot was freed and a new session replaces the broken one.
  auto r = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->text(0), pid);
}

TEST_F(PoolTest, IdleConnectionEndedByServerIsReplacedBeforeUse) {
  auto pool = NewPool(1);
  ASSERT_TRUE(pool);
  auto first = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().text();
  Terminate(first->text(0));
  auto next = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(next->text(0), first->text(0));
}

TEST_F(PoolTest, ConnectionLeftInAbortedTransactionIsNotReused) {
  auto pool = NewPool(1);
  ASSERT_TRUE(pool);
  std::string pid;
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    pid = lease->queryRow("SELECT pg_backend_pid()")->text(0);
    ASSERT_TRUE(lease->exec("BEGIN"));
    EXPECT_FALSE(lease->exec("SELECT 1/0"));
  }
  auto r = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->text(0), pid);
}

}  // namespace
