/*
 * Reads members by path and turns stored rows into what the view's holder may see. get answers one
 * path and each answers many, a batch at a time, with one query per parent collection where it
 * can. Calendar and contact rows become items in fromRow, unless get can hand out the stored text
 * as it is; an aggregate's path goes to aggregateItem, which looks it up in the source calendar it
 * names.
 */
#include "view/fetch.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "core/path.hpp"
#include "ical/ical.hpp"
#include "store/page_size.hpp"

namespace view {

namespace {

constexpr std::string_view kObjectNotFound = "calendar object not found";
constexpr std::string_view kContactNotFound = "address book object not found";

const store::ObjectTable& tableOf(const View& opened) {
  return std::holds_alternative<AddressBookView>(opened) ? store::ObjectTable::Contacts()
                                                         : store::ObjectTable::CalendarObjects();
}

// Not for an aggregate, on which std::get throws std::bad_variant_access; get and each deal with
// aggregates before they call this.
std::int64_t idOf(const View& opened) {
  if (const auto* book = std::get_if<AddressBookView>(&opened)) return book->id;
  return std::get<CalendarView>(opened).id;
}

std::string_view notFoundIn(const View& opened) {
  return std::holds_alternative<AddressBookView>(opened) ? kContactNotFound : kObjectNotFound;
}

}  // namespace

std::vector<PathGroup> GroupByParent(const std::vector<std::string>& paths) {
  std::vector<PathGroup> groups;
  std::map<std::string, std::size_t> byParent;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string parent = core::ParentPath(paths[i]);
    // groups.size() is the index a new group is about to get. Parents A, B, A give group A with
    // members 0 and 2, then group B with member 1.
    auto [it, added] = byParent.try_emplace(parent, groups.size());
    if (added) groups.push_back(PathGroup{std::move(parent), {}});
    groups[it->second].members.push_back(i);
  }
  return groups;
}

core::Result<Item> Fetcher::fromRow(const View& opened, const store::ObjectRow& row,
                                    bool asText) const {
  Item item;
  // A row fetched without its text has an index saying that it reads.
  const bool indexOnly = row.index && row.data.empty();
  if (const auto* book = std::get_if<AddressBookView>(&opened)) {
    if (!indexOnly) {
      auto card = ical::ParseVCard(row.data);
      if (!card) return core::fail(std::move(card).error());
      item.data = std::move(*card);
    }
    item.path = row.path;
    item.etag = row.etag;
    item.writable = MayWrite(book->mode);
    return item;
  }
  const auto& cal = std::get<CalendarView>(opened);
  if (indexOnly) {
    // The index tells what the filter would.
    if (!cal.whole && !privacy_.shown(row.index->readerClass)) {
      return core::statusError(404, std::string(kObjectNotFound));
    }
  } else {
    // The hold lasts to the end of this block, so filtering and writing the text are covered as
    // well as the parse.
    core::BudgetHold hold(parsing_);
    if (auto held = HoldParse(hold, row.data); !held) return core::fail(std::move(held).error());
    auto parsed = ical::ParseCalendar(row.data);
    if (!parsed) return core::fail(std::move(parsed).error());
    item.data = privacy_.show(*parsed, cal.whole);
    // Hidden objects are answered exactly like missing ones, so their existence does not show.
    if (!item.data) return core::statusError(404, std::string(kObjectNotFound));
    if (asText) {
      auto text = ical::WriteCalendar(*item.data);
      if (!text) return core::fail(std::move(text).error());
      item.text = std::move(*text);
      item.data = nullptr;
    }
  }
  item.path = row.path;
  item.etag = privacy_.tag(row.etag, cal.whole);
  item.scheduleTag = row.scheduleTag;
  item.writable = MayWrite(cal.mode);
  return item;
}

core::Result<Item> Fetcher::aggregateItem(const AggregateView& agg, const std::string& path) const {
  const std::string name = core::LastSegment(path);
  // The first separator splits the name: "work__a__b.ics" is source "work" and file "a__b.ics", so
  // a source id that itself holds "__" would not be found.
  const std::size_t sep = name.find(kItemSeparator);
  if (sep == std::string::npos) return core::statusError(404, "invalid aggregate item path");
  const std::string sourceId = name.substr(0, sep);
  const std::string fileName = name.substr(sep + kItemSeparator.size());

  const auto source =
      std::find_if(agg.sources.begin(), agg.sources.end(),
                   [&](const AggregateSource& s) { return s.sourceId == sourceId; });
  if (source == agg.sources.end()) return core::statusError(404, "source calendar not found");
  // A database that cannot be asked is no missing item.
  if (source->failure) return core::fail(*source->failure);
  // Id 0 is a source without a calendar to read; it answers like an id that is not in the
  // aggregate.
  if (source->calendar.id == 0) return core::statusError(404, "source calendar not found");
  const CalendarView& cal = source->calendar;

  // The two are joined as they are, so cal.path has to end in a slash.
  auto rows = store::ObjectTable::CalendarObjects().get(pool_, cal.id, cal.path + fileName);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return core::statusError(404, "item not found in source");
  const store::ObjectRow& row = rows->front();

  core::BudgetHold hold(parsing_);
  if (auto held = HoldParse(hold, row.data); !held) return core::fail(std::move(held).error());
  auto parsed = ical::ParseCalendar(row.data);
  if (!parsed) return core::fail(std::move(parsed).error());
  ical::ComponentPtr visible = privacy_.show(*parsed, cal.whole);
  if (!visible) return core::statusError(404, "item filtered out");
  // Marked after the filter, on what is left, with the same label a listing puts there.
  MarkDescriptions(*visible, sourceId);

  Item item;
  // The path is the aggregate's own, as asked for, not the source row's.
  item.path = path;
  item.etag = privacy_.tag(row.etag, cal.whole);
  item.data = std::move(visible);
  return item;
}

