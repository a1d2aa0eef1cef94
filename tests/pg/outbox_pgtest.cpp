// The background workers over the outbox: each job is done once, whichever of several schedulers
// on the database takes it; write-backs never wait behind mail; a failed job comes back later and
// a throwing one is logged and done.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pg_fixture.hpp"
#include "sched/mail_limit.hpp"
#include "sched/scheduler.hpp"
#include "store/outbox.hpp"
#include "store/schema.hpp"

namespace {

using namespace std::chrono_literals;

store::OutboxJob Job(store::OutboxLane lane, const std::string& name) {
  return store::OutboxJob{lane, {name}, "", ""};
}

// A mail of `sender` to `to`, as a store plans it.
store::OutboxJob Mail(const std::string& sender, const std::string& to) {
  return store::OutboxJob{store::OutboxLane::Mail, {sender, to, "", "", ""}, "", ""};
}

class OutboxTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base `SetUp` returns from that function alone. Without this
    // check the code below would go on and dereference a null `pool_`.
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = store::InitSchema(*pool_);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Gives a scheduler a pool of its own, apart from the fixture's `pool_`. A failure is recorded
  // but does not stop the test, and the result is then null.
  std::shared_ptr<pg::Pool> Claims(int n) {
    auto p = pg::Pool::Create(url_, n);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }

  void Store(const std::vector<store::OutboxJob>& jobs) {
    auto r = store::Enqueue(*pool_, jobs);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(OutboxTest, EachJobIsDoneOnceAcrossSchedulers) {
  std::vector<store::OutboxJob> jobs;
  for (int i = 0; i < 40; ++i) jobs.push_back(Job(store::OutboxLane::WriteBack, std::to_string(i)));
  Store(jobs);
  std::mutex mu;
  std::map<std::string, int> done;
  const sched::Job count = [&](const store::OutboxJob& j, const sched::Settle&) {
    std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(mu);
    ++done[j.args.at(0)];
    return true;
  };
  {
    sched::Scheduler a(Claims(3), count, count, 1, 2);
    sched::Scheduler b(Claims(3), count, count, 1, 2);
    a.wake();
    b.wake();
    a.waitIdle();
    b.waitIdle();
  }
  ASSERT_EQ(done.size(), 40u);
  for (const auto& [name, times] : done) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(Rows("SELECT count(*) FROM outbox")[0].int64(0), 0);
}

TEST_F(OutboxTest, WriteBacksDoNotWaitBehindMail) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> wroteBack{false};
  sched::Scheduler s(
      Claims(2),
      [&](const store::OutboxJob&, const sched::Settle&) {
        wroteBack = true;
        return true;
      },
      [&](const store::OutboxJob&, const sched::Settle&) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, 10s, [&] { return released; });
        return true;
      },
      1, 1);
  Store({Job(store::OutboxLane::Mail, "hung"), Job(store::OutboxLane::WriteBack, "answer")});
  s.wake();
  for (int i = 0; i < 500 && !wroteBack; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(wroteBack);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  s.waitIdle();
}

// The job that fails is due again a second later with one attempt counted; the one that throws
// is logged and gone; the one that fails its last try is given up. The stats tell each apart.
TEST_F(OutboxTest, FailuresComeBackLaterAndThrowsAreDone) {
  ::testing::internal::CaptureStderr();
  std::atomic<int> tries{0};
  sched::JobStats stats;
  Store({Job(store::OutboxLane::WriteBack, "fails"), Job(store::OutboxLane::WriteBack, "throws"),
         Job(store::OutboxLane::WriteBack, "last try"), Job(store::OutboxLane::Mail, "sent")});
  Rows("UPDATE outbox SET attempts = 11 WHERE a = 'last try'");
  {
    sched::Scheduler s(
        Claims(2),
        [&](const store::OutboxJob& j, const sched::Settle&) -> bool {
          if (j.args.at(0) == "throws") throw std::runtime_error("boom");
          ++tries;
          return false;
        },
        [](const store::OutboxJob&, const sched::Settle&) { return true; }, 1, 1);
    s.wake();
    s.waitIdle();
    stats = s.stats();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tries.load(), 2);
  auto rows = Rows("SELECT a, attempts, due_at > now() FROM outbox");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), "fails");
  EXPECT_EQ(rows[0].int64(1), 1);
  EXPECT_EQ(rows[0].text(2), "t");
  EXPECT_NE(log.find("[scheduling] Background task failed: boom"), std::string::npos) << log;
  EXPECT_EQ(stats.writeBack.completed, 0u);
  EXPECT_EQ(stats.writeBack.retried, 1u);
  EXPECT_EQ(stats.writeBack.abandoned, 1u);
  EXPECT_EQ(stats.writeBack.threw, 1u);
  EXPECT_EQ(stats.mail.completed, 1u);
  EXPECT_EQ(stats.mail.retried + stats.mail.abandoned + stats.mail.threw, 0u);
}

