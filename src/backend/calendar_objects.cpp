#include <cctz/time_zone.h>

#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/batch.hpp"
#include "backend/db.hpp"
#include "backend/object_index.hpp"
#include "backend/preconditions.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "dav/names.hpp"
#include "ical/freebusy.hpp"
#include "ical/ical.hpp"
#include "store/etag.hpp"

namespace backend {

namespace {

const store::ObjectTable& objects() { return store::ObjectTable::CalendarObjects(); }

}  // namespace

namespace {

dav::CalendarResource resourceOf(view::Item&& item) {
  dav::CalendarResource res;
  res.Path = std::move(item.path);
  res.ETag = std::move(item.etag);
  res.Data = std::move(item.data);
  res.Writable = item.writable;
  return res;
}

}  // namespace

core::Result<std::vector<dav::CalendarResource>> DBBackend::ListCalendarObjects(
    const core::Context& ctx, const std::string& path, const dav::DataRequest& req) const {
  view::Listing listing;
  listing.withData = req.wanted;
  return listCalendarObjects(ctx, path, listing);
}

core::Result<void> DBBackend::EachCalendarObject(const core::Context& ctx, const std::string& path,
                                                 const dav::DataRequest& req,
                                                 const EachResource& each) const {
  view::Listing listing;
  listing.withData = req.wanted;
  return eachCalendarObject(ctx, path, listing, each);
}

core::Result<std::vector<dav::CalendarResource>> DBBackend::listCalendarObjects(
    const core::Context& ctx, const std::string& path, const view::Listing& listing) const {
  std::vector<dav::CalendarResource> out;
  auto listed = eachCalendarObject(
      ctx, path, listing, [&](dav::CalendarResource&& res) { out.push_back(std::move(res)); });
  if (!listed) return core::fail(std::move(listed).error());
  return out;
}

core::Result<void> DBBackend::eachCalendarObject(const core::Context& ctx, const std::string& path,
                                                 const view::Listing& listing,
                                                 const EachResource& each) const {
  const std::string calPath = core::WithTrailingSlash(path);
  core::LogOperation("[user: %s] ListCalendarObjects %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(calPath));
  auto opened = open(ctx, calPath, view::Kind::Calendar, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  return lister().each(*opened, listing,
                       [&](view::Item&& item) { each(resourceOf(std::move(item))); });
}

core::Result<std::vector<dav::CalendarResource>> DBBackend::QueryCalendarObjects(
    const core::Context& ctx, const std::string& path, const dav::CalendarQuery& query,
    const dav::DataRequest& req) const {
  core::LogOperation("[user: %s] QueryCalendarObjects %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(path));
  view::Listing listing;
  listing.withData = req.wanted;
  listing.filter = &query.filter;
  // Floating times and DATEs are read in the request's zone, else UTC: no calendar has a time
  // zone of its own.
  listing.zone = ical::ZoneNamed(query.timeZone).value_or(cctz::utc_time_zone());
  return listCalendarObjects(ctx, path, listing);
}

core::Result<ical::ComponentPtr> DBBackend::FreeBusy(const core::Context& ctx,
                                                     const std::string& path,
                                                     const ical::TimeRange& range) const {
  core::LogOperation("[user: %s] FreeBusy %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(path));
  view::Listing listing;
  listing.bounds.range = range;
  auto listed = listCalendarObjects(ctx, path, listing);
  if (!listed) return core::fail(std::move(listed).error());
  const cctz::time_zone utc = cctz::utc_time_zone();
  std::vector<ical::ComponentPtr> calendars;
  calendars.reserve(listed->size());
  for (const dav::CalendarResource& r : *listed) calendars.push_back(r.Data);
  auto busy = ical::BusyPeriods(calendars, range, utc);
  if (!busy) {
    // Some object is refused: find it (and any other) alone, and answer without them.
    std::vector<ical::ComponentPtr> readable;
    for (std::size_t i = 0; i < calendars.size(); ++i) {
      auto one = ical::BusyPeriods({calendars[i]}, range, utc);
      if (one) {
        readable.push_back(calendars[i]);
      } else {
        core::Logf("[user: %s] FreeBusy leaves out %s: %v", core::EscapeForLog(getUsername(ctx)),
                   core::EscapeForLog((*listed)[i].Path), one.error());
      }
    }
    busy = ical::BusyPeriods(readable, range, utc);
    if (!busy) return core::fail(std::move(busy).error());
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return ical::FreeBusyCalendar(*busy, range, now);
}

core::Result<dav::CalendarResource> DBBackend::GetCalendarObject(const core::Context& ctx,
                                                                 const std::string& path,
                                                                 const dav::DataRequest&) const {
  core::LogOperation("[user: %s] GetCalendarObject %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(path));

  auto opened = open(ctx, core::ParentPath(path), view::Kind::Calendar, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  if (const auto* agg = std::get_if<view::AggregateView>(&*opened)) {
    return getAggregateObject(*agg, path);
  }
  return fetchCalendarObject(std::get<view::CalendarView>(*opened), path);
}

std::vector<core::Result<dav::CalendarResource>> DBBackend::GetCalendarObjects(
    const core::Context& ctx, const std::vector<std::string>& paths,
    const dav::DataRequest& req) const {
  if (core::OperationsLogged()) {
    const std::string userName = core::EscapeForLog(getUsername(ctx));
    std::vector<std::string> lines;
    lines.reserve(paths.size());
    for (const std::string& path : paths) {
      lines.push_back(
          core::Sprintf("[user: %s] GetCalendarObject %s", userName, core::EscapeForLog(path)));
    }
    core::LogLines(lines);
  }

  std::vector<core::Result<dav::CalendarResource>> out(paths.size());
  for (const PathGroup& group : groupByParent(paths)) {
    auto opened = open(ctx, group.parent, view::Kind::Calendar, view::Need::Read);
    if (!opened) {
      for (std::size_t i : group.members) out[i] = core::fail(opened.error());
      continue;
    }
    if (const auto* agg = std::get_if<view::AggregateView>(&*opened)) {
      for (std::size_t i : group.members) out[i] = getAggregateObject(*agg, paths[i]);
      continue;
    }

    const auto& cal = std::get<view::CalendarView>(*opened);
    fetchGroup(
        *pool, objects(), cal.id, paths, group,
        req.wanted ? store::Fetch::Data : store::Fetch::Index, "calendar object not found", out,
        [&](const store::ObjectRow& row) { return visibleObject(cal, row); },
        [&](const std::string& path) { return fetchCalendarObject(cal, path); });
  }
  return out;
}

core::Result<dav::CalendarResource> DBBackend::fetchCalendarObject(const view::CalendarView& cal,
                                                                   const std::string& path) const {
  auto rows = objects().get(*pool, cal.id, path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return core::statusError(404, "calendar object not found");
  return visibleObject(cal, rows->front());
}

core::Result<dav::CalendarResource> DBBackend::visibleObject(const view::CalendarView& cal,
                                                             const store::ObjectRow& row) const {
  dav::CalendarResource res;
  // Fetched without its text: the index tells what the filter would.
  if (row.index && row.data.empty()) {
    if (!cal.whole && !privacy.shown(row.index->readerClass)) {
      return core::statusError(404, "calendar object not found");
    }
  } else {
    auto parsed = ical::ParseCalendar(row.data);
    if (!parsed) return core::fail(std::move(parsed).error());
    res.Data = privacy.show(*parsed, cal.whole);
    // Hidden objects are answered exactly like missing ones, so their existence does not show.
    if (!res.Data) return core::statusError(404, "calendar object not found");
  }
  res.Path = row.path;
  res.ETag = privacy.tag(row.etag, cal.whole);
  res.Writable = view::MayWrite(cal.mode);
  return res;
}

core::Result<dav::CalendarResource> DBBackend::PutCalendarObject(
    const core::Context& ctx, const std::string& path, const ical::ComponentPtr& cal,
    const dav::Preconditions& pre) const {
  auto opened = open(ctx, core::ParentPath(path), view::Kind::Calendar, view::Need::Write);
  if (!opened) return core::fail(std::move(opened).error());
  const auto& target = std::get<view::CalendarView>(*opened);

  // The object the client sent breaks the RFC 5545 rules the writer checks: the client's fault.
  auto text = ical::WriteCalendar(*cal);
  if (!text) {
    return core::conditionError(403, {std::string(dav::kNsCalDav), "valid-calendar-data", ""},
                                text.error().text());
  }
  const std::string tag = store::EntityTag(*text);

  // What the store causes is stored with it, and done by the background workers.
  auto planned = jobsOnStore(getUsername(ctx), path, cal, *text);
  if (!planned) return core::fail(std::move(planned).error());
  const std::vector<store::OutboxJob>& jobs = *planned;
  const store::ObjectIndex index = CalendarObjectIndex(*cal);
  // Whether a reader without write access sees anything of it, as the privacy filter decides.
  const bool readerSees = privacy.shown(index.readerClass);
  auto created = PutAnswer(objects().put(*pool, target.id, path, *text, tag, index, readerSees,
                                         WriteConditionsOf(pre), jobs),
                           dav::kNsCalDav);
  if (!created) return core::fail(std::move(created).error());
  logJobs(jobs);
  if (!jobs.empty()) background_->wake();

  dav::CalendarResource res;
  res.Path = path;
  res.ETag = tag;
  res.Data = cal;
  res.Writable = true;
  res.Created = *created;
  return res;
}

core::Result<void> DBBackend::DeleteCalendarObject(const core::Context& ctx,
                                                   const std::string& path,
                                                   const dav::Preconditions& pre) const {
  auto opened = open(ctx, core::ParentPath(path), view::Kind::Calendar, view::Need::Write);
  if (!opened) return core::fail(std::move(opened).error());
  const auto& cal = std::get<view::CalendarView>(*opened);

  return RemoveAnswer(objects().remove(*pool, cal.id, path, WriteConditionsOf(pre)),
                      "calendar object not found");
}

}  // namespace backend
