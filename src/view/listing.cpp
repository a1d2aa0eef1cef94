/*
 * Walks the members of an opened view and reads a calendar row's full text only where the answer
 * needs it. PlanOf settles once per listing what is fetched, RunPlan brings the rows in pages or
 * through one statement, and StepOf judges each calendar row by its index. Lister::each sends
 * address books to eachContact and calendars to eachObject, which an aggregate runs once per
 * source that has a calendar. Contacts use RunPlan but neither PlanOf nor StepOf.
 */
#include "view/listing.hpp"

#include <map>
#include <optional>
#include <vector>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "ical/ical.hpp"
#include "store/page_size.hpp"

namespace view {

namespace {

// components is a comma-separated list: "VEVENT,VTODO" is several kinds, "VEVENT" is one.
bool severalKinds(const store::RowIndex& index) {
  return index.components.find(',') != std::string::npos;
}

}  // namespace

Plan PlanOf(const Listing& listing, bool whole) {
  Plan plan;
  // Without a filter or data to return, a whole view gets by with Tags, while a restricted one
  // needs Index because StepOf reads readerClass. Asking for data, or a filter that names alone do
  // not decide, takes Data.
  const bool byIndex = !listing.withData && (!listing.filter || ical::NamesDecide(*listing.filter));
  plan.fetch = !byIndex                             ? store::Fetch::Data
               : whole && listing.filter == nullptr ? store::Fetch::Tags
                                                    : store::Fetch::Index;
  plan.pre.component = listing.bounds.component;
  if (const auto& range = listing.bounds.range) {
    if (range->start) plan.pre.from = range->start->time_since_epoch().count();
    if (range->end) plan.pre.to = range->end->time_since_epoch().count();
  }
  // A time bound on either side turns paging off, and RunPlan then takes all rows from one
  // table.list.
  plan.paged = !plan.pre.from && !plan.pre.to;
  // Needs Data: StepOf then answers FromText for each row, so no second query is made while the
  // statement is still being read.
  plan.oneStatement = plan.paged && listing.streamed && plan.fetch == store::Fetch::Data;
  return plan;
}

// What the index answers equals what reading the text gives: rows whose text does not read are
// left out either way, and the reader's view is that of the privacy filter.
Step StepOf(const Plan& plan, const Listing& listing, bool whole, const Privacy& privacy,
            const store::ObjectRow& row) {
  if (plan.fetch == store::Fetch::Data || !row.index) return Step::FromText;
  if (!whole && !privacy.shown(row.index->readerClass)) return Step::Skip;
  if (!listing.filter) return Step::FromIndex;
  // The privacy filter may drop some of an object's components. With "VEVENT,VTODO" in the index
  // and the VEVENT hidden, the names would match a search for events the reader cannot see, so the
  // text decides.
  if (!whole && severalKinds(*row.index)) return Step::ReadText;
  if (!ical::MatchesByNames(*listing.filter, row.index->components).value_or(true)) {
    return Step::Skip;
  }
  return Step::FromIndex;
}

core::Result<void> RunPlan(pg::Pool& pool, const store::ObjectTable& table, std::int64_t id,
                           const Plan& plan, const EachPage& page) {
  if (plan.oneStatement) {
    // The row callback returns nothing and so cannot stop the statement: the first error is kept,
    // later rows are passed over, and it is returned in place of read.
    std::optional<core::Error> failed;
    auto read = table.eachText(pool, id, plan.pre, [&](store::ObjectRow& row) {
      if (failed) return;
      if (auto told = page(std::span<store::ObjectRow>(&row, 1)); !told) {
        failed = std::move(told).error();
      }
    });
    if (failed) return core::fail(std::move(*failed));
    return read;
  }
  store::PageSize size(plan.fetch);
  std::string after;
  std::optional<store::PageAhead> ahead;
  for (;;) {
    auto rows = ahead        ? ahead->take()
                : plan.paged ? table.listPage(pool, id, plan.fetch, plan.pre, after, size.rows())
                             : table.list(pool, id, plan.fetch, plan.pre);
    ahead.reset();
    if (!rows) return core::fail(std::move(rows).error());
    if (rows->empty()) return core::ok();
    // Copied before page runs, because its callbacks move the paths out of the rows; the next page
    // starts from this path.
    after = rows->back().path;
    const bool last = !plan.paged || size.lastAfter(*rows);
    // The database reads the next page meanwhile.
    if (!last) ahead = table.askPage(pool, id, plan.fetch, plan.pre, after, size.rows());
    if (auto told = page(*rows); !told) return told;
    if (last) return core::ok();
  }
}

void MarkDescriptions(ical::Component& cal, const std::string& sourceId) {
  for (const ical::ComponentPtr& child : cal.children) {
    if (child->name == "VTIMEZONE") continue;
    // Unescaped first and escaped again as a whole, so that the old text is not escaped twice.
    // Source "work" and "Lunch" give "[work]", a line break and "Lunch".
    const std::string original = ical::UnescapeText(child->value("DESCRIPTION"));
    child->set("DESCRIPTION", ical::EscapeText(core::Sprintf("[%s]\n%s", sourceId, original)));
  }
}

core::Result<void> Lister::each(const View& opened, Listing listing, const EachItem& each) const {
  if (const auto* book = std::get_if<AddressBookView>(&opened)) {
    return eachContact(*book, listing.withData, each);
  }
  if (listing.filter) listing.bounds = ical::BoundsOf(*listing.filter);
  if (const auto* cal = std::get_if<CalendarView>(&opened)) return eachObject(*cal, listing, each);
  for (const AggregateSource& source : std::get<AggregateView>(opened).sources) {
    if (source.calendar.id == 0) continue;
    Listing marked = listing;
    marked.mark = source.sourceId;
    // A source that cannot be read adds what was read of it before.
    (void)eachObject(source.calendar, marked, [&](Item&& item) {
      // Only the file name of the source path is kept: "/x/a.ics" becomes hrefPrefix followed by
      // "a.ics".
      item.path = source.hrefPrefix + core::LastSegment(item.path);
      each(std::move(item));
    });
  }
  return core::ok();
}

core::Result<void> Lister::eachObject(const CalendarView& cal, const Listing& listing,
                                      const EachItem& each) const {
  const Plan plan = PlanOf(listing, cal.whole);
  const store::ObjectTable& table = store::ObjectTable::CalendarObjects();
  // Moves path and tags out of the row, so it has to be the last use of it.
  const auto keep = [&](store::ObjectRow& row, ical::ComponentPtr data) {
    Item item;
    item.path = std::move(row.path);
    if (listing.withTags) item.etag = privacy_.tag(std::move(row.etag), cal.whole);
    // The tag is the source object's: an aggregate's item, which nobody stores, has none.
    if (listing.mark.empty()) item.scheduleTag = std::move(row.scheduleTag);
    item.data = std::move(data);
    item.writable = MayWrite(cal.mode);
    each(std::move(item));
  };
  // The parse is held until the item has been told (written and dropped).
  const auto fromText = [&](store::ObjectRow& row) -> core::Result<void> {
    core::BudgetHold hold(parsing_);
    if (auto held = HoldParse(hold, row.data); !held) return held;
    auto parsed = ical::ParseCalendar(row.data);
    // Text that does not read only drops this object, while a refused hold above ends the listing
    // with 503.
    if (!parsed) return core::ok();
    ical::ComponentPtr visible = privacy_.show(*parsed, cal.whole);
    if (!visible) return core::ok();
    if (!listing.mark.empty()) MarkDescriptions(*visible, listing.mark);
    // Matched on what the reader sees, label included; matching the unfiltered object would let
    // the answer depend on what was hidden.
    if (listing.filter && !ical::MatchesCalendarFilter(*visible, *listing.filter, listing.zone))
      return core::ok();
    keep(row, std::move(visible));
    return core::ok();
  };

  return RunPlan(pool_, table, cal.id, plan,
                 [&](std::span<store::ObjectRow> rows) -> core::Result<void> {
                   // First pass: the paths whose index was not enough are gathered, so that the
                   // page costs one extra query and not one per row.
                   std::vector<std::string> unanswered;
                   for (const store::ObjectRow& row : rows) {
                     if (StepOf(plan, listing, cal.whole, privacy_, row) == Step::ReadText)
                       unanswered.push_back(row.path);
                   }
                   std::map<std::string, store::ObjectRow> read;
                   if (!unanswered.empty()) {
                     auto got = table.getMany(pool_, cal.id, unanswered, store::Fetch::Data);
                     if (!got) return core::fail(std::move(got).error());
                     for (store::ObjectRow& row : *got) {
                       // A copy, because fromText still needs row.path for the item.
                       std::string path = row.path;
                       read.emplace(std::move(path), std::move(row));
                     }
                   }
                   for (store::ObjectRow& row : rows) {
                     switch (StepOf(plan, listing, cal.whole, privacy_, row)) {
                       case Step::Skip:
                         break;
                       case Step::FromText:
                         if (auto told = fromText(row); !told) return told;
                         break;
                       case Step::ReadText:
                         // A row that has gone since the page was read is left out.
                         if (auto it = read.find(row.path); it != read.end()) {
                           if (auto told = fromText(it->second); !told) return told;
                         }
                         break;
                       case Step::FromIndex:
                         keep(row, nullptr);
                         break;
                     }
                   }
                   return core::ok();
                 });
}

core::Result<void> Lister::eachContact(const AddressBookView& book, bool withData,
                                       const EachItem& each) const {
  Plan plan;
  plan.fetch = withData ? store::Fetch::Data : store::Fetch::Index;
  return RunPlan(pool_, store::ObjectTable::Contacts(), book.id, plan,
                 [&](std::span<store::ObjectRow> rows) -> core::Result<void> {
                   for (store::ObjectRow& row : rows) {
                     Item item;
                     // A row fetched without its text (its index says it reads) has no card.
                     if (!row.index || !row.data.empty()) {
                       auto card = ical::ParseVCard(row.data);
                       // A card that does not read is left out and the listing goes on.
                       if (!card) continue;
                       item.data = std::move(*card);
                     }
                     item.path = std::move(row.path);
                     item.etag = std::move(row.etag);
                     item.writable = MayWrite(book.mode);
                     each(std::move(item));
                   }
                   return core::ok();
                 });
}

// Charges the text's length in bytes, 2000 for a text of 2000, not the size of the parsed tree.
// The caller owns hold, so its scope decides how long the charge stands.
core::Result<void> HoldParse(core::BudgetHold& hold, std::string_view text) {
  if (!hold.hold(text.size())) return core::statusError(503, "too many objects being read at once");
  return core::ok();
}

}  // namespace view
