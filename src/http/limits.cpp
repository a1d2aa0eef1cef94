/*
 * Works out how many connections may be open from the configured values and the process's
 * descriptor limit.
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
    // The cap also keeps the result within int for the cast below.
    const std::uint64_t limit = std::min(descriptorLimit, kUnlimitedDescriptors);
    const std::uint64_t keep = static_cast<std::uint64_t>(std::max(0, reserved));
    // Comparing first keeps the unsigned subtraction from wrapping. With 1024 descriptors and 100
    // reserved, the total is 924 and the derived share per address 231.
    out.total = limit > keep ? static_cast<int>(limit - keep) : 1;
  }
  // A total below 4 divides to 0, hence the floor of 1.
  out.perAddress = perAddress > 0 ? perAddress : std::max(1, out.total / 4);
  return out;
}

std::uint64_t DescriptorLimit() {
  rlimit rl{};
  // A failed call counts as unlimited too.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return kUnlimitedDescriptors;
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace http
