/*
 * Parses three conditional request headers into store conditions, filled by position, so their
 * order must follow store::WriteConditions.
 */
#include "backend/preconditions.hpp"

#include "http/conditional.hpp"

namespace backend {

store::WriteConditions WriteConditionsOf(const dav::Preconditions& pre) {
  return {http::ParseTagCondition(pre.IfMatch, false),
          http::ParseTagCondition(pre.IfNoneMatch, true),
          http::ParseTagCondition(pre.IfScheduleTagMatch, false)};
}

}  // namespace backend
