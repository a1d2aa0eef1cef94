#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pg/pg.hpp"
#include "store/outbox.hpp"

namespace sched {

// What a job of a lane does: true when it is done (or cannot ever be), false to try it again
// later.
using Job = std::function<bool(const store::OutboxJob&)>;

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

 private:
  void run(store::OutboxLane lane, const Job& job);

  std::shared_ptr<pg::Pool> claims_;
  Job writeBack_, mail_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t busy_ = 0;
  bool unavailable_ = false;  // the last look at the outbox failed (logged once)
  std::vector<std::thread> threads_;
};

}  // namespace sched
