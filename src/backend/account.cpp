/*
 * Builds the lists of calendars, address books and invitation candidates for a user's account page
 * data. Calendars and address books come from the views the user may read, and aggregates from the
 * directory are appended to the calendars. Scheduling boxes are left out of calendars and
 * candidates, and a failed query is passed on as an error.
 */
#include "store/account.hpp"
#include "backend/db.hpp"
#include "core/path.hpp"

namespace backend {

namespace {

// `v` is the view of `held`: a CalendarView or an AddressBookView.
template <class V>
web::AccountCollection heldCollection(const V& v, view::HeldView& held) {
  // Name and color are moved out of `held`, while `v`, which refers into it, is only read. The
  // row's view therefore stays usable afterwards, but its name and color do not.
  web::AccountCollection c;
  c.path = v.path;
  c.name = std::move(held.name);
  c.color = std::move(held.color);
  c.ownerName = v.ownerName;
  c.owned = v.mode == view::Mode::Owner;
  c.writable = view::MayWrite(v.mode);
  return c;
}

}  // namespace

core::Result<std::vector<web::AccountCollection>> DBBackend::AccountCalendars(
    const std::string& userName) const {
  auto rows = view::OpenHeld(*facts, userName, view::Kind::Calendar, view::Need::Read);
  if (!rows) return core::fail(std::move(rows).error());
  // Fetched once, so that feeds and aggregates are looked up in the same directory throughout the
  // call.
  const auto dir = directory();
  // A feed names its collection by owner and id; it is this collection's only when the
  // directory says so.
  const auto feedOf = [this, &dir](const std::string& path, const std::string& owner,
                                   const std::string& id) {
    const std::string feedPath = acl::Directory::FeedPath(prefix, owner, id);
    const acl::Feed* feed = dir->feed(feedPath);
    // An empty string means no feed. That is also the answer when the feed path exists but leads
    // to another collection, so a calendar is not shown with a foreign feed's address.
    return feed && feed->InternalPath == path ? feedPath : std::string();
  };

  std::vector<web::AccountCollection> out;
  // An upper bound, as boxes and unresolved aggregates are skipped below.
  out.reserve(rows->size() + dir->aggregatesOf(userName).size());
  for (view::HeldView& held : *rows) {
    const auto& cal = std::get<view::CalendarView>(held.view);
    if (scheduling_->isBox(cal.path, cal.ownerName)) continue;
    web::AccountCollection c = heldCollection(cal, held);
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
    // An aggregate has no view and so no mode: ownership comes from comparing names, and
    // `writable` is left at its default.
    c.owned = agg->Owner == userName;
    c.aggregate = true;
    c.feedPath = feedOf(aggPath, agg->Owner, agg->ID);
    out.push_back(std::move(c));
  }
  return out;
}

core::Result<std::vector<web::AccountCollection>> DBBackend::AccountAddressBooks(
    const std::string& userName) const {
  auto rows = view::OpenHeld(*facts, userName, view::Kind::AddressBook, view::Need::Read);
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<web::AccountCollection> out;
  out.reserve(rows->size());
  for (view::HeldView& held : *rows) {
    out.push_back(heldCollection(std::get<view::AddressBookView>(held.view), held));
  }
  return out;
}

core::Result<std::vector<web::InvitationCandidate>> DBBackend::InvitationCandidates(
    const std::string& userName, const std::string& address, std::int64_t limit) const {
  // The limit is applied to the query, before the filter below. Rows dropped there are not
  // replaced, so the result may hold fewer entries than asked for.
  auto rows = store::InvitationCandidates(*pool, userName, address, limit);
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<web::InvitationCandidate> out;
  out.reserve(rows->size());
  for (store::InvitationCandidate& row : *rows) {
    // Messages in an inbox are its owner's mail, not invitations to anybody else.
    if (scheduling_->isBox(core::ParentPath(row.path), row.ownerName)) continue;
    // The row is taken apart only after the box check, which still needs its path and owner.
    out.push_back({std::move(row.path), std::move(row.ownerName), std::move(row.data)});
  }
  return out;
}

}  // namespace backend
