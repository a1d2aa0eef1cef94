#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <optional>
#include <string>
#include <string_view>

#include "ical/component.hpp"
#include "ical/time.hpp"

namespace ical::detail {

enum class TimeKind { Date, Utc, Zoned, Floating };

// One DATE or DATE-TIME value with what is needed to do calendar arithmetic on it.
struct TimeValue {
  TimeKind kind;
  cctz::civil_second local;  // as written (midnight for a DATE)
  cctz::time_zone zone;      // the TZID zone for Zoned, UTC otherwise
  Instant at;
};

// The zone of a TZID in the system time zone database; nullopt for names that are not plain
// zone names (a leading "/", "..", other characters) and for zones the database lacks.
std::optional<cctz::time_zone> lookupZone(std::string_view name);

// Reads one value by the table of PropertyTime. `valueType` is the VALUE parameter ("" when
// absent), `tzid` the TZID parameter or nullptr.
std::optional<TimeValue> readTime(std::string_view value, std::string_view valueType,
                                  const std::string* tzid);

// readTime with the value and parameters of a property.
std::optional<TimeValue> readPropertyTime(const Property& p);

// readTime, except that a DATE and a floating DATE-TIME are read on the clock of `floating`
// (the calendar's own zone) instead of UTC: kind Date or Floating, `zone` set to `floating`.
// With the UTC zone this is readTime.
std::optional<TimeValue> readTime(std::string_view value, std::string_view valueType,
                                  const std::string* tzid, const cctz::time_zone& floating);

// readPropertyTime with floating values read as that overload of readTime reads them.
std::optional<TimeValue> readPropertyTime(const Property& p, const cctz::time_zone& floating);

// The same kind of value at another local time (a recurrence instance).
TimeValue atLocal(const TimeValue& like, const cctz::civil_second& local);

// `t` plus `d`: days on the local clock of t's zone, then exact seconds.
Instant addDuration(const TimeValue& t, const Duration& d);

}  // namespace ical::detail
