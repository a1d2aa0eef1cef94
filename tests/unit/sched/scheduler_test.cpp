#include "sched/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace sched {
namespace {

// A task that throws is logged; the lane and the process go on.
TEST(Scheduler, ThrowingTaskIsLoggedAndTheLaneGoesOn) {
  Scheduler s(1, 1);
  std::atomic<int> ran{0};
  ::testing::internal::CaptureStderr();
  s.post(Lane::Mail, [] { throw std::runtime_error("smtp exploded"); });
  s.post(Lane::WriteBack, [] { throw 42; });
  s.post(Lane::Mail, [&] { ++ran; });
  s.post(Lane::WriteBack, [&] { ++ran; });
  s.waitIdle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_THAT(log, ::testing::HasSubstr("[scheduling] Background task failed: smtp exploded"));
  EXPECT_THAT(log, ::testing::HasSubstr("[scheduling] Background task failed: unknown exception"));
}

// Write-backs run while every mail thread hangs on a dead server.
TEST(Scheduler, WriteBacksDoNotWaitBehindMail) {
  Scheduler s(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  s.post(Lane::Mail, [released] { released.wait(); });
  s.post(Lane::Mail, [] {});
  std::promise<void> wroteBack;
  s.post(Lane::WriteBack, [&] { wroteBack.set_value(); });
  EXPECT_EQ(wroteBack.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  s.waitIdle();
}

}  // namespace
}  // namespace sched