core::Result<Item> Fetcher::get(const View& opened, const std::string& path, bool asText) const {
  if (const auto* agg = std::get_if<AggregateView>(&opened)) return aggregateItem(*agg, path);
  auto rows = tableOf(opened).get(pool_, idOf(opened), path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return core::statusError(404, std::string(notFoundIn(opened)));
  store::ObjectRow& row = rows->front();
  // Aggregates have returned above, so a null cal means an address book.
  const auto* cal = std::get_if<CalendarView>(&opened);
  // The stored text is the writer's output: parsing it for a holder who sees it whole would
  // only give it back, at many times its size in memory.
  if (asText && (!cal || cal->whole)) {
    Item item;
    item.path = std::move(row.path);
    item.etag = cal ? privacy_.tag(std::move(row.etag), true) : std::move(row.etag);
    item.scheduleTag = std::move(row.scheduleTag);
    item.text = std::move(row.data);
    item.writable = MayWrite(cal ? cal->mode : std::get<AddressBookView>(opened).mode);
    return item;
  }
  return fromRow(opened, row, asText);
}

void Fetcher::each(const std::vector<std::string>& paths, bool withData, const Open& open,
                   const std::function<void(core::Result<Item>&&)>& each) const {
  const store::Fetch fetch = withData ? store::Fetch::Data : store::Fetch::Index;
  // A batch as large as a listing's page of such rows.
  const auto batch = static_cast<std::size_t>(store::PageSize(fetch).rows());
  // Lives across batches and keeps failures too, so a parent that could not be opened is not tried
  // again and its error goes to each of its members.
  std::map<std::string, core::Result<View>> opened;
  std::vector<core::Result<Item>> out;
  for (std::size_t from = 0; from < paths.size(); from += batch) {
    // With a batch of 100, 250 paths are read as 0 to 99, 100 to 199 and 200 to 249; std::min cuts
    // the last one short.
    const std::vector<std::string> part(
        paths.begin() + static_cast<std::ptrdiff_t>(from),
        paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), from + batch)));
    // Groups fill their slots out of order, so each result goes to its path's index and request
    // order is kept. Slots are set anew for each batch because the last one's were moved out.
    out.assign(part.size(), core::Result<Item>(Item{}));
    for (const PathGroup& group : GroupByParent(part)) {
      auto it = opened.find(group.parent);
      if (it == opened.end()) it = opened.emplace(group.parent, open(group.parent)).first;
      const core::Result<View>& view = it->second;
      if (!view) {
        for (std::size_t i : group.members) out[i] = core::fail(view.error());
        continue;
      }
      // Paths under one aggregate can lie in different source calendars, so one getMany does not
      // cover them.
      if (std::holds_alternative<AggregateView>(*view)) {
        for (std::size_t i : group.members) out[i] = get(*view, part[i]);
        continue;
      }
      std::vector<std::string> wanted;
      wanted.reserve(group.members.size());
      for (std::size_t i : group.members) wanted.push_back(part[i]);
      auto rows = tableOf(*view).getMany(pool_, idOf(*view), wanted, fetch);
      // One path that the server cannot take as text fails the whole statement: then every
      // path gets exactly the answer it would get by itself.
      if (!rows) {
        for (std::size_t i : group.members) out[i] = get(*view, part[i]);
        continue;
      }
      // The keys point into rows, which has to stay unmoved while byPath is used. Looking up by
      // path leaves the order of rows free and answers a path asked for twice both times, as
      // fromRow copies from the row.
      std::map<std::string_view, const store::ObjectRow*> byPath;
      for (const store::ObjectRow& row : *rows) byPath.emplace(row.path, &row);
      for (std::size_t i : group.members) {
        auto row = byPath.find(part[i]);
        out[i] = row == byPath.end() ? core::statusError(404, std::string(notFoundIn(*view)))
                                     : fromRow(*view, *row->second);
      }
    }
    for (core::Result<Item>& r : out) each(std::move(r));
  }
}

}  // namespace view
