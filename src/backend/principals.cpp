/*
 * Lists the configured attendees as principals, each with a path under the prefix and two
 * addresses: the mailto form and that same path.
 */
#include "backend/db.hpp"

namespace backend {

core::Result<std::vector<dav::PrincipalEntry>> DBBackend::ListPrincipals(
    const core::Context&) const {
  const auto dir = directory();
  std::vector<dav::PrincipalEntry> out;
  out.reserve(dir->attendees().size());
  for (const acl::Attendee& a : dir->attendees()) {
    std::string path = prefix + "/" + a.name + "/";
    out.push_back({path, a.name, {"mailto:" + a.address, path}});
  }
  return out;
}

}  // namespace backend
