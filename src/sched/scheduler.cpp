/*
 * Runs outbox jobs on background threads, each bound to one lane and looping through claim, run
 * and record until told to stop. A worker that found a job looks for the next at once; one that
 * got none sleeps until it is woken or the next look is due. The mutex guards the stop flag, the
 * busy count and the outage flag, while the outcome counters are atomics read without it.
 */
#include "sched/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

#include "core/logger.hpp"

namespace sched {

namespace {

constexpr std::string_view kTaskFailed = "[scheduling] Background task failed: %s";
constexpr std::string_view kOutboxFailed = "[scheduling] Cannot read the outbox: %v";
// Jobs stored by other instances, and jobs due again, are found by looking this often.
constexpr std::chrono::milliseconds kLook{500};
// The eleven waits between twelve tries add up to 1 + 2 + 4 ... + 1024 = 2047 seconds, so a job
// that keeps failing is given up after some 34 minutes at the earliest.
constexpr int kMaxAttempts = 12;
constexpr int kMaxDelaySeconds = 3600;

enum class Ran { Done, Failed, Threw };

// Nothing a job throws may end the process: there is no caller to hand it to.
Ran runGuarded(const Job& job, const store::OutboxJob& j, const Settle& settle) noexcept {
  try {
    try {
      return job(j, settle) ? Ran::Done : Ran::Failed;
    } catch (const std::exception& e) {
      core::Logf(kTaskFailed, e.what());
    } catch (...) {
      core::Logf(kTaskFailed, "unknown exception");
    }
  } catch (...) {
    // Logging itself failed (out of memory, say): nothing is left to tell it to.
  }
  return Ran::Threw;
}

}  // namespace

// Threads start in the body, once the members they use are initialized. Each keeps a reference to
// writeBack_ or mail_, which stay in place until the destructor has joined.
Scheduler::Scheduler(std::shared_ptr<pg::Pool> claims, Job writeBack, Job mail,
                     std::size_t mailThreads, std::size_t writeBackThreads)
    : claims_(std::move(claims)), writeBack_(std::move(writeBack)), mail_(std::move(mail)) {
  for (std::size_t i = 0; i < writeBackThreads; ++i)
    threads_.emplace_back([this] { run(store::OutboxLane::WriteBack, writeBack_); });
  for (std::size_t i = 0; i < mailThreads; ++i)
    threads_.emplace_back([this] { run(store::OutboxLane::Mail, mail_); });
}

Scheduler::~Scheduler() {
  {
    // Set under the mutex, because a worker tests the flag and begins its wait under the same
    // lock: it cannot miss both the flag and the notify.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

// A notify that meets no sleeping worker is lost, which costs at most one kLook (500 ms).
void Scheduler::wake() { wake_.notify_all(); }

void Scheduler::waitIdle() {
  for (;;) {
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle = busy_ == 0;
    }
    if (idle) {
      auto due = store::AnyDue(*claims_);
      if (!due || !*due) return;
    }
    wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

JobStats Scheduler::stats() const {
  const auto read = [](const LaneCounters& c) {
    return LaneStats{
        c.completed.load(std::memory_order_relaxed), c.retried.load(std::memory_order_relaxed),
        c.abandoned.load(std::memory_order_relaxed), c.threw.load(std::memory_order_relaxed)};
  };
  return JobStats{read(writeBackRuns_), read(mailRuns_)};
}

void Scheduler::run(store::OutboxLane lane, const Job& job) {
  LaneCounters& runs = lane == store::OutboxLane::Mail ? mailRuns_ : writeBackRuns_;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      // Counted before the claim, so that waitIdle() does not take a look still under way for
      // idleness.
      ++busy_;
    }
    auto claimed = store::ClaimDue(*claims_, lane);
    bool found = claimed && *claimed;
    if (!claimed) {
      std::lock_guard<std::mutex> lock(mu_);
      // The flag is shared by the workers of both lanes, so an outage does not log a line per
      // worker and look.
      if (!unavailable_) core::Logf(kOutboxFailed, claimed.error());
      unavailable_ = true;
    } else if (found) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        unavailable_ = false;
      }
      store::ClaimedJob& c = **claimed;
      bool settled = false;
      const Settle settle = [&] {
        auto r = c.done();
        settled = r.has_value();
        if (!r) core::Logf(kOutboxFailed, r.error());
      };
      const Ran tried = runGuarded(job, c.job(), settle);
      // Once settled, a job counts as done even if it then returned false or threw. If settling
      // failed, the job's own outcome stands.
      const Ran ran = settled ? Ran::Done : tried;
      const bool lastTry = c.attempts() + 1 >= kMaxAttempts;
      const bool done = ran != Ran::Failed || lastTry;
      std::atomic<std::uint64_t>& outcome = ran == Ran::Done    ? runs.completed
                                            : ran == Ran::Threw ? runs.threw
                                            : lastTry           ? runs.abandoned
                                                                : runs.retried;
      outcome.fetch_add(1, std::memory_order_relaxed);
      // attempts() 0 gives 1 s, 3 gives 8 s, 10 gives 1024 s. The inner cap bounds the shift: 1 <<
      // 12 = 4096, which the outer one cuts to 3600.
      const int delay = std::min(kMaxDelaySeconds, 1 << std::min(c.attempts(), 12));
      auto finished = done ? c.done() : c.later(delay);
      if (!finished) core::Logf(kOutboxFailed, finished.error());
    }
    std::unique_lock<std::mutex> lock(mu_);
    --busy_;
    if (!found && !stopping_) wake_.wait_for(lock, kLook);
  }
}

}  // namespace sched
