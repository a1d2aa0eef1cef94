#pragma once

#include <string_view>

#include "core/tag_condition.hpp"

namespace http {

// Reads an If-Match or If-None-Match value (RFC 9110 8.8.3, 13.1.1, 13.1.2). If-Match compares
// strongly, so weak tags there can never match and are dropped; If-None-Match (`weakComparison`)
// compares weakly, so the W/ marker is removed. An empty or blank value is an absent header.
core::TagCondition ParseTagCondition(std::string_view value, bool weakComparison);

}  // namespace http
