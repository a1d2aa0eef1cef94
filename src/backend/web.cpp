#include "backend/db.hpp"
#include "core/path.hpp"
#include "sched/replies.hpp"

namespace backend {

std::optional<std::string> DBBackend::FeedMode(const std::string& feedPath) const {
  const acl::Feed* feed = directory.feed(feedPath);
  if (!feed) return std::nullopt;
  return feed->Mode;
}

core::Result<void> DBBackend::EachPublished(const std::string& feedPath,
                                            const web::EachPublished& each) const {
  const acl::Feed* feed = directory.feed(feedPath);
  if (!feed) return core::ok();
  // The feed is the view of a stranger: no principal.
  const core::Context anonymous = core::Context::Background();
  const auto tell = [&](dav::CalendarResource&& o) {
    if (o.Data) each(*o.Data);
  };
  Listing listing;
  listing.withTags = false;
  listing.streamed = true;
  if (const config::Aggregate* agg = directory.aggregate(feed->InternalPath)) {
    eachAggregateObject(anonymous, feed->InternalPath, *agg, listing, tell);
    return core::ok();
  }
  auto cal = findCalendar(feed->InternalPath);
  // A published calendar that is not stored is the server's fault, not a missing page.
  if (!cal && core::IsNotFound(cal.error())) return core::plainError(cal.error().text());
  if (!cal) return core::fail(std::move(cal).error());
  return eachCalendarObjectRaw(anonymous, cal->id, cal->ownerName, std::string(acl::kModeRead),
                               listing, tell);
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
