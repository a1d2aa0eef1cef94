#pragma once

#include <string>
#include <vector>

namespace core {

// One If-Match or If-None-Match header as a write evaluates it: absent, "*", or entity tags.
struct TagCondition {
  bool present = false;
  bool any = false;               // "*"
  std::vector<std::string> tags;  // complete tags, quotes included
};

}  // namespace core
