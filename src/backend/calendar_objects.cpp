#include <string_view>

#include "backend/db.hpp"
#include "backend/etag.hpp"
#include "backend/preconditions.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "ical/ical.hpp"

namespace backend {

namespace {

constexpr std::string_view kSelectOwnerName =
    "SELECT u.name FROM users u JOIN calendars c ON c.owner_id = u.id WHERE c.id = $1";

constexpr std::string_view kSelectObjects =
    "SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1";

constexpr std::string_view kSelectObject =
    "SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1 AND path = $2";

// A store without preconditions: one statement, so concurrent stores of one path leave one
// complete row, that of the later statement.
constexpr std::string_view kUpsertObject =
    "INSERT INTO calendar_objects (calendar_id, path, data, etag) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (calendar_id, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag";

// If-None-Match: * (RFC 9110 13.1.2): create only.
constexpr std::string_view kInsertObjectIfAbsent =
    "INSERT INTO calendar_objects (calendar_id, path, data, etag) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (calendar_id, path) DO NOTHING";

// If-None-Match with entity tags: create, or replace a row whose tag is none of $5.
constexpr std::string_view kUpsertObjectUnlessTag =
    "INSERT INTO calendar_objects (calendar_id, path, data, etag) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (calendar_id, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag "
    "WHERE calendar_objects.etag <> ALL($5::text[])";

// If-Match (RFC 9110 13.1.1): replace an existing row only; $5 NULL stands for "*". $6 holds
// the tags of an If-None-Match sent beside it (empty when there is none).
constexpr std::string_view kUpdateObjectIfTag =
    "UPDATE calendar_objects SET data = $3, etag = $4 WHERE calendar_id = $1 AND path = $2 "
    "AND ($5::text[] IS NULL OR etag = ANY($5::text[])) AND etag <> ALL($6::text[])";

constexpr std::string_view kDeleteObject =
    "DELETE FROM calendar_objects WHERE calendar_id = $1 AND path = $2";

// A conditional delete that also says whether the row existed, so that a missing object (404)
// is told from a failed precondition (412) within the same statement. $3 as $5 above, $4 the
// If-None-Match tags, $5 true for If-None-Match: *.
constexpr std::string_view kDeleteObjectIf =
    "WITH current AS (SELECT 1 FROM calendar_objects WHERE calendar_id = $1 AND path = $2), "
    "removed AS (DELETE FROM calendar_objects WHERE calendar_id = $1 AND path = $2 "
    "AND ($3::text[] IS NULL OR etag = ANY($3::text[])) AND etag <> ALL($4::text[]) "
    "AND NOT $5::boolean RETURNING 1) "
    "SELECT (SELECT count(*) FROM removed), (SELECT count(*) FROM current)";

// "*" is passed as NULL: no tag constraint, only existence.
pg::Param matchParam(const TagCondition& c) {
  return c.any ? pg::Param(std::nullopt) : pg::Param(textArray(c.tags));
}

auto preconditionFailed() { return core::statusError(412, "precondition failed"); }

}  // namespace

core::Result<std::vector<dav::CalendarResource>> DBBackend::ListCalendarObjects(
    const core::Context& ctx, const std::string& path, const dav::DataRequest&) const {
  const std::string userName = getUsername(ctx);
  const std::string calPath = core::WithTrailingSlash(path);
  core::Logf("[user: %s] ListCalendarObjects %s", core::EscapeForLog(userName),
             core::EscapeForLog(calPath));

  if (auto agg = aggregates.find(calPath); agg != aggregates.end()) {
    if (!canViewAggregate(userName, calPath)) {
      return core::statusError(403, "access denied to aggregate");
    }
    return listAggregateObjects(ctx, calPath, agg->second);
  }

  auto grant = checkAccess(ctx, calPath, "read");
  if (!grant) return core::fail(std::move(grant).error());
  auto owner = pool->queryRow(kSelectOwnerName, {grant->id});
  if (!owner) return core::fail(std::move(owner).error());
  return listCalendarObjectsRaw(ctx, grant->id, owner->text(0), grant->mode);
}

core::Result<std::vector<dav::CalendarResource>> DBBackend::listCalendarObjectsRaw(
    const core::Context& ctx, std::int64_t calendarId, const std::string& ownerName,
    const std::string& mode) const {
  auto rows = pool->query(kSelectObjects, {calendarId});
  if (!rows) return core::fail(std::move(rows).error());

  std::vector<dav::CalendarResource> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) {
    auto parsed = ical::ParseCalendar(row.text(1));
    if (!parsed) continue;
    ical::ComponentPtr visible = filterCalendar(ctx, ownerName, mode, *parsed);
    if (!visible) continue;
    dav::CalendarResource res;
    res.Path = row.text(0);
    res.ETag = row.text(2);
    res.Data = std::move(visible);
    out.push_back(std::move(res));
  }
  return out;
}

core::Result<std::vector<dav::CalendarResource>> DBBackend::QueryCalendarObjects(
    const core::Context& ctx, const std::string& path, const dav::CalendarQuery& query) const {
  core::Logf("[user: %s] QueryCalendarObjects %s", core::EscapeForLog(getUsername(ctx)),
             core::EscapeForLog(path));
  return ListCalendarObjects(ctx, path, query.data);
}

