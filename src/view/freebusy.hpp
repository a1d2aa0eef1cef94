#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "ical/component.hpp"
#include "ical/freebusy.hpp"
#include "view/listing.hpp"

namespace view {

// The busy time in `range` of listed objects (with their data). An object whose busy time cannot
// be computed is left out (and logged as `userName`'s), never failing the answer.
core::Result<std::vector<ical::BusyPeriod>> BusyPeriodsOf(const std::vector<Item>& listed,
                                                          const ical::TimeRange& range,
                                                          const std::string& userName);

// The answer of a free-busy-query over listed objects: a VCALENDAR with one VFREEBUSY
// (ical::FreeBusyCalendar, stamped now) of their BusyPeriodsOf.
core::Result<ical::ComponentPtr> FreeBusyOf(const std::vector<Item>& listed,
                                            const ical::TimeRange& range,
                                            const std::string& userName);

}  // namespace view
