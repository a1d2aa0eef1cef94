#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace backend {

// One If-Match or If-None-Match header value: absent, "*", or a list of entity tags.
struct TagCondition {
  bool present = false;
  bool any = false;               // "*"
  std::vector<std::string> tags;  // complete tags, quotes included
};

// Reads a header value (RFC 9110 8.8.3, 13.1.1, 13.1.2). If-Match compares strongly, so weak
// tags there can never match and are dropped; If-None-Match (`weakComparison`) compares weakly,
// so the W/ marker is removed. An empty or blank value is an absent header.
TagCondition parseTagCondition(std::string_view value, bool weakComparison);

// The items as a PostgreSQL array literal for a text[] parameter: every element quoted, '"' and
// '\' escaped.
std::string textArray(const std::vector<std::string>& items);

}  // namespace backend
