#include "store/account.hpp"
#include "backend/db.hpp"
#include "core/path.hpp"

namespace backend {

namespace {

web::AccountCollection heldCollection(const std::string& userName, store::Membership m) {
  const view::Mode mode = view::HeldMode(userName, m.ownerName, m.grantMode);
  web::AccountCollection c;
  c.path = std::move(m.path);
  c.name = std::move(m.name);
  c.color = std::move(m.color);
  c.ownerName = std::move(m.ownerName);
  c.owned = mode == view::Mode::Owner;
  c.writable = view::MayWrite(mode);
  return c;
}

}  // namespace

core::Result<std::vector<web::AccountCollection>> DBBackend::AccountCalendars(
    const std::string& userName) const {
  auto rows = store::CalendarMemberships(*pool, userName);
  if (!rows) return core::fail(std::move(rows).error());
  const auto dir = directory();
  // A feed names its collection by owner and id; it is this collection's only when the
  // directory says so.
  const auto feedOf = [this, &dir](const std::string& path, const std::string& owner,
                                   const std::string& id) {
    const std::string feedPath = acl::Directory::FeedPath(prefix, owner, id);
    const acl::Feed* feed = dir->feed(feedPath);
    return feed && feed->InternalPath == path ? feedPath : std::string();
  };

  std::vector<web::AccountCollection> out;
  out.reserve(rows->size() + dir->aggregatesOf(userName).size());
  for (store::Membership& m : *rows) {
    if (isSchedulingBox(m.path, m.ownerName)) continue;
    web::AccountCollection c = heldCollection(userName, std::move(m));
    c.feedPath = feedOf(c.path, c.ownerName, core::LastSegment(c.path));
    out.push_back(std::move(c));
  }
  for (const std::string& aggPath : dir->aggregatesOf(userName)) {
    const config::Aggregate* agg = dir->aggregate(aggPath);
    if (!agg) continue;
    web::AccountCollection c;
    c.path = aggPath;
    c.name = agg->ID;
    c.color = agg->Color;
    c.ownerName = agg->Owner;
    c.owned = agg->Owner == userName;
    c.aggregate = true;
    c.feedPath = feedOf(aggPath, agg->Owner, agg->ID);
    out.push_back(std::move(c));
  }
  return out;
}

core::Result<std::vector<web::AccountCollection>> DBBackend::AccountAddressBooks(
    const std::string& userName) const {
  auto rows = store::AddressBookMemberships(*pool, userName);
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<web::AccountCollection> out;
  out.reserve(rows->size());
  for (store::Membership& m : *rows) out.push_back(heldCollection(userName, std::move(m)));
  return out;
}

core::Result<std::vector<web::InvitationCandidate>> DBBackend::InvitationCandidates(
    const std::string& userName, const std::string& address, std::int64_t limit) const {
  auto rows = store::InvitationCandidates(*pool, userName, address, limit);
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<web::InvitationCandidate> out;
  out.reserve(rows->size());
  for (store::InvitationCandidate& row : *rows) {
    // Messages in an inbox are its owner's mail, not invitations to anybody else.
    if (isSchedulingBox(core::ParentPath(row.path), row.ownerName)) continue;
    out.push_back({std::move(row.path), std::move(row.ownerName), std::move(row.data)});
  }
  return out;
}

}  // namespace backend
