#pragma once

#include "dav/backend.hpp"
#include "store/object_table.hpp"

namespace backend {

// The If-Match, If-None-Match and If-Schedule-Tag-Match headers of a request as the store
// evaluates them.
store::WriteConditions WriteConditionsOf(const dav::Preconditions& pre);

}  // namespace backend
