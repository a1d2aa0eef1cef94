/*
 * Counts from `cost` to just below `strongest`: 10 and 12 give 10, 11, and 1024 + 1024 + 2048
 * rounds make 4096.
 */
#include "access/login_cost.hpp"

namespace acl {

std::vector<int> PaddingCosts(int cost, int strongest) {
  std::vector<int> out;
  for (int c = cost; c < strongest; ++c) out.push_back(c);
  return out;
}

}  // namespace acl
