#include "sched/scheduler.hpp"

#include <exception>
#include <string_view>

#include "core/logger.hpp"

namespace sched {

namespace {

constexpr std::string_view kTaskFailed = "[scheduling] Background task failed: %s";

// Nothing a task throws may end the process: there is no caller to hand it to.
void runGuarded(const std::function<void()>& task) noexcept {
  try {
    try {
      task();
    } catch (const std::exception& e) {
      core::Logf(kTaskFailed, e.what());
    } catch (...) {
      core::Logf(kTaskFailed, "unknown exception");
    }
  } catch (...) {
    // Logging itself failed (out of memory, say): nothing is left to tell it to.
  }
}

}  // namespace

class Scheduler::Queue {
 public:
  explicit Queue(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }

  ~Queue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void waitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      runGuarded(task);
      {
        std::lock_guard<std::mutex> lock(mu_);
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Scheduler::Scheduler(std::size_t mailThreads, std::size_t writeBackThreads)
    : mail_(std::make_unique<Queue>(mailThreads)),
      writeBack_(std::make_unique<Queue>(writeBackThreads)) {}

Scheduler::~Scheduler() = default;

void Scheduler::post(Lane lane, std::function<void()> task) {
  (lane == Lane::Mail ? mail_ : writeBack_)->post(std::move(task));
}

void Scheduler::waitIdle() {
  // A write-back posts no mail and mail posts no write-back, so one pass over each suffices.
  mail_->waitIdle();
  writeBack_->waitIdle();
}

}  // namespace sched
