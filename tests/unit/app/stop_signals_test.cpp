/*
 * Raises real signals in the test process and checks that wait() returns the first one's name,
 * while later ones reach the callback in order.
 */
#include "app/stop_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The first signal is waited for; every later one goes to the callback.
TEST(StopSignals, FirstIsWaitedForAndLaterOnesGoToTheCallback) {
  std::mutex mu;
  std::vector<std::string> later;
  app::StopSignals signals([&](const std::string& name) {
    std::lock_guard lock(mu);
    later.push_back(name);
  });
  auto first = std::async(std::launch::async, [&] { return signals.wait(); });
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  std::raise(SIGTERM);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first.get(), "SIGTERM");
  EXPECT_EQ(signals.wait(), "SIGTERM");  // it stays the first

  std::raise(SIGINT);
  std::raise(SIGTERM);
  // Polls for up to 5 seconds (500 times 10 ms). The inner block releases the lock before
  // sleeping, so the callback can get in and add its name.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (later.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(later, (std::vector<std::string>{"SIGINT", "SIGTERM"}));
}

}  // namespace
