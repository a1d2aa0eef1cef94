#pragma once

#include <cstdint>

#include "ical/ical.hpp"

namespace dav {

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
