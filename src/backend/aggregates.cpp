#include <algorithm>
#include <optional>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "ical/ical.hpp"
#include "ical/privacy.hpp"
#include "store/collections.hpp"
#include "store/object_table.hpp"

namespace backend {

namespace {

// With source "work", the file "a.ics" is listed as "work__a.ics".
constexpr std::string_view kItemSeparator = "__";

}  // namespace

// One DESCRIPTION "[source]\n<the source's description as text>", written as an RFC 5545 TEXT
// value.
void DBBackend::markDescriptions(ical::Component& cal, const std::string& sourceId) {
  for (const ical::ComponentPtr& child : cal.children) {
    // Other components, such as VTIMEZONE, stay as they are.
    if (child->name != "VEVENT" && child->name != "VTODO") continue;
    // Unescaped first, as the whole text is escaped again below; otherwise the source's own
    // backslashes would be doubled. From "work", the stored value "a\, b" becomes "[work]\na\, b".
    const std::string original = ical::UnescapeText(child->value("DESCRIPTION"));
    child->set("DESCRIPTION", ical::EscapeText(core::Sprintf("[%s]\n%s", sourceId, original)));
  }
}

// The aggregate grants reading only; what each source shows depends on the user's own standing
// with that source calendar, and strangers (the public feed included) read it as "read".
std::string DBBackend::sourceMode(const std::string& userName, const CalendarRow& source) const {
  std::optional<std::string> granted;
  if (!userName.empty() && userName != source.ownerName) {
    auto grant = store::CollectionTable::Calendars().grantMode(*pool, source.id, userName);
    // A failed lookup counts as no grant.
    if (grant) granted = std::move(*grant);
  }
  return acl::SourceMode(userName, source.ownerName, granted);
}

void DBBackend::eachAggregateObject(const core::Context& ctx, const std::string& aggPath,
                                    const config::Aggregate& agg, const Listing& listing,
                                    const EachResource& each) const {
  const std::string userName = getUsername(ctx);
  for (const std::string& sourceId : agg.Sources) {
    auto source = findCalendar(acl::Directory::CalendarPath(prefix, agg.Owner, sourceId));
    // A source whose lookup fails is skipped, so the others are still listed.
    if (!source) continue;
    Listing marked = listing;
    marked.mark = sourceId;
    // Joined without a slash, so aggPath must already end in one.
    const std::string itemPrefix = aggPath + sourceId + std::string(kItemSeparator);
    // A source that cannot be read adds what was read of it before.
    (void)eachCalendarObjectRaw(ctx, source->id, source->ownerName, sourceMode(userName, *source),
                                marked, [&](dav::CalendarResource&& item) {
                                  item.Path = itemPrefix + core::LastSegment(item.Path);
                                  each(std::move(item));
                                });
  }
}

core::Result<dav::CalendarResource> DBBackend::getAggregateObject(
    const core::Context& ctx, const std::string& itemPath, const std::string& aggPath,
    const config::Aggregate& agg) const {
  const std::string userName = getUsername(ctx);
  // Checked before the name is looked at, so a user without access gets 403 whatever item they ask
  // for.
  if (!directory.canViewAggregate(userName, aggPath)) {
    return core::statusError(403, "access denied to aggregate");
  }

  const std::string name = core::LastSegment(itemPath);
  // Splits at the first separator, so a file name may contain it too: "work__a__b.ics" gives
  // "work" and "a__b.ics".
  const std::size_t sep = name.find(kItemSeparator);
  if (sep == std::string::npos) return core::statusError(404, "invalid aggregate item path");
  const std::string sourceId = name.substr(0, sep);
  const std::string fileName = name.substr(sep + kItemSeparator.size());

  // The name comes from the request; without this test it could reach calendars of the owner that
  // the aggregate does not list.
  if (std::find(agg.Sources.begin(), agg.Sources.end(), sourceId) == agg.Sources.end()) {
    return core::statusError(404, "source calendar not found");
  }
  const std::string sourcePath = acl::Directory::CalendarPath(prefix, agg.Owner, sourceId);
  // A database that cannot be asked is no missing item.
  auto source = findCalendar(sourcePath);
  if (!source && !core::IsNotFound(source.error())) return core::fail(std::move(source).error());
  if (!source) return core::statusError(404, "source calendar not found");

  auto rows = store::ObjectTable::CalendarObjects().get(*pool, source->id, sourcePath + fileName);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return core::statusError(404, "item not found in source");
  const store::ObjectRow& row = rows->front();

  auto parsed = ical::ParseCalendar(row.data);
  if (!parsed) return core::fail(std::move(parsed).error());
  const std::string mode = sourceMode(userName, *source);
  ical::ComponentPtr visible = filterCalendar(ctx, source->ownerName, mode, *parsed);
  // An item hidden from this user gets the same status as a missing one.
  if (!visible) return core::statusError(404, "item filtered out");
  // Follows the filter, so the mark goes on the description this user gets to see.
  markDescriptions(*visible, sourceId);

  dav::CalendarResource res;
  res.Path = itemPath;
  // Derived from the stored tag and from whether the user sees the whole object, not from the
  // marked text.
  res.ETag = viewTag(row.etag, ical::SeesWhole(userName, source->ownerName, mode));
  res.Data = std::move(visible);
  return res;
}

}  // namespace backend
