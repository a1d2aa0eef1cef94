#pragma once

#include <vector>

namespace acl {

// Every login must take as long as one against the strongest bcrypt cost in use, or the time
// tells which users exist and which have a stronger hash. A comparison at cost c costs 2^c
// rounds; after the user's own one, comparisons against dummy hashes of costs c, c+1, ...,
// strongest-1 add 2^strongest - 2^c, so that each login costs 2^strongest in all. Returns
// those costs (none when `cost` is at least `strongest`).
std::vector<int> PaddingCosts(int cost, int strongest);

}  // namespace acl