TEST_F(OutboxTest, CountsDueJobsByLane) {
  Store({Job(store::OutboxLane::WriteBack, "a"), Job(store::OutboxLane::Mail, "b"),
         Job(store::OutboxLane::Mail, "c"), Job(store::OutboxLane::Mail, "later")});
  // Moving one of the three mail jobs an hour ahead leaves two due, which shows that the count
  // goes by due time as well as by lane.
  Rows("UPDATE outbox SET due_at = now() + interval '1 hour' WHERE a = 'later'");
  auto due = store::CountDue(*pool_);
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_EQ(due->writeBack, 1);
  EXPECT_EQ(due->mail, 2);
}

// A job that settles is gone from the outbox before it returns, so no claim of another worker
// can see it again, whatever it does next; it is done once, under the same name at every try.
TEST_F(OutboxTest, SettledJobIsGoneBeforeItReturnsAndKeepsItsName) {
  Store({Job(store::OutboxLane::Mail, "accepted"), Job(store::OutboxLane::Mail, "refused")});
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> keys;
  std::atomic<std::int64_t> leftWhileRunning{-1};
  sched::JobStats stats;
  {
    sched::Scheduler s(
        Claims(2), [](const store::OutboxJob&, const sched::Settle&) { return true; },
        [&](const store::OutboxJob& j, const sched::Settle& settle) {
          {
            std::lock_guard<std::mutex> lock(mu);
            keys[j.args.at(0)].push_back(j.key);
          }
          if (j.args.at(0) == "refused") return keys["refused"].size() >= 2;
          settle();
          leftWhileRunning =
              Rows("SELECT count(*) FROM outbox WHERE a = 'accepted'").at(0).int64(0);
          return false;  // the rest of the dialogue failed: it no longer counts
        },
        1, 1);
    s.wake();
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (keys["refused"].size() >= 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    s.waitIdle();
    stats = s.stats();
  }
  EXPECT_EQ(leftWhileRunning.load(), 0);
  ASSERT_EQ(keys["accepted"].size(), 1u);
  ASSERT_EQ(keys["refused"].size(), 2u);
  EXPECT_EQ(keys["refused"][0], keys["refused"][1]);
  EXPECT_NE(keys["refused"][0], keys["accepted"][0]);
  EXPECT_THAT(keys["accepted"][0], ::testing::MatchesRegex("[0-9]+\\.[0-9]+"));
  EXPECT_EQ(stats.mail.completed, 2u);
  EXPECT_EQ(stats.mail.retried, 1u);
  EXPECT_EQ(Rows("SELECT count(*) FROM outbox").at(0).int64(0), 0);
}

// A user's mails beyond the hour's allowance, or beyond what of theirs already waits, are left
// out with a WARNING each and counted; other jobs and other users are untouched.
TEST_F(OutboxTest, MailBeyondTheAllowanceIsDroppedAndCounted) {
  ::testing::internal::CaptureStderr();
  const std::uint64_t droppedBefore = sched::DroppedMails();
  const auto limit = [&](const std::string& sender, std::vector<store::OutboxJob> jobs) {
    auto kept = sched::LimitMail(*pool_, sender, std::move(jobs), 3);
    EXPECT_TRUE(kept) << kept.error().text();
    std::vector<std::string> out;
    for (const store::OutboxJob& j : kept ? *kept : std::vector<store::OutboxJob>{})
      out.push_back(j.args.at(0) + ":" + (j.args.size() > 1 ? j.args[1] : ""));
    if (kept) Store(*kept);
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(limit("alice", {Mail("alice", "a1"), Job(store::OutboxLane::WriteBack, "wb"),
                              Mail("alice", "a2")}),
              ElementsAre("alice:a1", "wb:", "alice:a2"));
  EXPECT_THAT(limit("alice", {Mail("alice", "a3"), Mail("alice", "a4")}), ElementsAre("alice:a3"));
  EXPECT_THAT(limit("alice", {Mail("alice", "a5"), Job(store::OutboxLane::WriteBack, "wb2")}),
              ElementsAre("wb2:"));
  EXPECT_THAT(limit("bob", {Mail("bob", "b1")}), ElementsAre("bob:b1"));
  // A new hour gives alice her allowance again, but no more than leaves 3 of hers waiting.
  Rows("UPDATE mail_quota SET hour_start = hour_start - interval '1 hour'");
  EXPECT_THAT(limit("alice", {Mail("alice", "a6")}), ::testing::IsEmpty());
  Rows("DELETE FROM outbox WHERE b IN ('a1', 'a2')");
  EXPECT_THAT(limit("alice", {Mail("alice", "a7"), Mail("alice", "a8"), Mail("alice", "a9")}),
              ElementsAre("alice:a7", "alice:a8"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sched::DroppedMails() - droppedBefore, 4u);
  EXPECT_NE(log.find("WARNING: [scheduling] Mail limit of 3 per hour reached for user alice; "
                     "not mailing a4"),
            std::string::npos)
      << log;
}

}  // namespace
