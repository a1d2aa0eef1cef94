/*
 * Runs a Boost.Asio signal set on a private thread. One wait is pending at a time, and its handler
 * makes the callback before it starts the next wait, so calls never overlap.
 */
#include "app/signal_thread.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <thread>

namespace app {

struct SignalThread::Impl {
  Impl(std::initializer_list<int> numbers, std::function<void(int)> e) : each(std::move(e)) {
    for (int number : numbers) signals.add(number);
    // Queued before the thread starts, because run() returns at once when the context has no work.
    listen();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    io.stop();
    // stop() does not interrupt a running handler, so a callback that blocks holds up destruction
    // here.
    thread.join();
  }

  void listen() {
    signals.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;  // the set was cancelled: the helper is going
      each(number);
      listen();
    });
  }

  std::function<void(int)> each;
  boost::asio::io_context io;
  boost::asio::signal_set signals{io};
  std::thread thread;
};

SignalThread::SignalThread(std::initializer_list<int> numbers, std::function<void(int)> each)
    : impl_(std::make_unique<Impl>(numbers, std::move(each))) {}

SignalThread::~SignalThread() = default;

}  // namespace app
