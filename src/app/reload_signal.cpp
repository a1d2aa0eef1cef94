#include "app/reload_signal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

namespace app {

struct ReloadSignal::Impl {
  explicit Impl(std::function<void()> r) : reload(std::move(r)) {
    listen();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    thread.join();
  }

  // The set keeps a signal that arrives while the handler runs for the next wait.
  void listen() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;  // the set was cancelled: the helper is going
      reload();
      listen();
    });
  }

  std::function<void()> reload;
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGHUP};
  std::thread thread;
};

ReloadSignal::ReloadSignal(std::function<void()> reload)
    : impl_(std::make_unique<Impl>(std::move(reload))) {}

ReloadSignal::~ReloadSignal() = default;

}  // namespace app