core::Result<dav::CalendarResource> DBBackend::GetCalendarObject(const core::Context& ctx,
                                                                 const std::string& path,
                                                                 const dav::DataRequest&) const {
  core::Logf("[user: %s] GetCalendarObject %s", core::EscapeForLog(getUsername(ctx)),
             core::EscapeForLog(path));

  const std::string parent = core::ParentPath(path);
  if (auto agg = aggregates.find(parent); agg != aggregates.end()) {
    return getAggregateObject(ctx, path, parent, agg->second);
  }

  auto grant = checkAccess(ctx, parent, "read");
  if (!grant) return core::fail(std::move(grant).error());
  auto owner = pool->queryRow(kSelectOwnerName, {grant->id});
  if (!owner) return core::fail(std::move(owner).error());

  auto rows = pool->query(kSelectObject, {grant->id, path});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return core::statusError(404, "calendar object not found");
  const pg::Row& row = rows->rows.front();

  auto parsed = ical::ParseCalendar(row.text(1));
  if (!parsed) return core::fail(std::move(parsed).error());
  ical::ComponentPtr visible = filterCalendar(ctx, owner->text(0), grant->mode, *parsed);
  // Hidden objects are answered exactly like missing ones, so their existence does not show.
  if (!visible) return core::statusError(404, "calendar object not found");

  dav::CalendarResource res;
  res.Path = row.text(0);
  res.ETag = row.text(2);
  res.Data = std::move(visible);
  return res;
}

core::Result<dav::CalendarResource> DBBackend::PutCalendarObject(
    const core::Context& ctx, const std::string& path, const ical::ComponentPtr& cal,
    const dav::Preconditions& pre) const {
  const std::string parent = core::ParentPath(path);
  if (aggregates.contains(parent)) return core::statusError(403, "aggregates are read-only");

  auto grant = checkAccess(ctx, parent, "write");
  if (!grant) return core::fail(std::move(grant).error());

  // The object the client sent breaks the RFC 5545 rules the writer checks: the client's fault.
  auto text = ical::WriteCalendar(*cal);
  if (!text) return core::statusError(400, text.error().text());
  const std::string tag = EntityTag(*text);

  const TagCondition ifMatch = parseTagCondition(pre.IfMatch, false);
  const TagCondition ifNoneMatch = parseTagCondition(pre.IfNoneMatch, true);
  core::Result<std::int64_t> stored = std::int64_t{0};
  if (ifMatch.present) {
    // RFC 9110 13.2.2: If-Match demands an existing object, If-None-Match: * a missing one.
    if (ifNoneMatch.any) return preconditionFailed();
    stored = pool->exec(kUpdateObjectIfTag, {grant->id, path, *text, tag, matchParam(ifMatch),
                                             textArray(ifNoneMatch.tags)});
  } else if (ifNoneMatch.any) {
    stored = pool->exec(kInsertObjectIfAbsent, {grant->id, path, *text, tag});
  } else if (ifNoneMatch.present) {
    stored = pool->exec(kUpsertObjectUnlessTag,
                        {grant->id, path, *text, tag, textArray(ifNoneMatch.tags)});
  } else {
    stored = pool->exec(kUpsertObject, {grant->id, path, *text, tag});
  }
  if (!stored) return core::fail(std::move(stored).error());
  if (*stored == 0) return preconditionFailed();

  scheduleOnStore(getUsername(ctx), path, cal, *text);

  dav::CalendarResource res;
  res.Path = path;
  res.ETag = tag;
  res.Data = cal;
  return res;
}

core::Result<void> DBBackend::DeleteCalendarObject(const core::Context& ctx,
                                                   const std::string& path,
                                                   const dav::Preconditions& pre) const {
  const std::string parent = core::ParentPath(path);
  if (aggregates.contains(parent)) return core::statusError(403, "aggregates are read-only");

  auto grant = checkAccess(ctx, parent, "write");
  if (!grant) return core::fail(std::move(grant).error());

  const TagCondition ifMatch = parseTagCondition(pre.IfMatch, false);
  const TagCondition ifNoneMatch = parseTagCondition(pre.IfNoneMatch, true);
  if (!ifMatch.present && !ifNoneMatch.present) {
    auto removed = pool->exec(kDeleteObject, {grant->id, path});
    if (!removed) return core::fail(std::move(removed).error());
    if (*removed == 0) return core::statusError(404, "calendar object not found");
    return core::ok();
  }

  const pg::Param matchTags = ifMatch.present ? matchParam(ifMatch) : pg::Param(std::nullopt);
  auto row =
      pool->queryRow(kDeleteObjectIf, {grant->id, path, matchTags, textArray(ifNoneMatch.tags),
                                       ifNoneMatch.any ? "true" : "false"});
  if (!row) return core::fail(std::move(row).error());
  if (row->int64(0) > 0) return core::ok();
  // An If-Match names an existing object, so it fails on a missing one as well.
  if (row->int64(1) > 0 || ifMatch.present) return preconditionFailed();
  return core::statusError(404, "calendar object not found");
}

}  // namespace backend
