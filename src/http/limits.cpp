/*
 * Derives connection limits from the descriptor limit and computes how long a request may take to
 * arrive. ReadDeadline runs no timer: its caller reports progress and asks for the deadline again
 * before each wait, since every read may move it.
 */
#include "http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace http {

namespace {

// What an unlimited descriptor limit counts as; far more connections than one process serves.
constexpr std::uint64_t kUnlimitedDescriptors = 1 << 20;

}  // namespace

ConnectionLimits DeriveConnectionLimits(int total, int perAddress, std::uint64_t descriptorLimit,
                                        int reserved) {
  ConnectionLimits out;
  if (total > 0) {
    out.total = total;
  } else {
    // Capped first so that the difference below fits an int.
    const std::uint64_t limit = std::min(descriptorLimit, kUnlimitedDescriptors);
    const std::uint64_t keep = static_cast<std::uint64_t>(std::max(0, reserved));
    // With 1024 descriptors and 64 reserved this gives 960, hence 240 per address.
    out.total = limit > keep ? static_cast<int>(limit - keep) : 1;
  }
  out.perAddress = perAddress > 0 ? perAddress : std::max(1, out.total / 4);
  return out;
}

ReadDeadline::ReadDeadline(Clock::duration grace, std::uint64_t minBytesPerSecond,
                           Clock::time_point began)
    : grace_(grace),
      rate_(std::max<std::uint64_t>(1, minBytesPerSecond)),
      headEnd_(began + grace) {}

void ReadDeadline::bodyBegan(Clock::time_point now) {
  bodyBegan_ = now;
  lastRead_ = now;
  // Bytes reported while the head was read earn the body no time.
  bodyBytes_ = 0;
}

void ReadDeadline::received(Clock::time_point now, std::uint64_t bytes) {
  lastRead_ = now;
  bodyBytes_ += bytes;
}

ReadDeadline::Clock::time_point ReadDeadline::deadline() const {
  if (!bodyBegan_) return headEnd_;
  // The time the bytes so far may take at the minimum rate, without overflowing for any count.
  const auto earned =
      std::chrono::milliseconds(bodyBytes_ / rate_ * 1000 + bodyBytes_ % rate_ * 1000 / rate_);
  // At 1000 bytes per second and 10 s grace, 2500 bytes earn 2.5 s: the limit is 12.5 s after the
  // body began, or 10 s after the last read if earlier.
  return std::min(lastRead_ + grace_, *bodyBegan_ + grace_ + earned);
}

std::uint64_t DescriptorLimit() {
  rlimit rl{};
  // A failed query counts as unlimited too.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return kUnlimitedDescriptors;
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace http
