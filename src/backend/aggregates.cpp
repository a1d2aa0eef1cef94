/*
 * Serves a single object through an aggregate calendar, a view that joins several source
 * calendars. The last segment of the item's path names both the source and the file, so the code
 * splits it, finds the source, and reads the row under the source's own path. The parsed object
 * then passes the privacy filter before it is marked with its source and returned under the
 * aggregate's path.
 */
#include <algorithm>

#include "backend/db.hpp"
#include "core/path.hpp"
#include "ical/ical.hpp"
#include "store/object_table.hpp"

namespace backend {

core::Result<dav::CalendarResource> DBBackend::getAggregateObject(
    const view::AggregateView& agg, const std::string& itemPath) const {
  const std::string name = core::LastSegment(itemPath);
  const std::size_t sep = name.find(view::kItemSeparator);
  if (sep == std::string::npos) return core::statusError(404, "invalid aggregate item path");
  const std::string sourceId = name.substr(0, sep);
  // The split is at the first separator: "work", separator, "a.ics" gives source "work" and file
  // "a.ics". A later separator stays part of the file name.
  const std::string fileName = name.substr(sep + view::kItemSeparator.size());

  const auto source =
      std::find_if(agg.sources.begin(), agg.sources.end(),
                   [&](const view::AggregateSource& s) { return s.sourceId == sourceId; });
  if (source == agg.sources.end()) return core::statusError(404, "source calendar not found");
  // A database that cannot be asked is no missing item.
  if (source->failure) return core::fail(*source->failure);
  if (source->calendar.id == 0) return core::statusError(404, "source calendar not found");
  const view::CalendarView& cal = source->calendar;

  // Rows are keyed by the source calendar's path, not the aggregate's: "/cal/work/" and "a.ics"
  // look up "/cal/work/a.ics".
  auto rows = store::ObjectTable::CalendarObjects().get(*pool, cal.id, cal.path + fileName);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return core::statusError(404, "item not found in source");
  const store::ObjectRow& row = rows->front();

  auto parsed = ical::ParseCalendar(row.data);
  if (!parsed) return core::fail(std::move(parsed).error());
  ical::ComponentPtr visible = privacy.show(*parsed, cal.whole);
  if (!visible) return core::statusError(404, "item filtered out");
  // Marked only after filtering, and on the filtered component, so the stored row is untouched.
  view::MarkDescriptions(*visible, sourceId);

  dav::CalendarResource res;
  res.Path = itemPath;
  res.ETag = privacy.tag(row.etag, cal.whole);
  res.Data = std::move(visible);
  return res;
}

}  // namespace backend
