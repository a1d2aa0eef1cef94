#pragma once

#include <cstdint>
#include <string>

// The work one request may do in all, over every object it reads: recurrence instances walked
// (by HasEnded, the query matching, the expansion and free-busy), bytes of expanded calendar
// data written, and bytes handed to text-match comparisons. While a budget lives on a thread,
// that work spends it; once one part is spent, every further walk is cut off and every further
// comparison fails, so that the rest of the request is cheap and its caller can answer that the
// result stopped short. Budgets do not nest: an inner one is ignored.
namespace ical {

inline constexpr std::int64_t kRequestInstances = 250000;
inline constexpr std::int64_t kRequestExpandedBytes = 8 << 20;
inline constexpr std::int64_t kRequestComparedBytes = 64 << 20;

struct WorkLimits {
  std::int64_t instances = kRequestInstances;
  std::int64_t expandedBytes = kRequestExpandedBytes;
  std::int64_t comparedBytes = kRequestComparedBytes;
};

class WorkBudget {
 public:
  explicit WorkBudget(WorkLimits limits = {});
  ~WorkBudget();
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

 private:
  bool owner_ = false;
};

// What the thread's budget ran out of: "" while nothing is spent (and without a budget), else a
// text for the client, "more than 250000 recurrence instances" and the like.
std::string WorkSpent();

// Spends `bytes` of expanded output; false once that part is spent (always true without a
// budget).
bool SpendExpandedBytes(std::int64_t bytes);

// Spends `bytes` of text comparison; false once that part is spent.
bool SpendComparedBytes(std::int64_t bytes);

}  // namespace ical
