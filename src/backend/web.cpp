#include "backend/db.hpp"
#include "core/path.hpp"
#include "sched/replies.hpp"

namespace backend {

core::Result<std::optional<web::PublishedObjects>> DBBackend::Published(
    const std::string& feedPath) const {
  const acl::Feed* feed = directory.feed(feedPath);
  if (!feed) return std::optional<web::PublishedObjects>();

  // The feed is the view of a stranger: no principal.
  const core::Context anonymous = core::Context::Background();
  core::Result<std::vector<dav::CalendarResource>> objects = std::vector<dav::CalendarResource>{};
  if (const config::Aggregate* agg = directory.aggregate(feed->InternalPath)) {
    objects = listAggregateObjects(anonymous, feed->InternalPath, *agg, Listing{});
  } else if (auto cal = findCalendar(feed->InternalPath)) {
    objects = listCalendarObjectsRaw(anonymous, cal->id, cal->ownerName,
                                     std::string(acl::kModeRead), Listing{});
  } else if (core::IsNotFound(cal.error())) {
    // A published calendar that is not stored is the server's fault, not a missing page.
    objects = core::fail(core::Error::Plain(cal.error().text()));
  } else {
    objects = core::fail(std::move(cal).error());
  }
  if (!objects) return core::fail(std::move(objects).error());

  web::PublishedObjects out;
  out.mode = feed->Mode;
  out.calendars.reserve(objects->size());
  for (dav::CalendarResource& o : *objects) out.calendars.push_back(std::move(o.Data));
  return std::optional<web::PublishedObjects>(std::move(out));
}

// An invited attendee usually holds no grant on the organizer's calendar: being the
// authenticated attendee and being listed in the stored event is what entitles the answer. The
// object is read as stored, since the privacy filter would hide the attendee list from everybody
// but the owner; the attendee got the whole event with the invitation anyway.
core::Result<std::optional<web::StoredObject>> DBBackend::StoredEvent(
    const std::string& path) const {
  auto calendar = findCalendar(core::ParentPath(path));
  if (!calendar) return core::fail(std::move(calendar).error());
  auto rows = store::ObjectTable::CalendarObjects().get(*pool, calendar->id, path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return std::optional<web::StoredObject>();
  return std::optional<web::StoredObject>(
      web::StoredObject{std::move(calendar->ownerName), std::move(rows->front().data)});
}

core::Result<void> DBBackend::RecordAnswer(const std::string& organizerAddress,
                                           const std::string& attendeeAddress,
                                           const std::string& uid,
                                           const std::string& status) const {
  auto stored = store::Enqueue(
      *pool, {{store::OutboxLane::WriteBack, {organizerAddress, attendeeAddress, uid, status}}});
  if (!stored) return stored;
  background_->wake();
  return core::ok();
}

}  // namespace backend
