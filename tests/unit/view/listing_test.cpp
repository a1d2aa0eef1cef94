/*
 * Checks three steps of a listing: what to fetch from the store, what to do with one row that came
 * back, and how descriptions get their label. PlanOf turns a Listing and the whole flag into a
 * Plan, which describe flattens to text for comparison. StepOf then takes that plan with the same
 * Listing and flag, plus a row, and chooses between index, text and skipping. MarkDescriptions
 * stands apart and edits a component tree in place.
 */
#include "view/listing.hpp"

#include <gtest/gtest.h>

namespace view {
namespace {

using store::Fetch;

// Not the same as no filter: for an owner without data, a null filter plans "tags paged" but this
// one "index paged".
const ical::CompFilter kAll{.name = "VCALENDAR"};
const ical::CompFilter kEvents{.name = "VCALENDAR", .comps = {{.name = "VEVENT"}}};
// A filter the component names cannot decide.
const ical::CompFilter kSummary{.name = "VCALENDAR",
                                .comps = {{.name = "VEVENT", .props = {{.name = "SUMMARY"}}}}};

// The range word appears when either end is set, so a row cannot tell which end was carried over.
std::string describe(const Plan& p) {
  const char* fetch = p.fetch == Fetch::Data ? "data" : p.fetch == Fetch::Index ? "index" : "tags";
  std::string out = fetch;
  if (!p.pre.component.empty()) out += " " + p.pre.component;
  if (p.pre.from || p.pre.to) out += " range";
  out += p.paged ? " paged" : " at-once";
  if (p.oneStatement) out += " one-statement";
  return out;
}

struct PlanCase {
  const char* name;
  bool withData;
  const ical::CompFilter* filter;
  bool whole;
  bool streamed;
  bool ranged;
  const char* want;
};

// Neighbouring rows differ in few inputs, so each shows what one of them changes. Adding a range
// to the streamed feed, for example, turns "data paged one-statement" into "data range at-once".
TEST(PlanOf, Table) {
  const PlanCase cases[] = {
      {"DepthOneByOwner", false, nullptr, true, false, false, "tags paged"},
      {"DepthOneByReader", false, nullptr, false, false, false, "index paged"},
      {"WithData", true, nullptr, true, false, false, "data paged"},
      {"FeedStreams", true, nullptr, false, true, false, "data paged one-statement"},
      {"RangedFeedReadsAtOnce", true, nullptr, false, true, true, "data range at-once"},
      {"NamesFilterByIndex", false, &kEvents, true, false, false, "index VEVENT paged"},
      {"NamesFilterByReaderIndex", false, &kEvents, false, false, false, "index VEVENT paged"},
      {"PropertyFilterReadsText", false, &kSummary, true, false, false, "data VEVENT paged"},
      {"EmptyFilterKeepsAll", false, &kAll, true, false, false, "index paged"},
      {"FreeBusyRange", false, nullptr, false, false, true, "index range at-once"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing;
    listing.withData = c.withData;
    listing.filter = c.filter;
    listing.streamed = c.streamed;
    // Must come before the range is set, because this assignment replaces the whole bounds and
    // would drop it.
    if (c.filter) listing.bounds = ical::BoundsOf(*c.filter);
    if (c.ranged) listing.bounds.range = ical::TimeRange{.start = ical::Instant{}};
    EXPECT_EQ(describe(PlanOf(listing, c.whole)), c.want);
  }
}

struct StepCase {
  const char* name;
  const ical::CompFilter* filter;
  bool whole;
  std::optional<store::RowIndex> index;  // nullopt: not indexed yet
  Step want;
};

TEST(StepOf, Table) {
  const store::RowIndex publicEvent{"VEVENT", "PUBLIC"};
  const store::RowIndex privateEvent{"VEVENT", "PRIVATE"};
  const store::RowIndex noClass{"VEVENT", ""};
  // One class covers both component names, so the row cannot say which of the two is public.
  const store::RowIndex mixed{"VEVENT,VTODO", "PUBLIC"};
  const store::RowIndex task{"VTODO", "PUBLIC"};
  const StepCase cases[] = {
      {"NotIndexedIsParsed", &kEvents, false, std::nullopt, Step::FromText},
      {"OwnerKeepsPrivate", nullptr, true, privateEvent, Step::FromIndex},
      {"ReaderSkipsPrivate", nullptr, false, privateEvent, Step::Skip},
      {"ReaderSkipsByDefaultClass", nullptr, false, noClass, Step::Skip},
      {"ReaderKeepsPublic", nullptr, false, publicEvent, Step::FromIndex},
      {"FilterMatchesByName", &kEvents, false, publicEvent, Step::FromIndex},
      {"FilterFailsByName", &kEvents, true, task, Step::Skip},
      {"OwnerMixedByName", &kEvents, true, mixed, Step::FromIndex},
      // The reader may see only the task of it: the index cannot tell.
      {"ReaderMixedReadsText", &kEvents, false, mixed, Step::ReadText},
      {"ReaderMixedWithoutFilter", nullptr, false, mixed, Step::FromIndex},
      {"ReaderPrivateMixedSkipped", &kEvents, false, store::RowIndex{"VEVENT,VTODO", "PRIVATE"},
       Step::Skip},
  };
  Privacy privacy{"PRIVATE", "Busy", "key"};
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing;
    listing.withData = false;
    listing.filter = c.filter;
    // StepOf has to get the listing and whole flag the plan was made from, or the two would
    // disagree about the viewer.
    const Plan plan = PlanOf(listing, c.whole);
    store::ObjectRow row{"/c/a.ics", "", "\"t\"", c.index};
    EXPECT_EQ(StepOf(plan, listing, c.whole, privacy, row), c.want);
  }
  // Rows read with their text are always parsed.
  Listing withData;
  const Plan data = PlanOf(withData, false);
  // The table skips this PRIVATE row for a reader when it comes without text. With text the class
  // in the index does not decide, and the row goes on to parsing.
  EXPECT_EQ(StepOf(data, withData, false, privacy, {"/c/a.ics", "x", "\"t\"", privateEvent}),
            Step::FromText);
}

TEST(MarkDescriptions, PrefixesEventsAndTasksOnly) {
  auto cal = std::make_shared<ical::Component>();
  cal->name = "VCALENDAR";
  for (const char* name : {"VEVENT", "VTODO", "VTIMEZONE"}) {
    auto child = std::make_shared<ical::Component>();
    child->name = name;
    child->set("DESCRIPTION", "a\\, b");
    cal->children.push_back(child);
  }
  // The label and an escaped line break go in front, and the escape already in the value is not
  // doubled: a\, b becomes [work]\na\, b. All three children start with the same text, so only
  // their names can make the difference.
  MarkDescriptions(*cal, "work");
  EXPECT_EQ(cal->children[0]->value("DESCRIPTION"), "[work]\\na\\, b");
  EXPECT_EQ(cal->children[1]->value("DESCRIPTION"), "[work]\\na\\, b");
  EXPECT_EQ(cal->children[2]->value("DESCRIPTION"), "a\\, b");
}

}  // namespace
}  // namespace view
