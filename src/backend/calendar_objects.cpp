/*
 * Reads, queries, stores and deletes calendar objects. Each operation opens the parent collection
 * for the needed access first, and then hands the opened view to a lister, fetcher or writer.
 * Listings, queries and free-busy share one walk and differ in the Listing they fill in. Stores
 * and deletes also plan scheduling jobs, pass them along with the database change, and wake the
 * background workers once that change has succeeded.
 */
#include <cctz/time_zone.h>

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/db.hpp"
#include "backend/preconditions.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "dav/names.hpp"
#include "ical/ical.hpp"
#include "store/etag.hpp"
#include "view/freebusy.hpp"
#include "view/write_answer.hpp"

namespace backend {

namespace {

const store::ObjectTable& objects() { return store::ObjectTable::CalendarObjects(); }

}  // namespace

namespace {

// Empties the item: each string and the component move into the resource, so the caller must not
// use the item afterwards.
dav::CalendarResource resourceOf(view::Item&& item) {
  dav::CalendarResource res;
  res.Path = std::move(item.path);
  res.ETag = std::move(item.etag);
  res.Data = std::move(item.data);
  res.Text = std::move(item.text);
  res.Writable = item.writable;
  res.ScheduleTag = std::move(item.scheduleTag);
  return res;
}

}  // namespace

core::Result<void> DBBackend::EachCalendarObject(const core::Context& ctx, const std::string& path,
                                                 const dav::DataRequest& req,
                                                 const EachResource& each) const {
  // Neither a filter nor a time range is set, so the listing is not narrowed; only whether data is
  // wanted comes from the request.
  view::Listing listing;
  listing.withData = req.wanted;
  return eachCalendarItem(ctx, path, listing,
                          [&](view::Item&& item) { each(resourceOf(std::move(item))); });
}

core::Result<void> DBBackend::eachCalendarItem(const core::Context& ctx, const std::string& path,
                                               const view::Listing& listing,
                                               const view::EachItem& each) const {
  // Callers may pass the path with or without its final slash; the log line and the open both use
  // the normalized form.
  const std::string calPath = core::WithTrailingSlash(path);
  core::LogOperation("[user: %s] ListCalendarObjects %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(calPath));
  // Access is settled before the first item is reported, so a refused user gets an error and no
  // call to each.
  auto opened = open(ctx, calPath, view::Kind::Calendar, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  return lister().each(*opened, listing, each);
}

core::Result<void> DBBackend::EachQueriedCalendarObject(const core::Context& ctx,
                                                        const std::string& path,
                                                        const dav::CalendarQuery& query,
                                                        const dav::DataRequest& req,
                                                        const EachResource& each) const {
  core::LogOperation("[user: %s] QueryCalendarObjects %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(path));
  view::Listing listing;
  listing.withData = req.wanted;
  // The listing holds a pointer to the caller's filter, not a copy. That works because the query
  // outlives this call and the listing is a local of it.
  listing.filter = &query.filter;
  // Floating times and DATEs are read in the request's zone, else UTC: no calendar has a time
  // zone of its own.
  listing.zone = ical::ZoneNamed(query.timeZone).value_or(cctz::utc_time_zone());
  return eachCalendarItem(ctx, path, listing,
                          [&](view::Item&& item) { each(resourceOf(std::move(item))); });
}

core::Result<ical::ComponentPtr> DBBackend::FreeBusy(const core::Context& ctx,
                                                     const std::string& path,
                                                     const ical::TimeRange& range) const {
  core::LogOperation("[user: %s] FreeBusy %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(path));
  view::Listing listing;
  // The range is used twice: here to bound the listing, and again in FreeBusyOf, which computes
  // the busy time from the items found.
  listing.bounds.range = range;
  // FreeBusyOf takes the complete list, so unlike the other walks this one keeps its items in
  // memory until the reading ends.
  std::vector<view::Item> listed;
  auto read = eachCalendarItem(ctx, path, listing,
                               [&](view::Item&& item) { listed.push_back(std::move(item)); });
  // A walk that fails part way drops what was collected; busy time from half a calendar would show
  // the user as free when they are not.
  if (!read) return core::fail(std::move(read).error());
  return view::FreeBusyOf(listed, range, getUsername(ctx));
}

core::Result<dav::CalendarResource> DBBackend::GetCalendarObject(
    const core::Context& ctx, const std::string& path, const dav::DataRequest& req) const {
  core::LogOperation("[user: %s] GetCalendarObject %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(path));
  // Access is decided on the parent collection: for "/cal/work/a.ics" the calendar at its parent
  // path is opened, and the object is then fetched through that view.
  auto opened = open(ctx, core::ParentPath(path), view::Kind::Calendar, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  auto item = fetcher().get(*opened, path, req.storedText);
  if (!item) return core::fail(std::move(item).error());
  return resourceOf(std::move(*item));
}

std::vector<core::Result<dav::CalendarResource>> DBBackend::GetCalendarObjects(
    const core::Context& ctx, const std::vector<std::string>& paths,
    const dav::DataRequest& req) const {
  std::vector<core::Result<dav::CalendarResource>> out;
  // Reserves one slot for each requested path. The overall result of the call below can be ignored
  // because EachCalendarObjectOf returns ok in every case and reports failures per item.
  out.reserve(paths.size());
  (void)EachCalendarObjectOf(ctx, paths, req, [&](core::Result<dav::CalendarResource>&& r) {
    out.push_back(std::move(r));
  });
  return out;
}

core::Result<void> DBBackend::EachCalendarObjectOf(
    const core::Context& ctx, const std::vector<std::string>& paths, const dav::DataRequest& req,
    const std::function<void(core::Result<dav::CalendarResource>&&)>& each) const {
  core::LogOperationEach(getUsername(ctx), "GetCalendarObject", paths);
  // The fetcher receives the opening of a parent as a callback, so it decides when a collection is
  // opened; the callback ties each open to this request's user and to read access.
  fetcher().each(
      paths, req.wanted,
      [&](const std::string& parent) {
        return open(ctx, parent, view::Kind::Calendar, view::Need::Read);
      },
      [&](core::Result<view::Item>&& item) {
        // An error is wrapped anew because the result type changes from an item to a resource. It
        // goes to each like an answer, so one bad path does not end the batch.
        if (!item) return each(core::fail(std::move(item).error()));
        each(resourceOf(std::move(*item)));
      });
  return core::ok();
}

core::Result<dav::CalendarResource> DBBackend::PutCalendarObject(
    const core::Context& ctx, const std::string& path, const ical::ComponentPtr& cal,
    const dav::Preconditions& pre) const {
  // Write access is required on the parent before the client's object is serialized or any
  // scheduling is planned.
  auto opened = open(ctx, core::ParentPath(path), view::Kind::Calendar, view::Need::Write);
  if (!opened) return core::fail(std::move(opened).error());
  // std::get throws on an aggregate, so this line relies on open refusing write access to one.
  const auto& target = std::get<view::CalendarView>(*opened);
  const std::string userName = getUsername(ctx);
  // The scheduling inbox holds what deliveries put there; the outbox holds nothing.
  if (scheduling_->isBox(target.path, target.ownerName)) {
    return core::statusError(403, "nothing can be stored in a scheduling inbox or outbox");
  }

  // The object the client sent breaks the RFC 5545 rules the writer checks: the client's fault.
  auto text = ical::WriteCalendar(*cal);
  if (!text) {
    return core::conditionError(403, {std::string(dav::kNsCalDav), "valid-calendar-data", ""},
                                text.error().text());
  }

  // What the store causes is stored with it, and done by the background workers. What an
  // organizer's store reaches is told in the stored copy, so the stored text may differ.
  auto planned = scheduling_->planStore(userName, target.id, path, *cal, *text);
  // A planning failure returns before anything is written, so no object is stored without the jobs
  // it should cause.
  if (!planned) return core::fail(std::move(planned).error());
  if (planned->annotated) text = std::move(planned->stored);
  // Must follow the replacement of the text above: the tag has to describe the text that is
  // stored, not the text the client's object was first written as.
  const std::string tag = store::EntityTag(*text);
  // A reference into planned, which lives to the end of the method. Moving planned->stored out
  // above leaves the jobs in place.
  const std::vector<store::OutboxJob>& jobs = planned->jobs;
  // The client's own store keeps the schedule tag of an attendee's copy.
  auto put = writer().put(*opened, path, *cal, *text, tag, WriteConditionsOf(pre), jobs);
  // Copied out now because the next statement moves put away; a failed put leaves it empty, and
  // the method then returns the error.
  const std::string scheduleTag = put ? put->scheduleTag : std::string();
  auto created = view::PutAnswer(std::move(put), dav::kNsCalDav);
  if (!created) return core::fail(std::move(created).error());
  // Reached only after a successful put. A failed precondition has returned by now, so the workers
  // are not woken for jobs that were never stored.
  scheduling_->logJobs(jobs);
  if (!jobs.empty()) background_->wake();

  dav::CalendarResource res;
  res.Path = path;
  // The client's copy lacks what was added: it must fetch the stored one.
  if (!planned->annotated) res.ETag = tag;
  // This is the component the client sent, without any annotation, even when the stored text has
  // some.
  res.Data = cal;
  res.Writable = true;
  res.Created = *created;
  res.ScheduleTag = scheduleTag;
  return res;
}

core::Result<void> DBBackend::DeleteCalendarObject(const core::Context& ctx,
                                                   const std::string& path,
                                                   const dav::Preconditions& pre) const {
  // Deleting needs write access to the collection that holds the object, the same demand as
  // storing.
  auto opened = open(ctx, core::ParentPath(path), view::Kind::Calendar, view::Need::Write);
  if (!opened) return core::fail(std::move(opened).error());
  const auto& cal = std::get<view::CalendarView>(*opened);

  // An organizer's delete cancels, an attendee's declines: the jobs go with the removal. A
  // message removed from an inbox is only read.
  auto planned = scheduling_->isBox(cal.path, cal.ownerName)
                     ? core::Result<std::vector<store::OutboxJob>>()
                     : scheduling_->planDelete(getUsername(ctx), cal.id, path);
  if (!planned) return core::fail(std::move(planned).error());
  // For an inbox or outbox the list is empty, so the removal carries no jobs and the workers are
  // left asleep.
  const std::vector<store::OutboxJob>& jobs = *planned;
  // The preconditions and the jobs go into the same remove call, so this method makes no separate
  // check that a concurrent change could slip behind.
  auto removed =
      view::RemoveAnswer(objects().remove(*pool, cal.id, path, WriteConditionsOf(pre), jobs),
                         "calendar object not found");
  // A missing object or a failed precondition ends here, before any job is logged or the workers
  // are woken.
  if (!removed) return removed;
  scheduling_->logJobs(jobs);
  if (!jobs.empty()) background_->wake();
  return core::ok();
}

}  // namespace backend
