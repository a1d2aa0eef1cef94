/*
 * Splits SIGTERM and SIGINT between a waiting caller and a callback. The signal thread stores the
 * first name under the mutex and wakes wait(); from then on the stored name stays as it is and
 * further signals go to the callback.
 */
#include "app/stop_signals.hpp"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include "app/signal_thread.hpp"

namespace app {

namespace {
std::string signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }
}  // namespace

struct StopSignals::Impl {
  explicit Impl(std::function<void(const std::string&)> a) : again(std::move(a)) {}

  void arrive(int number) {
    {
      std::lock_guard lock(mu);
      if (!first) {
        first = signalName(number);
        arrived.notify_all();
        return;
      }
    }
    // Called with the mutex released, so a slow callback does not hold up wait().
    again(signalName(number));
  }

  std::function<void(const std::string&)> again;
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<std::string> first;
  // Last, so that it stops calling arrive() before the rest goes.
  SignalThread thread{{SIGTERM, SIGINT}, [this](int number) { arrive(number); }};
};

StopSignals::StopSignals(std::function<void(const std::string&)> again)
    : impl_(std::make_unique<Impl>(std::move(again))) {}

StopSignals::~StopSignals() = default;

std::string StopSignals::wait() {
  std::unique_lock lock(impl_->mu);
  // The predicate also covers a signal that came before wait(), whose notification nobody heard.
  impl_->arrived.wait(lock, [this] { return impl_->first.has_value(); });
  return *impl_->first;
}

}  // namespace app
