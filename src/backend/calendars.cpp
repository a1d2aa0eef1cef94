/*
 * Describes calendars to clients: home path, user address, the list of calendars, single calendars
 * and their colors. Stored calendars take their names from the database, whereas aggregates come
 * from the configured directory and use their configured ID as the name. Access views decide what
 * is shown and whether it is writable. The inbox and outbox are left out of the listing but can be
 * read by path, where they get their scheduling properties.
 */
#include <optional>
#include <string>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "sched/rules.hpp"
#include "store/collections.hpp"
#include "view/colors.hpp"

namespace backend {

namespace {

// Aggregates are never writable.
dav::CalendarCollection collectionRecord(std::string path, std::string name, bool writable) {
  dav::CalendarCollection c;
  c.Path = std::move(path);
  c.Name = std::move(name);
  c.SupportedComponentSet = {"VEVENT", "VTODO", "VJOURNAL"};
  c.Writable = writable;
  return c;
}

}  // namespace

core::Result<std::string> DBBackend::CalendarHomeSetPath(const core::Context& ctx) const {
  return acl::Directory::CalendarHome(prefix, getUsername(ctx));
}

core::Result<std::string> DBBackend::CalendarUserAddress(const core::Context& ctx) const {
  return "mailto:" + scheduling_->addressOf(getUsername(ctx));
}

// Compares c.Path with the owner's box paths, so the path must be filled in before the call. What
// is neither inbox nor outbox is treated as an ordinary calendar.
void DBBackend::describeScheduling(dav::CalendarCollection& c, const std::string& owner) const {
  using Kind = dav::CalendarCollection::Kind;
  if (c.Path == scheduling_->box(owner, config::kInboxId)) {
    c.Box = Kind::Inbox;
    // Keeps the directory alive while a points into it; a reload could otherwise free the user
    // entry before its default calendar is copied.
    const auto dir = directory();
    if (const acl::Attendee* a = dir->userNamed(owner)) c.DefaultCalendar = a->defaultCalendar;
  } else if (c.Path == scheduling_->box(owner, config::kOutboxId)) {
    c.Box = Kind::Outbox;
  } else {
    c.Transparent = directory()->isTransparent(c.Path);
  }
}

core::Result<std::vector<dav::CalendarCollection>> DBBackend::ListCalendars(
    const core::Context& ctx) const {
  const std::string userName = getUsername(ctx);
  auto listed = view::OpenHeld(*facts, userName, view::Kind::Calendar, view::Need::Read);
  if (!listed) return core::fail(std::move(listed).error());

  std::vector<dav::CalendarCollection> out;
  out.reserve(listed->size());
  for (view::HeldView& held : *listed) {
    const auto& c = std::get<view::CalendarView>(held.view);
    // Clients find the inbox and outbox by the principal's properties.
    if (scheduling_->isBox(c.path, userName)) continue;
    out.push_back(collectionRecord(c.path, std::move(held.name), view::MayWrite(c.mode)));
    // The flag is inverted: c.whole says the user sees everything, while the token helper asks
    // whether this is a mere reader.
    out.back().SyncToken = calendarSyncToken(c.path, c.id, !c.whole);
    out.back().Transparent = directory()->isTransparent(c.path);
  }

  // A named pointer rather than a temporary, so the directory lives through the loop even if
  // aggregatesOf hands out a reference into it.
  const auto dir = directory();
  for (const std::string& aggPath : dir->aggregatesOf(userName)) {
    auto opened = openCalendar(userName, aggPath, view::Need::Read);
    // An aggregate that cannot be opened is left out and the others are still listed, whereas a
    // failure to open the held calendars above fails the whole answer.
    if (!opened) continue;
    out.push_back(
        collectionRecord(aggPath, std::get<view::AggregateView>(*opened).aggregate->ID, false));
    out.back().SyncToken = viewSyncToken(*opened);
  }
  return out;
}

core::Result<dav::CalendarCollection> DBBackend::GetCalendar(const core::Context& ctx,
                                                             const std::string& path) const {
  const std::string calPath = core::WithTrailingSlash(path);
  const std::string userName = getUsername(ctx);
  auto opened = openCalendar(userName, calPath, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  // Aggregates must return here: the code below looks up a row in the calendar table and expects a
  // CalendarView, on which std::get would throw.
  if (const auto* agg = std::get_if<view::AggregateView>(&*opened)) {
    dav::CalendarCollection c = collectionRecord(calPath, agg->aggregate->ID, false);
    c.SyncToken = viewSyncToken(*opened);
    return c;
  }

  auto found = store::CollectionTable::Calendars().describe(*pool, calPath);
  if (!found) return core::fail(std::move(found).error());
  if (!*found) return core::statusError(404, "calendar not found");
  const auto& cal = std::get<view::CalendarView>(*opened);
  // Write access follows from the mode of the view, although the calendar was opened only for
  // reading.
  const bool writable = view::MayWrite(cal.mode);
  dav::CalendarCollection c =
      collectionRecord(std::move((*found)->path), std::move((*found)->name), writable);
  c.SyncToken = viewSyncToken(*opened);
  // Uses the calendar's owner, not the requesting user, so that a box shared with someone else is
  // still recognized as its owner's.
  describeScheduling(c, cal.ownerName);
  return c;
}

core::Result<void> DBBackend::CreateCalendar(const core::Context&,
                                             const dav::CalendarCollection&) const {
  return core::statusError(403, "calendar creation only via config");
}

std::string DBBackend::GetColor(const core::Context&, const std::string& href) const {
  return view::Colors(*pool, directory(), prefix).of(href);
}

rewrite::Lookup::Colors DBBackend::AnswerColors(const core::Context&) const {
  return view::Colors(*pool, directory(), prefix).forAnswer();
}

}  // namespace backend
