/*
 * Keeps the remaining allowance in one thread-local record, which the outermost WorkBudget creates
 * and clears. Charges go through spend, and a part that falls below zero stays marked as exhausted
 * for WorkSpent and detail::workSpent to read. A budget must be created and destroyed on the
 * thread whose work it bounds.
 */
#include "ical/budget.hpp"

#include <optional>

#include "ical/instances.hpp"

namespace ical {

namespace {

struct Left {
  WorkLimits limits;
  std::int64_t instances = 0;
  std::int64_t expandedBytes = 0;
  std::int64_t comparedBytes = 0;
};

// What the thread's budget has left; nullopt without one.
thread_local std::optional<Left> left;

// An exact fit succeeds: with 10 left, spending 10 leaves 0 and returns true, then spending 1
// leaves -1 and returns false. A negative rest is not lowered again, so repeated calls cannot
// overflow it.
bool spend(std::int64_t Left::*part, std::int64_t amount) {
  if (!left) return true;
  std::int64_t& rest = (*left).*part;
  if (rest < 0) return false;
  rest -= amount;
  return rest >= 0;
}

}  // namespace

WorkBudget::WorkBudget(WorkLimits limits) {
  // owner_ stays false here, so the inner budget's destructor leaves the outer counts alone.
  if (left) return;
  left = Left{limits, limits.instances, limits.expandedBytes, limits.comparedBytes};
  owner_ = true;
}

WorkBudget::~WorkBudget() {
  if (owner_) left.reset();
}

std::string WorkSpent() {
  if (!left) return "";
  if (left->instances < 0)
    return "more than " + std::to_string(left->limits.instances) + " recurrence instances";
  if (left->expandedBytes < 0)
    return "more than " + std::to_string(left->limits.expandedBytes) + " bytes of expanded data";
  if (left->comparedBytes < 0)
    return "more than " + std::to_string(left->limits.comparedBytes) + " bytes of text compared";
  return "";
}

bool SpendExpandedBytes(std::int64_t bytes) { return spend(&Left::expandedBytes, bytes); }

bool SpendComparedBytes(std::int64_t bytes) { return spend(&Left::comparedBytes, bytes); }

namespace detail {

bool spendInstance() { return spend(&Left::instances, 1); }

bool workSpent() {
  return left && (left->instances < 0 || left->expandedBytes < 0 || left->comparedBytes < 0);
}

}  // namespace detail

}  // namespace ical
