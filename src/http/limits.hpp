#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace http {

// How many client connections may be open at once, in all and from one address.
struct ConnectionLimits {
  int total = 0;
  int perAddress = 0;
};

// The limits from the configured values, where 0 means derived: the total from the descriptor
// limit less `reserved` descriptors (the database pool, files, the listener), one address a
// quarter of the total. Both are at least 1.
ConnectionLimits DeriveConnectionLimits(int total, int perAddress, std::uint64_t descriptorLimit,
                                        int reserved);

// The soft RLIMIT_NOFILE of the process (a large number when it is unlimited).
std::uint64_t DescriptorLimit();

// Lets a line that may repeat quickly (an accept error, say) into the log at most once per
// interval, counting the ones held back.
// When the bytes of a request being read must have come. The head has `grace` from the
// request's first byte. The body is held to its progress rather than to one deadline, so that a
// slow but steady upload finishes: from when it is asked for, it must come at `minBytesPerSecond`
// on average with `grace` to spare, and no pause between two reads may last longer than `grace`.
class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  ReadDeadline(Clock::duration grace, std::uint64_t minBytesPerSecond, Clock::time_point began);

  // The body is asked for (the head is read and checked).
  void bodyBegan(Clock::time_point now);
  // `bytes` more arrived at `now`.
  void received(Clock::time_point now, std::uint64_t bytes);
  Clock::time_point deadline() const;

 private:
  Clock::duration grace_;
  std::uint64_t rate_;
  Clock::time_point headEnd_;
  std::optional<Clock::time_point> bodyBegan_;
  Clock::time_point lastRead_{};
  std::uint64_t bodyBytes_ = 0;
};

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // nullopt when this line is to be held back; otherwise how many were held back since the
  // last one let through.
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++suppressed_;
      return std::nullopt;
    }
    last_ = now;
    const std::uint64_t held = suppressed_;
    suppressed_ = 0;
    return held;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace http
