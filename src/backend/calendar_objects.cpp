#include <cctz/time_zone.h>

#include <chrono>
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
#include "ical/query.hpp"
#include "store/etag.hpp"

namespace backend {

namespace {

const store::ObjectTable& objects() { return store::ObjectTable::CalendarObjects(); }

}  // namespace

core::Result<std::vector<dav::CalendarResource>> DBBackend::ListCalendarObjects(
    const core::Context& ctx, const std::string& path, const dav::DataRequest&) const {
  const std::string userName = getUsername(ctx);
  const std::string calPath = core::WithTrailingSlash(path);
  core::Logf("[user: %s] ListCalendarObjects %s", core::EscapeForLog(userName),
             core::EscapeForLog(calPath));

  if (const config::Aggregate* agg = directory.aggregate(calPath)) {
    if (!directory.canViewAggregate(userName, calPath)) {
      return core::statusError(403, "access denied to aggregate");
    }
    return listAggregateObjects(ctx, calPath, *agg);
  }

  auto grant = checkAccess(ctx, calPath, acl::Need::Read);
  if (!grant) return core::fail(std::move(grant).error());
  return listCalendarObjectsRaw(ctx, grant->id, grant->ownerName, grant->mode);
}

core::Result<std::vector<dav::CalendarResource>> DBBackend::listCalendarObjectsRaw(
    const core::Context& ctx, std::int64_t calendarId, const std::string& ownerName,
    const std::string& mode) const {
  auto rows = objects().list(*pool, calendarId);
  if (!rows) return core::fail(std::move(rows).error());

  std::vector<dav::CalendarResource> out;
  out.reserve(rows->size());
  for (store::ObjectRow& row : *rows) {
    auto parsed = ical::ParseCalendar(row.data);
    if (!parsed) continue;
    ical::ComponentPtr visible = filterCalendar(ctx, ownerName, mode, *parsed);
    if (!visible) continue;
    dav::CalendarResource res;
    res.Path = std::move(row.path);
    res.ETag = std::move(row.etag);
    res.Data = std::move(visible);
    res.Writable = acl::MayWrite(mode);
    out.push_back(std::move(res));
  }
  return out;
}

// Floating times and DATEs are read in UTC: no calendar has a time zone of its own yet.
core::Result<std::vector<dav::CalendarResource>> DBBackend::QueryCalendarObjects(
    const core::Context& ctx, const std::string& path, const dav::CalendarQuery& query) const {
  core::Logf("[user: %s] QueryCalendarObjects %s", core::EscapeForLog(getUsername(ctx)),
             core::EscapeForLog(path));
  auto listed = ListCalendarObjects(ctx, path, dav::DataRequest{});
  if (!listed) return listed;
  const cctz::time_zone utc = cctz::utc_time_zone();
  std::erase_if(*listed, [&](const dav::CalendarResource& r) {
    return !ical::MatchesCalendarFilter(*r.Data, query.filter, utc);
  });
  return listed;
}

core::Result<ical::ComponentPtr> DBBackend::FreeBusy(const core::Context& ctx,
                                                     const std::string& path,
                                                     const ical::TimeRange& range) const {
  core::Logf("[user: %s] FreeBusy %s", core::EscapeForLog(getUsername(ctx)),
             core::EscapeForLog(path));
  auto listed = ListCalendarObjects(ctx, path, dav::DataRequest{});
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
  core::Logf("[user: %s] GetCalendarObject %s", core::EscapeForLog(getUsername(ctx)),
             core::EscapeForLog(path));

  const std::string parent = core::ParentPath(path);
  if (const config::Aggregate* agg = directory.aggregate(parent)) {
    return getAggregateObject(ctx, path, parent, *agg);
  }

  auto grant = checkAccess(ctx, parent, acl::Need::Read);
  if (!grant) return core::fail(std::move(grant).error());
  return fetchCalendarObject(ctx, *grant, path);
}

std::vector<core::Result<dav::CalendarResource>> DBBackend::GetCalendarObjects(
    const core::Context& ctx, const std::vector<std::string>& paths,
    const dav::DataRequest&) const {
  const std::string userName = core::EscapeForLog(getUsername(ctx));
  for (const std::string& path : paths) {
    core::Logf("[user: %s] GetCalendarObject %s", userName, core::EscapeForLog(path));
  }

  std::vector<core::Result<dav::CalendarResource>> out(paths.size());
  for (const PathGroup& group : groupByParent(paths)) {
    if (const config::Aggregate* agg = directory.aggregate(group.parent)) {
      for (std::size_t i : group.members) {
        out[i] = getAggregateObject(ctx, paths[i], group.parent, *agg);
      }
      continue;
    }

    auto grant = checkAccess(ctx, group.parent, acl::Need::Read);
    if (!grant) {
      for (std::size_t i : group.members) out[i] = core::fail(grant.error());
      continue;
    }

    fetchGroup(
        *pool, objects(), grant->id, paths, group, "calendar object not found", out,
        [&](const store::ObjectRow& row) { return visibleObject(ctx, *grant, row); },
        [&](const std::string& path) { return fetchCalendarObject(ctx, *grant, path); });
  }
  return out;
}

core::Result<dav::CalendarResource> DBBackend::fetchCalendarObject(const core::Context& ctx,
                                                                   const Grant& grant,
                                                                   const std::string& path) const {
  auto rows = objects().get(*pool, grant.id, path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return core::statusError(404, "calendar object not found");
  return visibleObject(ctx, grant, rows->front());
}

core::Result<dav::CalendarResource> DBBackend::visibleObject(const core::Context& ctx,
                                                             const Grant& grant,
                                                             const store::ObjectRow& row) const {
  auto parsed = ical::ParseCalendar(row.data);
  if (!parsed) return core::fail(std::move(parsed).error());
  ical::ComponentPtr visible = filterCalendar(ctx, grant.ownerName, grant.mode, *parsed);
  // Hidden objects are answered exactly like missing ones, so their existence does not show.
  if (!visible) return core::statusError(404, "calendar object not found");

  dav::CalendarResource res;
  res.Path = row.path;
  res.ETag = row.etag;
  res.Data = std::move(visible);
  res.Writable = acl::MayWrite(grant.mode);
  return res;
}

core::Result<dav::CalendarResource> DBBackend::PutCalendarObject(
    const core::Context& ctx, const std::string& path, const ical::ComponentPtr& cal,
    const dav::Preconditions& pre) const {
  const std::string parent = core::ParentPath(path);
  if (directory.aggregate(parent)) return core::statusError(403, "aggregates are read-only");

  auto grant = checkAccess(ctx, parent, acl::Need::Write);
  if (!grant) return core::fail(std::move(grant).error());

  // The object the client sent breaks the RFC 5545 rules the writer checks: the client's fault.
  auto text = ical::WriteCalendar(*cal);
  if (!text) {
    return core::conditionError(403, {std::string(dav::kNsCalDav), "valid-calendar-data", ""},
                                text.error().text());
  }
  const std::string tag = store::EntityTag(*text);

  auto created =
      PutAnswer(objects().put(*pool, grant->id, path, *text, tag, CalendarObjectUid(*cal),
                              readerSees(*grant, cal), WriteConditionsOf(pre)),
                dav::kNsCalDav);
  if (!created) return core::fail(std::move(created).error());

  scheduleOnStore(getUsername(ctx), path, cal, *text);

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
  const std::string parent = core::ParentPath(path);
  if (directory.aggregate(parent)) return core::statusError(403, "aggregates are read-only");

  auto grant = checkAccess(ctx, parent, acl::Need::Write);
  if (!grant) return core::fail(std::move(grant).error());

  return RemoveAnswer(objects().remove(*pool, grant->id, path, WriteConditionsOf(pre)),
                      "calendar object not found");
}

}  // namespace backend
