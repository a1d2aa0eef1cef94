#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "pg/pg.hpp"
#include "pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `f` on a thread of its own and gives its result, or nothing when it takes longer than
// `limit`: a wait without a bound fails the test instead of hanging it. The thread is left
// behind then, so `f` must own everything it uses.
template <class F>
std::optional<std::invoke_result_t<F>> Within(std::chrono::milliseconds limit, F f) {
  // The thread and this function share the task, so it stays alive if the function returns first.
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
  // A future taken from a `packaged_task` does not block in its destructor. One from `std::async`
  // would, and the time limit would then be lost.
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The cast rounds down to whole milliseconds, so a lower bound such as `>= 300ms` is not met by
// 299.9 ms.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class PoolTest : public PgTest {
 protected:
  // An empty `url` stands for the fixture's database. A pool that cannot be created is recorded as
  // a failure and returned as null, which is why callers assert the pointer. Creating a pool does
  // not connect: a new one reports 0 open connections, and one for an unreachable address is still
  // created.
  std::shared_ptr<pg::Pool> NewPool(int maxConnections, pg::Deadlines deadlines = {},
                                    const std::string& url = "") {
    auto p = pg::Pool::Create(url.empty() ? url_ : url, maxConnections, deadlines);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }

  // Ends the server session `pid` and waits until it is gone.
  void Terminate(const std::string& pid) {
    // Both queries go through the fixture's `pool_`, so they work even while the pool under test
    // has its single connection leased. A true result means only that the signal was sent, hence
    // the polling below.
    ASSERT_EQ(Rows("SELECT pg_terminate_backend($1::int)", {pid}).at(0).text(0), "t");
    // Up to 100 x 20 ms, about 2 s, for the session to leave `pg_stat_activity`.
    for (int i = 0; i < 100; ++i) {
      if (Rows("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {pid}).at(0).int64(0) ==
          0) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    // This ends `Terminate` but not the calling test, which carries on with the failure recorded.
    FAIL() << "backend " << pid << " did not end";
  }
};

TEST_F(PoolTest, ParametersTravelAsValuesNeverAsSql) {
  ASSERT_GE(Exec("CREATE TABLE t (v text)"), 0);
  // Spliced into the statement, this text would close the literal and drop the table. Bound as
  // `$1`, it comes back unchanged.
  const std::string hostile = "x'); DROP TABLE t; --";
  EXPECT_EQ(Exec("INSERT INTO t (v) VALUES ($1)", {hostile}), 1);
  // The two parameters cover an integer, 41 + 1 = 42, and an absent value, which arrives as SQL
  // NULL and so makes the third column true.
  auto row = pool_->queryRow("SELECT v, $1::int8 + 1, $2::text IS NULL FROM t",
                             {std::int64_t{41}, std::nullopt});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->text(0), hostile);
  EXPECT_EQ(row->int64(1), 42);
  EXPECT_EQ(row->text(2), "t");
}

TEST_F(PoolTest, RefusesParameterWithNul) {
  ASSERT_GE(Exec("CREATE TABLE t (v text)"), 0);
  // The explicit length is needed: built from the bare literal, the string would stop at the NUL
  // and hold just "a".
  auto r = pool_->exec("INSERT INTO t (v) VALUES ($1)", {std::string("a\0b", 3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid statement parameter: it holds a NUL byte");
  // The refused parameter must not reach the table in a shortened form.
  EXPECT_EQ(Rows("SELECT count(*) FROM t").at(0).int64(0), 0);
}

TEST_F(PoolTest, ServerErrorsCarryPrimaryMessageAndSqlState) {
  auto r = pool_->query("SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "relation \"no_such_table\" does not exist");
  // 42P01 is PostgreSQL's code for an undefined table. The error text above is the primary message
  // alone, without a severity prefix or position.
  EXPECT_EQ(r.error().sqlState(), "42P01");
}

TEST_F(PoolTest, RowsAffectedAndMissingRows) {
  ASSERT_GE(Exec("CREATE TABLE t (v int)"), 0);
  EXPECT_EQ(Exec("INSERT INTO t SELECT generate_series(1, 3)"), 3);
  // Of the rows 1, 2 and 3 the last two match and become 3 and 4, which is why the largest value
  // read back below is 4.
  EXPECT_EQ(Exec("UPDATE t SET v = v + 1 WHERE v >= $1", {2}), 2);
  EXPECT_EQ(Exec("DELETE FROM t WHERE v = 100"), 0);
  auto none = pool_->queryRow("SELECT v FROM t WHERE v = 100");
  // Matching no row is a success with 0 affected for `exec`, but an error for `queryRow`, told
  // apart by its text.
  EXPECT_THAT(none, IsPlainError(pg::kNoRows));
  auto all = pool_->query("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->rows.size(), 3u);
  EXPECT_EQ(all->rows[2].int64(0), 4);
}

TEST_F(PoolTest, RowsAreToldAsTheyComeAndAFailureLeavesTheConnectionUsable) {
  // With a single connection, the query at the end succeeds only if the failed one released it in
  // a usable state.
  auto pool = NewPool(1);
  std::vector<std::pair<std::string, bool>> told;
  const auto keep = [&](const pg::RowView& r) {
    // The text is copied into a string because `told` is read after the callback has returned.
    told.emplace_back(std::string(r.text(0)), r.isNull(1));
  };
  auto all = pool->each(
      "SELECT g::text, CASE WHEN g % 2 = 0 THEN 'x' END FROM generate_series(1, $1::int) g ORDER "
      "BY g",
      {3}, keep);
  ASSERT_TRUE(all) << all.error().text();
  // The CASE has no ELSE, so odd numbers give NULL and the even one gives 'x'.
  EXPECT_EQ(told,
            (std::vector<std::pair<std::string, bool>>{{"1", true}, {"2", false}, {"3", true}}));

  // The third row fails: the two before it were told, and the error is the server's.
  told.clear();
  // For g = 1 and 2 this gives 10 / 2 and 10 / 1. For g = 3 the divisor is 0, and the server
  // answers with SQLSTATE 22012, division by zero.
  auto broken = pool->each("SELECT (10 / (3 - g))::text, 1 FROM generate_series(1, 5) g", {}, keep);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().sqlState(), "22012");
  EXPECT_EQ(told.size(), 2u);

  // The one connection is still the pool's and answers.
  auto after = pool->queryRow("SELECT 1");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(pool->stats().open, 1u);
}

TEST_F(PoolTest, SpareConnectionsLeaveHalfThePoolAndNeverTheLast) {
  // Spares come from at most half the pool: none of 1, one of 2, two of 4. Unlike `acquire`,
  // `acquireSpare` gives nothing at once instead of waiting.
  EXPECT_FALSE(NewPool(1)->acquireSpare());
  auto two = NewPool(2);
  auto spare = two->acquireSpare();
  EXPECT_TRUE(spare);
  EXPECT_FALSE(two->acquireSpare());

  auto pool = NewPool(4);
  std::optional<pg::Lease> first = pool->acquireSpare();
  std::optional<pg::Lease> second = pool->acquireSpare();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(pool->acquireSpare());
  // The limit of one half applies to spares alone: an ordinary caller still gets a third
  // connection out of four.
  auto last = pool->acquire();
  ASSERT_TRUE(last) << last.error().text();

  // Statements sent ahead run while the caller does something else, and answer in turn.
  ASSERT_TRUE(first->send("SELECT $1::int * 2", {21}));
  ASSERT_TRUE(second->send("SELECT 'x' || $1", {"y"}));
  // A lease carries one outstanding statement at a time, so a second `send` is refused until the
  // first answer is received.
  EXPECT_FALSE(second->send("SELECT 1"));
  auto doubled = first->receive();
  ASSERT_TRUE(doubled) << doubled.error().text();
  EXPECT_EQ(doubled->rows.at(0).int64(0), 42);
  // The answer was already taken, so there is nothing left to receive.
  EXPECT_FALSE(first->receive());

  // A lease given back with its answer unread is closed, not handed to the next caller.
  second.reset();
  // Three connections were open, two spares and `last`. Closing the unread one leaves two.
  EXPECT_EQ(pool->stats().open, 2u);
  first.reset();
  // This lease's answer was read, so its connection goes back to the pool and stays open. The one
  // still in use is `last`.
  EXPECT_EQ(pool->stats().open, 2u);
  EXPECT_EQ(pool->stats().inUse, 1u);
}

TEST_F(PoolTest, TransactionsCommitRollBackAndNeverCommitAFailure) {
  // The UNIQUE constraint lets the third block provoke a failure inside a transaction.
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
    // The duplicate aborts the transaction on the server, which then answers COMMIT with a
    // rollback. `commit` must report that as an error, since the caller would otherwise believe
    // that row 3 was stored.
    auto dup = tx->exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(dup.error().sqlState(), pg::kUniqueViolation);
    EXPECT_THAT(tx->commit(), IsPlainError("commit unexpectedly resulted in rollback"));
    // A failed commit closes the transaction too, so later statements are refused.
    EXPECT_THAT(tx->exec("SELECT 1"), IsPlainError("transaction is already closed"));
  }
  auto rows = Rows("SELECT v FROM t ORDER BY v");
  // Of the values 1, 2 and 3, just the committed 1 is left.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64(0), 1);
}

// A statement of its own that the server picks as a deadlock's victim runs again, and then
// succeeds once the other side is done; inside a transaction the failure stays the caller's.
TEST_F(PoolTest, StatementChosenAsDeadlockVictimRunsAgain) {
  auto pool = NewPool(2);
  ASSERT_TRUE(pool);
  auto tx = pool_->begin();
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(tx->exec("SELECT pg_advisory_xact_lock(1)"));
  auto victim = std::async(std::launch::async, [pool] {
    return pool->query("SELECT pg_advisory_xact_lock(2), pg_advisory_xact_lock(1)");
  });
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = Rows("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
                  .at(0)
                  .int64(0) > 0;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting);
  // The statement has waited longer, so it looks for the deadlock first and is the victim.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(tx->exec("SELECT pg_advisory_xact_lock(2)"));
  ASSERT_TRUE(tx->commit());
  auto r = victim.get();
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(PoolTest, NeverOpensMoreThanTheLimitAndCallersWait) {
  auto pool = NewPool(2);
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  std::atomic<bool> got{false};
  // The third caller runs on a thread of its own because `acquire` is expected to block until a
  // lease is returned.
  auto third = std::async(std::launch::async, [&] {
    auto c = pool->acquire();
    got = true;
    return c ? c->queryRow("SELECT 1").has_value() : false;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got) << "a third connection was handed out";
  { auto released = std::move(*a); }
  // Moving the lease into a scoped local gives it back at the closing brace, and that must wake
  // the waiting caller.
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());

  { auto released = std::move(*b); }

  // Many concurrent callers share at most two server sessions.
  std::mutex mu;
  std::set<std::string> pids;
  std::vector<std::thread> threads;
  // Eight threads make 40 queries of at least 10 ms each, so they have to compete for the two
  // sessions.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = pool->queryRow("SELECT pg_backend_pid(), pg_sleep(0.01)");
        // Failed queries are skipped here. The lower bound on `pids` at the end catches the case
        // where all of them failed.
        if (!r) continue;
        // The lock is taken after the query, so it protects the set without making the queries run
        // one after another.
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
    // The session is ended while leased, so the lease learns of it from its next statement.
    Terminate(pid);
    auto lost = lease->exec("SELECT 1");
    ASSERT_FALSE(lost);
    EXPECT_FALSE(lost.error().text().empty());
  }
  // The only slot was freed and a new session replaces the broken one.
  auto r = pool->queryRow("SELECT pg_backend_pid()");
  // If the dead connection still counted against the limit of one, this query would find no free
  // slot.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->text(0), pid);
}

// A full server and a session ended under the pool are passing outages, answered 503; the pool
// works again once they pass.
TEST_F(PoolTest, FullServerAndLostSessionAnswer503) {
  // The fixture's own session stays open, so a limit of one leaves no room for another.
  ASSERT_GE(Exec("SELECT 1"), 0);
  const std::string database = Rows("SELECT current_database()").at(0).text(0);
  ASSERT_GE(Exec("ALTER DATABASE \"" + database + "\" CONNECTION LIMIT 1"), 0);
  const std::shared_ptr<void> unlimit(nullptr, [&](void*) {
    (void)Exec("ALTER DATABASE \"" + database + "\" CONNECTION LIMIT -1");
  });
  auto full = NewPool(1);
  ASSERT_TRUE(full);
  auto refused = full->exec("SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, IsStatusError(503, "database unavailable: too many connections"));
  ASSERT_GE(Exec("ALTER DATABASE \"" + database + "\" CONNECTION LIMIT -1"), 0);
  auto admitted = full->exec("SELECT 1");
  EXPECT_TRUE(admitted) << admitted.error().text();

  auto pool = NewPool(1);
  ASSERT_TRUE(pool);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease) << lease.error().text();
  auto pid = lease->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().text();
  Terminate(pid->text(0));
  auto lost = lease->exec("SELECT 1");
  ASSERT_FALSE(lost);
  EXPECT_EQ(core::StatusOf(lost.error()), 503) << lost.error().text();
  EXPECT_THAT(lost.error().text(), ::testing::StartsWith("database unavailable: "));
}

TEST_F(PoolTest, IdleConnectionEndedByServerIsReplacedBeforeUse) {
  auto pool = NewPool(1);
  ASSERT_TRUE(pool);
  auto first = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().text();
  // Here the connection is idle in the pool when the server ends it. No caller holds it, so the
  // pool itself has to notice, and the next query succeeds without seeing an error first.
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
    // BEGIN is sent as an ordinary statement, so there is no transaction object to roll it back
    // when the lease ends. The division by zero then leaves the session in an aborted transaction.
    ASSERT_TRUE(lease->exec("BEGIN"));
    EXPECT_FALSE(lease->exec("SELECT 1/0"));
  }
  auto r = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().text();
  // A different pid shows that the session was replaced. Reused as it was, it would refuse further
  // statements until a rollback.
  EXPECT_NE(r->text(0), pid);
}

// A session that read a large answer goes when its lease ends, so that libpq's input buffer,
// which keeps the size of the largest message, does not stay in the pool after the burst.
TEST_F(PoolTest, ConnectionThatReadALargeAnswerIsNotReused) {
  auto pool = NewPool(1);
  ASSERT_TRUE(pool);
  const auto pid = [&] { return pool->queryRow("SELECT pg_backend_pid()")->text(0); };
  struct Case {
    const char* name;
    int bytes;
    bool streamed;
    bool kept;
  };
  const Case cases[] = {
      {"Small", 1000, false, true},
      {"Large", 2000000, false, false},
      {"SmallRows", 1000, true, true},
      {"LargeRow", 2000000, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string before = pid();
    const std::string sql = "SELECT repeat('x', " + std::to_string(tc.bytes) + ")";
    if (tc.streamed) {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease);
      std::size_t seen = 0;
      ASSERT_TRUE(lease->each(sql, {}, [&](const pg::RowView& row) { seen = row.text(0).size(); }));
      EXPECT_EQ(seen, static_cast<std::size_t>(tc.bytes));
    } else {
      auto r = pool->queryRow(sql);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->text(0).size(), static_cast<std::size_t>(tc.bytes));
    }
    EXPECT_EQ(pid() == before, tc.kept);
  }
}

TEST_F(PoolTest, WaitForAFreeConnectionIsBounded) {
  auto pool = NewPool(1, {.poolWait = 300ms});
  ASSERT_TRUE(pool);
  {
    auto held = pool->acquire();
    ASSERT_TRUE(held) << held.error().text();
    const auto start = Clock::now();
    // The lambda holds its own copy of the shared pointer, so the pool outlives the test if the
    // thread has to be left behind.
    auto waited = Within(5s, [pool] { return pool->exec("SELECT 1"); });
    ASSERT_TRUE(waited) << "the wait for a free connection has no bound";
    EXPECT_THAT(*waited, IsStatusError(503, "database busy: no free connection within 300 ms"));
    // The lower bound shows that the caller really waited for a connection and was not turned away
    // at once.
    EXPECT_GE(Since(start), 300ms);
  }
  // The connection given back serves the next caller.
  auto r = pool->exec("SELECT 1");
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(PoolTest, StatsCountConnectionsLeasesWaitsAndTimeouts) {
  auto pool = NewPool(2, {.poolWait = 200ms});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->stats().maxConnections, 2u);
  EXPECT_EQ(pool->stats().open, 0u);
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    // Both connections are leased, so this call uses up its 200 ms and counts as one timeout.
    auto late = Within(5s, [pool] { return pool->exec("SELECT 1"); });
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    const pg::PoolStats busy = pool->stats();
    EXPECT_EQ(busy.open, 2u);
    EXPECT_EQ(busy.inUse, 2u);
    EXPECT_EQ(busy.timeouts, 1u);
    // Two successful checkouts plus the one that timed out: failed waits are counted as well.
    EXPECT_EQ(busy.wait.count, 3u);
    // Only the checkout that gave up waited as long as a tenth of a second.
    const std::size_t tenth = 6;
    // Ties the index to the 0.1 s bound, so that a change to the table of bounds fails here
    // instead of shifting the check below to another bucket.
    ASSERT_EQ(core::kLatencyBounds[tenth], 0.1);
    EXPECT_EQ(busy.wait.buckets[tenth], 2u);
    EXPECT_GE(busy.wait.sumSeconds, 0.2);
  }
  const pg::PoolStats idle = pool->stats();
  // Returned connections stay open for reuse, so just `inUse` drops to 0.
  EXPECT_EQ(idle.open, 2u);
  EXPECT_EQ(idle.inUse, 0u);

  // A connection that cannot be opened leaves no slot behind.
  auto unreachable = NewPool(1, {}, "postgres://velmorin@127.0.0.1:1/velmorin");
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE(unreachable->exec("SELECT 1"));
  EXPECT_EQ(unreachable->stats().open, 0u);
  EXPECT_EQ(unreachable->stats().inUse, 0u);
}

