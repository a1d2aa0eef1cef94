#pragma once

#include <atomic>
#include <cstdint>

#include "pg/pg.hpp"

// Forgetting what syncs no longer need, so that a server that runs for months still forgets it.
namespace store {

// When pruning is due: at the first ask, then once the last pruning is kEverySeconds old.
class PruneClock {
 public:
  static constexpr std::int64_t kEverySeconds = 3600;

  // Whether pruning is due at `now` (seconds since the epoch); of callers that ask at once, one
  // is told so.
  bool due(std::int64_t now) const;

 private:
  mutable std::atomic<std::int64_t> last_{0};
};

// Forgets the removals of calendar objects and contacts older than `keepDays` days, raising each
// collection's floor; a failure is logged.
void PruneRemovals(pg::Pool& pool, int keepDays);

}  // namespace store
