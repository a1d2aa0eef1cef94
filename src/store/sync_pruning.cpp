/*
 * Lets one caller through per interval and prunes both object tables, the second even when the
 * first fails.
 */
#include "store/sync_pruning.hpp"

#include "core/logger.hpp"
#include "store/object_table.hpp"

namespace store {

bool PruneClock::due(std::int64_t now) const {
  std::int64_t last = last_.load();
  // The exchange fails if another caller already moved last_.
  return now - last >= kEverySeconds && last_.compare_exchange_strong(last, now);
}

void PruneRemovals(pg::Pool& pool, int keepDays) {
  for (const ObjectTable* table : {&ObjectTable::CalendarObjects(), &ObjectTable::Contacts()}) {
    if (auto r = table->pruneRemovals(pool, keepDays); !r)
      core::Logf("[sync] Pruning removals failed: %v", r.error());
  }
}

}  // namespace store