// The extra option is joined with "?" or "&", depending on whether the test URL already has a
// query, and decodes to `-c work_mem=1234kB`. Both settings must be in force, as the pool's
// timeout could otherwise replace the URL's options.
TEST_F(PoolTest, ServerCancelsLongStatementsAndTheConnectionStays) {
  // The URL's own options still reach the server beside the statement timeout.
  const std::string url =
      url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "options=-c%20work_mem%3D1234kB";
  auto pool = NewPool(1, {.statement = 400ms}, url);
  ASSERT_TRUE(pool);
  auto settings = pool->queryRow(
      "SELECT current_setting('statement_timeout'), current_setting('work_mem'), "
      "pg_backend_pid()");
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->text(0), "400ms");
  EXPECT_EQ(settings->text(1), "1234kB");

  const auto start = Clock::now();
  auto slow = Within(5s, [pool] { return pool->exec("SELECT pg_sleep(10)"); });
  ASSERT_TRUE(slow) << "the statement was not cancelled";
  // The server itself cancels the statement, and its message is passed on under status 503.
  EXPECT_THAT(*slow, IsStatusError(503, "canceling statement due to statement timeout"));
  EXPECT_LT(Since(start), 3s);
  auto again = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(again) << again.error().text();
  // The same pid shows that the session survived. A cancelled statement has a complete answer,
  // unlike the unanswered one in the next test.
  EXPECT_EQ(again->text(0), settings->text(2));
}

