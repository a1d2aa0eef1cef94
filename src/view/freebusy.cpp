/*
 * Computes busy time over all listed objects in one call and, only when that is refused, tries
 * each object alone, logs those that fail and computes again over the rest. FreeBusyOf turns those
 * periods into a calendar and passes an error on.
 */
#include "view/freebusy.hpp"

#include <cctz/time_zone.h>

#include <chrono>

#include "core/logger.hpp"

namespace view {

core::Result<std::vector<ical::BusyPeriod>> BusyPeriodsOf(const std::vector<Item>& listed,
                                                          const ical::TimeRange& range,
                                                          const std::string& userName) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  std::vector<ical::ComponentPtr> calendars;
  calendars.reserve(listed.size());
  // Same order as listed, so that calendars[i] and listed[i] stay the same object and the log
  // names the right path.
  for (const Item& item : listed) calendars.push_back(item.data);
  auto busy = ical::BusyPeriods(calendars, range, utc);
  if (!busy) {
    // Some object is refused: find it (and any other) alone, and answer without them.
    std::vector<ical::ComponentPtr> readable;
    for (std::size_t i = 0; i < calendars.size(); ++i) {
      auto one = ical::BusyPeriods({calendars[i]}, range, utc);
      if (one) {
        readable.push_back(calendars[i]);
      } else {
        core::Logf("[user: %s] FreeBusy leaves out %s: %v", core::EscapeForLog(userName),
                   core::EscapeForLog(listed[i].path), one.error());
      }
    }
    // An error here does go to the caller; had every object been refused, this runs over an empty
    // list.
    busy = ical::BusyPeriods(readable, range, utc);
  }
  return busy;
}

core::Result<ical::ComponentPtr> FreeBusyOf(const std::vector<Item>& listed,
                                            const ical::TimeRange& range,
                                            const std::string& userName) {
  auto busy = BusyPeriodsOf(listed, range, userName);
  if (!busy) return core::fail(std::move(busy).error());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return ical::FreeBusyCalendar(*busy, range, now);
}

}  // namespace view
