#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pg/pg.hpp"
#include "store/outbox.hpp"

namespace sched {

// Marks the running job done at once, before it returns: for a job whose effect outside the
// database has happened (a mail the server accepted), so that a crash from then on cannot hand
// it to another worker. What the job returns afterwards no longer counts.
using Settle = std::function<void()>;

// What a job of a lane does: true when it is done (or cannot ever be), false to try it again
// later.
using Job = std::function<bool(const store::OutboxJob&, const Settle& settle)>;

// How the tries of one lane's jobs ended, since the start.
struct LaneStats {
  std::uint64_t completed = 0;  // the job was done
  std::uint64_t retried = 0;    // it failed and is tried again later
  std::uint64_t abandoned = 0;  // it failed its last try
  std::uint64_t threw = 0;      // it threw (logged, and counted as done)
};

struct JobStats {
  LaneStats writeBack;
  LaneStats mail;
};

// Background work, off the request threads and tied to no request, taken from the outbox (see
// store/outbox.hpp): what a request stored there is done even after a restart, by whichever
// instance takes it first. Each lane has threads of its own, so that write-backs of attendee
// answers never wait behind mail to a slow or hung SMTP server. A job that fails is tried again
// after 1, 2, 4 ... seconds (at most an hour), 12 times in all; a job that throws is logged and
// counts as done.
class Scheduler {
 public:
  // `claims` serves the workers alone: a taken job holds its connection while it runs.
  Scheduler(std::shared_ptr<pg::Pool> claims, Job writeBack, Job mail, std::size_t mailThreads,
            std::size_t writeBackThreads);
  ~Scheduler();  // lets running jobs finish, then joins; what is left stays in the outbox

  // New jobs were stored: take them now rather than at the next look.
  void wake();
  // Blocks until no job is due and none runs here (tests and shutdown).
  void waitIdle();

  JobStats stats() const;

 private:
  struct LaneCounters {
    std::atomic<std::uint64_t> completed{0}, retried{0}, abandoned{0}, threw{0};
  };

  void run(store::OutboxLane lane, const Job& job);

  std::shared_ptr<pg::Pool> claims_;
  Job writeBack_, mail_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t busy_ = 0;
  bool unavailable_ = false;  // the last look at the outbox failed (logged once)
  LaneCounters writeBackRuns_, mailRuns_;
  std::vector<std::thread> threads_;
};

}  // namespace sched