TEST_F(PoolTest, UnansweredStatementGivesTheConnectionUp) {
  auto pool = NewPool(1, {.result = 500ms});
  ASSERT_TRUE(pool);
  // Carries the results out of the thread by value, since the lambda may outlive the test and must
  // not refer to its locals. Both results start as successes, so an early return cannot satisfy
  // the error checks.
  struct Outcome {
    std::string pid;
    core::Result<std::int64_t> slow = 0;
    core::Result<std::int64_t> next = 0;
    std::chrono::milliseconds afterTimeout{};
  };
  // Inside a transaction: neither the next statement nor the rollback on destruction may
  // wait for the server again.
  auto outcome = Within(10s, [pool] {
    Outcome o;
    auto tx = pool->begin();
    // This leaves `pid` empty, which the test asserts against before looking at the rest.
    if (!tx) return o;
    if (auto pid = tx->queryRow("SELECT pg_backend_pid()")) o.pid = pid->text(0);
    o.slow = tx->exec("SELECT pg_sleep(30)");
    const auto start = Clock::now();
    o.next = tx->exec("SELECT 1");
    { auto dropped = std::move(*tx); }
    // The interval covers the refused statement and the destruction of the transaction. Waiting
    // for the server again in either would take another 500 ms, well over the 200 ms allowed
    // below.
    o.afterTimeout = Since(start);
    return o;
  });
  ASSERT_TRUE(outcome) << "the wait for an answer has no bound";
  ASSERT_FALSE(outcome->pid.empty());
  EXPECT_THAT(outcome->slow, IsStatusError(503, "database did not answer within 500 ms"));
  EXPECT_THAT(outcome->next, IsPlainError("database connection is broken"));
  EXPECT_LT(outcome->afterTimeout, 200ms);

  // The only slot was freed, and a new session replaces the one given up.
  auto r = pool->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->text(0), outcome->pid);
  // Giving up the connection on the client side does not stop `pg_sleep(30)` on the server, so the
  // abandoned session is ended here.
  Terminate(outcome->pid);
}

