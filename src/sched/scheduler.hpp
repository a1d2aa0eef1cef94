#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sched {

// The two kinds of background work. Write-backs of attendee answers have threads of their own,
// so that they never wait behind mail to a slow or hung SMTP server.
enum class Lane { Mail, WriteBack };

// Background work, off the request threads and tied to no request. Each lane is a small fixed
// set of threads with an unbounded queue. A task that throws is logged and the lane goes on.
class Scheduler {
 public:
  Scheduler(std::size_t mailThreads, std::size_t writeBackThreads);
  ~Scheduler();  // finishes queued tasks, then joins

  void post(Lane lane, std::function<void()> task);
  // Blocks until both lanes have finished every task posted so far (tests and shutdown).
  void waitIdle();

 private:
  class Queue;
  std::unique_ptr<Queue> mail_, writeBack_;
};

}  // namespace sched
