/*
 * Maps strings to positions in the fixed label lists by linear search.
 */
#include "metrics/labels.hpp"

#include <algorithm>

namespace metrics {

namespace {

template <std::size_t N>
std::size_t indexIn(const std::array<std::string_view, N>& names, std::string_view value) {
  // The last two names are "other" and "none".
  if (value.empty()) return N - 1;
  // The search stops before the two catch-all names, so a literal "none" from a client counts as
  // "other": index 17 of the 19 methods.
  const auto known = std::find(names.begin(), names.end() - 2, value);
  return known != names.end() - 2 ? static_cast<std::size_t>(known - names.begin()) : N - 2;
}

}  // namespace

std::size_t MethodIndex(std::string_view method) { return indexIn(kMethods, method); }

std::size_t RouteIndex(std::string_view route) { return indexIn(kRoutes, route); }

}  // namespace metrics