// A listening socket nobody accepts on: the kernel completes the connection and the start-up
// message goes unanswered, as with a stopped postmaster.
class SilentServer {
 public:
  // The port is left at 0, so the kernel picks a free one, and `getsockname` reads back which.
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If any step fails, `url_` stays empty for the test to detect, and the destructor closes a
    // socket that was already opened.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // With `sslmode=disable` the client opens with the start-up message itself rather than a
    // request for TLS.
    url_ = "postgres://velmorin@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
           "/velmorin?sslmode=disable";
  }
  ~SilentServer() { close(); }
  // Copies would share one descriptor and close it twice.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "" when the socket could not be set up.
  const std::string& url() const { return url_; }
  // May be called again: the tests close the socket early and the destructor repeats the call,
  // which then finds -1 and does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string url_;
};

TEST_F(PoolTest, ServerThatNeverAnswersTheStartupIsGivenUp) {
  SilentServer silent;
  ASSERT_FALSE(silent.url().empty());
  auto pool = NewPool(1, {.connect = 1s}, silent.url());
  ASSERT_TRUE(pool);
  const auto start = Clock::now();
  auto r = Within(8s, [pool] { return pool->exec("SELECT 1"); });
  // Closed before the assertion, so that a thread still stuck connecting is let go even when the
  // test fails.
  silent.close();
  ASSERT_TRUE(r) << "connecting has no bound";
  // libpq waits at least 2 s.
  EXPECT_THAT(*r, IsStatusError(503, "database did not accept a connection within 1 s"));
  EXPECT_GE(Since(start), 1s);
}

