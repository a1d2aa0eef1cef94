#pragma once

#include <cstdint>
#include <string_view>

#include "ical/ical.hpp"

namespace dav {

// The date-times a time-range, expand, limit-recurrence-set or limit-freebusy-set may name
// (CALDAV:min-date-time and max-date-time, RFC 4791 5.2.6, 5.2.7; 403 beyond them), and the
// instances of one item that are expanded (CALDAV:max-instances, 5.2.8: ical::kMaxInstances).
inline constexpr std::string_view kMinDateTime = "19000101T000000Z";
inline constexpr std::string_view kMaxDateTime = "21000101T000000Z";

// What one stored object may hold (server.max_object_properties, server.max_object_components):
// a PUT body past either is refused while it is read. Values <= 0 are no limit.
struct ObjectLimits {
  std::int64_t maxProperties = 0;
  std::int64_t maxComponents = 0;

  ical::ParseLimits parseLimits() const {
    const auto count = [](std::int64_t v) { return v > 0 ? static_cast<std::size_t>(v) : 0; };
    return ical::ParseLimits{count(maxProperties), count(maxComponents)};
  }
};

}  // namespace dav
