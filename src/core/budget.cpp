/*
 * Holders reserve bytes on one shared counter by compare-and-swap, so racing threads cannot
 * together pass the cap.
 */
#include "core/budget.hpp"

#include <algorithm>

namespace core {

bool BudgetHold::hold(std::uint64_t bytes) {
  if (bytes <= static_cast<std::uint64_t>(held_)) return true;
  const std::int64_t cap = budget_.cap_;
  if (bytes > static_cast<std::uint64_t>(std::max<std::int64_t>(0, cap))) return false;
  const auto more = static_cast<std::int64_t>(bytes) - held_;
  std::int64_t now = budget_.used_.load();
  do {
    // With cap 100, 30 held and 50 asked, `more` is 20: a total above 80 fails.
    if (now > cap - more) return false;
  } while (!budget_.used_.compare_exchange_weak(now, now + more));
  held_ += more;
  return true;
}

void BudgetHold::release() {
  budget_.used_.fetch_sub(held_);
  held_ = 0;
}

}  // namespace core