// A ping waits no longer than its own deadline, however long the pool's are.
TEST_F(PoolTest, PingAnswersWithinItsOwnDeadline) {
  // Each deadline is 20 s, beyond the 5 s and 8 s limits used below, so an answer in time can come
  // only from the ping's own deadline.
  const pg::Deadlines patient{.poolWait = 20s, .connect = 20s, .result = 20s};
  auto pool = NewPool(1, patient);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->ping(2s));
  {
    auto held = pool->acquire();
    ASSERT_TRUE(held) << held.error().text();
    const auto start = Clock::now();
    // With the single connection held, the ping spends its 300 ms waiting for a free one. It
    // reports the same message as for a silent server, not the pool's "database busy".
    auto busy = Within(5s, [pool] { return pool->ping(300ms); });
    ASSERT_TRUE(busy) << "the ping waited for the pool's deadline";
    EXPECT_THAT(*busy, IsStatusError(503, "database did not answer within 300 ms"));
    EXPECT_LT(Since(start), 2s);
  }

  // A server that never answers the start-up: libpq gives up after 2 s at the least.
  SilentServer silent;
  ASSERT_FALSE(silent.url().empty());
  auto unanswered = NewPool(1, patient, silent.url());
  ASSERT_TRUE(unanswered);
  const auto start = Clock::now();
  auto r = Within(8s, [unanswered] { return unanswered->ping(500ms); });
  silent.close();
  ASSERT_TRUE(r) << "the ping waited for the pool's connect deadline";
  EXPECT_THAT(*r, IsStatusError(503, "database did not answer within 500 ms"));
  // The ping asks for 500 ms but may take about 2 s because of libpq's minimum, so the bound lies
  // above that and far below 20 s.
  EXPECT_LT(Since(start), 5s);
}

}  // namespace
