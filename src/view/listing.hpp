#pragma once

#include <cctz/time_zone.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/budget.hpp"
#include "core/result.hpp"
#include "ical/component.hpp"
#include "ical/query.hpp"
#include "ical/span.hpp"
#include "pg/pg.hpp"
#include "store/object_table.hpp"
#include "view/privacy.hpp"
#include "view/view.hpp"

// The listing and query engine: which rows of a view's collection are read and how (a pure plan),
// what each row's index answers and what must be parsed (a pure step per row), and the one page
// loop that runs a plan for calendars and address books alike.
namespace view {

// One member as its view shows it.
struct Item {
  std::string path;
  std::string etag;         // as the view's holder is given it; "" when the listing has no tags
  ical::ComponentPtr data;  // the filtered VCALENDAR or the VCARD; nullptr when the index answered
  // Fetcher::get with `asText`: the object's text in place of `data`.
  std::string text;
  bool writable = false;    // the holder may replace or delete it
  std::string scheduleTag;  // the stored object's schedule tag, "" for none
};
using EachItem = std::function<void(Item&&)>;

// What a listing of calendar objects reads and keeps.
struct Listing {
  // Every object is read and answered with its data; otherwise the index answers where it
  // can, and items come without data.
  bool withData = true;
  // Items come with the entity tag the holder is given; a feed, which sends none, goes without.
  bool withTags = true;
  // The caller waits on nothing while it is told the items (a feed gathers its items): the rows
  // with their text then come in one statement, read as they arrive, on a connection held until
  // the last. A caller that writes to a client as it goes must not ask for it, since a slow
  // reader would keep the connection from everybody else.
  bool streamed = false;
  // Only the objects matching it (as the holder sees them, marked) are kept.
  const ical::CompFilter* filter = nullptr;
  // Only the objects whose index may match these are read (a free-busy range, say); Each sets
  // them from `filter`.
  ical::FilterBounds bounds;
  // Aggregates: the source whose name marks the descriptions ("" for none).
  std::string mark;
  // The zone floating times and DATEs are read in by `filter`.
  cctz::time_zone zone = cctz::utc_time_zone();
};

// How a listing reads its collection's rows.
struct Plan {
  store::Fetch fetch = store::Fetch::Data;
  store::Preselect pre;
  // Pages by path; otherwise one read through the span index, which keeps a time range short.
  bool paged = true;
  // Every row with its text in one statement, answered from that text alone.
  bool oneStatement = false;
};

// The plan of a listing by who sees the objects whole or not. Objects are read only where the
// index cannot answer: for their data, for a filter that asks for more than component names, and
// for rows not indexed yet; a holder who sees every object whole and keeps them all needs nothing
// of the index but the tags.
Plan PlanOf(const Listing& listing, bool whole);

// What becomes of one row read under a plan.
enum class Step {
  Skip,       // the holder sees nothing of it, or the index says the filter fails
  FromIndex,  // kept as the index answers it, without data
  FromText,   // its text (read with it) is parsed, filtered, matched
  ReadText,   // its text must be read first: a reader may see fewer kinds of component than it
              // holds, which the index cannot tell
};
Step StepOf(const Plan& plan, const Listing& listing, bool whole, const Privacy& privacy,
            const store::ObjectRow& row);

// The one page loop: runs `plan` over the rows of collection `id` of `table`, telling `page`
// each page of rows in order (the next page is asked for before this one is told, when the pool
// can spare a connection for it); a one-statement plan tells one row at a time. A failure of
// `page` stops the loop and is its answer.
using EachPage = std::function<core::Result<void>(std::span<store::ObjectRow> rows)>;
core::Result<void> RunPlan(pg::Pool& pool, const store::ObjectTable& table, std::int64_t id,
                           const Plan& plan, const EachPage& page);

// Lists the members of opened views, told one at a time, so that neither the rows nor the parsed
// objects of a long listing are held at once. A failure may come after some items were told.
class Lister {
 public:
  // Each object's text is held against `parsing` while it is parsed and told.
  Lister(pg::Pool& pool, const Privacy& privacy, core::SharedBudget& parsing)
      : pool_(pool), privacy_(privacy), parsing_(parsing) {}

  // The objects of a calendar or an aggregate (its sources in order, each item's path under the
  // aggregate; a source that cannot be read adds what was read of it before), or the contacts
  // of an address book (`listing.withData` only: a card whose text does not read is left out).
  core::Result<void> each(const View& opened, Listing listing, const EachItem& each) const;
  // The objects of one calendar.
  core::Result<void> eachObject(const CalendarView& cal, const Listing& listing,
                                const EachItem& each) const;
  core::Result<void> eachContact(const AddressBookView& book, bool withData,
                                 const EachItem& each) const;

 private:
  pg::Pool& pool_;
  const Privacy& privacy_;
  core::SharedBudget& parsing_;
};

// Holds `text`'s size in `hold` before the text is parsed to answer a read; 503 "too many
// objects being read at once" when the texts being parsed for all requests would pass the cap.
// A listing that meets it fails rather than leave the object out.
core::Result<void> HoldParse(core::BudgetHold& hold, std::string_view text);

// Marks every event, task and journal of an aggregate's item with the source it comes from: one
// DESCRIPTION "[source]\n<the source's description>".
void MarkDescriptions(ical::Component& cal, const std::string& sourceId);

}  // namespace view
