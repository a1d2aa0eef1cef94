#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace app {

// Decides, from the count of answers seen at each look, when a quiet spell after answers has
// begun: true at the first look that finds the count unchanged since answers last came.
class QuietSpells {
 public:
  bool look(std::uint64_t answers) {
    if (answers != seen_) {
      seen_ = answers;
      untrimmed_ = true;
      return false;
    }
    return std::exchange(untrimmed_, false);
  }

 private:
  std::uint64_t seen_ = 0;
  bool untrimmed_ = false;
};

// Gives the memory that a burst of answers freed back to the system once the server has been
// quiet for a while: the allocator keeps freed memory in its per-thread heaps, so without this
// the process would stay at the peak of its busiest moment. `trim` runs on a thread of its own,
// at most once for each quiet spell after answers, never while answers keep coming.
class IdleTrim {
 public:
  // `quiet` is how long no answer may have been told before `trim` runs; the thread looks that
  // often.
  IdleTrim(std::chrono::milliseconds quiet, std::function<void()> trim);
  // The allocator's own: free pages of every heap go back to the system.
  explicit IdleTrim(std::chrono::milliseconds quiet);
  ~IdleTrim();
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  // Told of every answer; cheap, from any thread.
  void answered() { answers_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> trim_;
  std::atomic<std::uint64_t> answers_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app
