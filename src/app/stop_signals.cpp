/*
 * A helper thread runs the io_context whose handler receives the signals. The handler stores the
 * first name under mu and wakes wait(); later names go to again.
 */
#include "app/stop_signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

namespace app {

namespace {
namespace asio = boost::asio;

std::string signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }
}  // namespace

struct StopSignals::Impl {
  explicit Impl(std::function<void(const std::string&)> a) : again(std::move(a)) {
    // Queued before the thread starts, since io.run() returns at once when it has no work.
    listen();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    // Waits for a handler still running, which uses the members destroyed next.
    thread.join();
  }

  void listen() {
    signals.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;  // the set was cancelled: the helper is going
      {
        std::lock_guard lock(mu);
        if (!first) {
          first = signalName(number);
          arrived.notify_all();
          // One async_wait delivers one signal, so each handled signal asks for the next.
          listen();
          return;
        }
      }
      again(signalName(number));
      listen();
    });
  }

  std::function<void(const std::string&)> again;
  asio::io_context io;
  asio::signal_set signals{io, SIGTERM, SIGINT};
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<std::string> first;
  std::thread thread;
};

StopSignals::StopSignals(std::function<void(const std::string&)> again)
    : impl_(std::make_unique<Impl>(std::move(again))) {}

StopSignals::~StopSignals() = default;

std::string StopSignals::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->arrived.wait(lock, [this] { return impl_->first.has_value(); });
  // first is never cleared, so further calls return the same name at once.
  return *impl_->first;
}

}  // namespace app
