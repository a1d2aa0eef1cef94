/*
 * Turns a collection path and a user into a Grant: the id, mode and owner name that object reads
 * and writes then work with. The calendar check and the address book check differ only in the
 * table and the 404 text they pass to grantOn. That looks up the collection, fetches a stored
 * grant when the user is not the owner, and leaves the verdict to acl::Decide.
 */
#include <optional>

#include "backend/db.hpp"
#include "core/path.hpp"
#include "store/collections.hpp"

namespace backend {

core::Result<CalendarRow> DBBackend::findCalendar(const std::string& calendarPath) const {
  auto cal = store::CollectionTable::Calendars().find(*pool, calendarPath);
  if (!cal) return core::fail(std::move(cal).error());
  if (!*cal) return core::statusError(404, "calendar not found");
  return CalendarRow{(*cal)->id, std::move((*cal)->ownerName)};
}

core::Result<Grant> DBBackend::grantOn(const store::CollectionTable& table,
                                       const core::Context& ctx, const std::string& path,
                                       acl::Need need, std::string_view notFound) const {
  const std::string userName = getUsername(ctx);
  // The slash is added here, so callers may pass the path with or without one.
  auto found = table.find(*pool, core::WithTrailingSlash(path));
  if (!found) return core::fail(std::move(found).error());
  if (!*found) return core::statusError(404, std::string(notFound));
  // Refers into `found`; the owner name may be moved out only in the last step, after Decide has
  // read it.
  store::CollectionOwner& c = **found;
  // Ownership is decided by name alone; a grant the owner may also hold is never consulted.
  std::optional<std::string> granted;
  if (c.ownerName != userName) {
    auto mode = table.grantMode(*pool, c.id, userName);
    if (!mode) return core::fail(std::move(mode).error());
    granted = std::move(*mode);
  }
  auto mode = acl::Decide(userName, c.ownerName, granted, need);
  if (!mode) return core::fail(std::move(mode).error());
  return Grant{c.id, std::move(*mode), std::move(c.ownerName)};
}

core::Result<Grant> DBBackend::checkAccess(const core::Context& ctx, std::string calendarPath,
                                           acl::Need need) const {
  return grantOn(store::CollectionTable::Calendars(), ctx, calendarPath, need,
                 "calendar not found");
}

core::Result<Grant> DBBackend::checkAddressBookAccess(const core::Context& ctx, std::string abPath,
                                                      acl::Need need) const {
  return grantOn(store::CollectionTable::AddressBooks(), ctx, abPath, need,
                 "address book not found");
}

}  // namespace backend
