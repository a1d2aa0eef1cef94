#include "backend/db.hpp"
#include "core/path.hpp"
#include "sched/replies.hpp"
#include "store/etag.hpp"
#include "view/sync.hpp"

namespace backend {

std::optional<std::string> DBBackend::FeedMode(const std::string& feedPath) const {
  const auto dir = directory();
  const acl::Feed* feed = dir->feed(feedPath);
  if (!feed) return std::nullopt;
  return feed->Mode;
}

core::Result<void> DBBackend::EachPublished(const std::string& feedPath,
                                            const web::EachPublished& each) const {
  const auto dir = directory();
  const acl::Feed* feed = dir->feed(feedPath);
  if (!feed) return core::ok();
  const auto tell = [&](view::Item&& o) {
    if (o.data) each(*o.data);
  };
  view::Listing listing;
  listing.withTags = false;
  listing.streamed = true;
  // The feed is the view of a stranger.
  auto opened = openCalendar("", feed->InternalPath, view::Need::Publish);
  if (!opened) return core::fail(std::move(opened).error());
  return lister().each(*opened, listing, tell);
}

core::Result<std::string> DBBackend::FeedVersion(const std::string& feedPath) const {
  const auto dir = directory();
  const acl::Feed* feed = dir->feed(feedPath);
  if (!feed) return std::string();
  auto opened = openCalendar("", feed->InternalPath, view::Need::Publish);
  if (!opened) return core::fail(std::move(opened).error());
  auto token = currentSyncToken(store::ObjectTable::CalendarObjects(), feed->InternalPath,
                                view::SyncSourcesOf(*opened));
  if (!token) return core::fail(std::move(token).error());
  const std::string tag = store::EntityTag(*token + '\n' + feed->Mode + '\n' +
                                           privacy.defaultClass + '\n' + privacy.redactionText);
  return tag.substr(1, tag.size() - 2);
}

// An invited attendee usually holds no grant on the organizer's calendar: being the
// authenticated attendee and being listed in the stored event is what entitles the answer. The
// object is read as stored, since the privacy filter would hide the attendee list from everybody
// but the owner; the attendee got the whole event with the invitation anyway.
core::Result<std::optional<web::StoredObject>> DBBackend::StoredEvent(
    const std::string& path) const {
  auto opened = openCalendar("", core::ParentPath(path), view::Need::Answer);
  if (!opened) return core::fail(std::move(opened).error());
  auto& calendar = std::get<view::CalendarView>(*opened);
  auto rows = store::ObjectTable::CalendarObjects().get(*pool, calendar.id, path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return std::optional<web::StoredObject>();
  return std::optional<web::StoredObject>(
      web::StoredObject{std::move(calendar.ownerName), std::move(rows->front().data)});
}

core::Result<void> DBBackend::RecordAnswer(const std::string& organizerAddress,
                                           const std::string& attendeeAddress,
                                           const std::string& uid,
                                           const std::string& status) const {
  auto stored = scheduling_->recordAnswer(organizerAddress, attendeeAddress, uid, status);
  if (!stored) return stored;
  background_->wake();
  return core::ok();
}

}  // namespace backend
