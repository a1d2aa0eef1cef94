/*
 * Rewrites a calendar for a time range, either with each recurring item replaced by its single
 * instances in UTC, or with the overrides that do not matter to the range left out. Both entry
 * points build a new top component and leave the input unchanged, sharing child pointers wherever
 * a child needs no edit. Expansion collects occurrences from detail::walkOverlapping, sorts and
 * deduplicates them, and turns each into an edited copy of its master. Children are dereferenced
 * without a check, so the input must hold no null child.
 */
#include "ical/expand.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "ical/budget.hpp"
#include "ical/instances.hpp"
#include "ical/names.hpp"

namespace ical {
namespace {

using detail::Occurrence;
using detail::TimeKind;
using detail::TimeValue;
using detail::Walk;

std::string formatLocal(const cctz::civil_second& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", static_cast<int>(t.year()), t.month(),
                t.day(), t.hour(), t.minute(), t.second());
  return buf;
}

std::string formatDate(const cctz::civil_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", static_cast<int>(d.year()), d.month(), d.day());
  return buf;
}

// Writes `at` into `p` as a value of the kind of `like`: a DATE, a floating time on the clock
// of like's zone, or UTC.
void setTime(Property& p, const TimeValue& like, Instant at) {
  // Both parameters go first because the new value may be of another kind than the old one; a
  // leftover TZID would also make zonedToUtc convert the value a second time.
  p.params.erase("TZID");
  p.params.erase("VALUE");
  switch (like.kind) {
    case TimeKind::Date:
      p.value = formatDate(cctz::civil_day(cctz::convert(at, like.zone)));
      p.setParam("VALUE", "DATE");
      break;
    case TimeKind::Floating:
      p.value = formatLocal(cctz::convert(at, like.zone));
      break;
    case TimeKind::Utc:
    case TimeKind::Zoned:
      p.value = FormatUtc(at);
  }
}

// One value of a property with a TZID in UTC; DATEs as they are. Empty when unreadable.
std::string utcValue(std::string_view v, const Property& p, const cctz::time_zone& floating) {
  auto t = detail::readTime(v, detail::valueTypeOf(p), detail::tzidOf(p), floating);
  if (!t) return {};
  return t->kind == TimeKind::Date ? std::string(v) : FormatUtc(t->at);
}

// The second half may be an end time or a duration, and a duration needs no conversion. With TZID
// America/New_York, 19970101T180000/PT1H becomes 19970101T230000Z/PT1H.
std::string utcPeriod(std::string_view v, const Property& p, const cctz::time_zone& floating) {
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return {};
  std::string start = utcValue(v.substr(0, slash), p, floating);
  std::string_view second = v.substr(slash + 1);
  std::string rest = ParseDuration(second) ? std::string(second) : utcValue(second, p, floating);
  if (start.empty() || rest.empty()) return {};
  return start + "/" + rest;
}

// RFC 4791 9.6.5: no reference to a VTIMEZONE is left. A property with a value that cannot be
// read stays as it is.
void zonedToUtc(Component& c, const cctz::time_zone& floating) {
  for (auto& [name, list] : c.props) {
    for (Property& p : list) {
      // Values without a TZID are left alone, so floating times stay floating.
      if (!detail::tzidOf(p)) continue;
      const bool isPeriod = EqualsIgnoreCase(detail::valueTypeOf(p), "PERIOD");
      std::string value;
      bool readable = true;
      for (std::string_view v : detail::splitList(p.value)) {
        std::string one = isPeriod ? utcPeriod(v, p, floating) : utcValue(v, p, floating);
        if (one.empty()) {
          readable = false;
          break;
        }
        if (!value.empty()) value += ',';
        value += one;
      }
      // One TZID covers the whole list, so the property is converted entirely or not at all; a mix
      // of UTC and local values under one TZID would be ambiguous.
      if (!readable) continue;
      p.value = std::move(value);
      p.params.erase("TZID");
    }
  }
}

void dropRecurrence(Component& c) {
  for (const char* name : {"RRULE", "RDATE", "EXDATE", "EXRULE"}) c.props.erase(name);
}

// The copy is shallow below the top level: its properties are its own, but its children are still
// the input's and must not be changed through it.
ComponentPtr utcCopy(const Component& item, const cctz::time_zone& floating) {
  auto c = std::make_shared<Component>(item);
  dropRecurrence(*c);
  zonedToUtc(*c, floating);
  return c;
}

// The end an instance has without DTEND or DUE: DTSTART plus DURATION, a DATE start of a
// VEVENT or VJOURNAL one day, otherwise the start.
Instant impliedEnd(const Component& c, const TimeValue& start) {
  if (const Property* duration = c.prop("DURATION")) {
    if (auto d = ParseDuration(duration->value)) {
      // A negative duration is clamped so that the end never lies before the start.
      return std::max(detail::addDuration(start, *d), start.at);
    }
  }
  if (start.kind == TimeKind::Date && c.name != "VTODO") {
    return detail::addDuration(start, Duration{1, 0});
  }
  return start.at;
}

ComponentPtr instanceOf(const Component& master, const Occurrence& o,
                        const cctz::time_zone& floating) {
  auto c = std::make_shared<Component>(master);
  dropRecurrence(*c);
  // A task that recurs from its DUE has its instances there.
  const bool fromDue = detail::recursFromDue(master);
  // The property must exist: operator[] would otherwise create an empty list, and front() on that
  // is undefined.
  setTime(c->props[fromDue ? "DUE" : "DTSTART"].front(), o.start, o.start.at);
  if (!fromDue) {
    const char* endName = master.name == "VTODO" ? "DUE" : "DTEND";
    if (Property* end = c->prop(endName)) {
      // The end keeps its own kind, for instance floating beside a UTC start; the kind of the
      // start is used only when the old end cannot be read.
      auto like = detail::readPropertyTime(*end, floating);
      setTime(*end, like ? *like : o.start, o.end);
    } else if (impliedEnd(*c, o.start) != o.end) {
      // An RDATE period lasts as long as it says.
      c->props.erase("DURATION");
      Property added{endName, {}, {}};
      setTime(added, o.start, o.end);
      c->add(std::move(added));
    }
  }
  Property rid{"RECURRENCE-ID", {}, {}};
  setTime(rid, o.recurrenceId, o.recurrenceId.at);
  c->props["RECURRENCE-ID"] = {std::move(rid)};
  // Comes last to convert the remaining properties; those written by setTime have no TZID any more
  // and are skipped.
  zonedToUtc(*c, floating);
  return c;
}

// EXDATE and EXRULE do not count, as they only take instances away.
bool recurring(const Component& item) { return item.prop("RRULE") || item.prop("RDATE"); }

bool isItem(const Component& c) {
  return c.name == "VEVENT" || c.name == "VTODO" || c.name == "VJOURNAL";
}

}  // namespace

core::Result<ComponentPtr> ExpandCalendar(const Component& vcalendar, const TimeRange& range,
                                          const cctz::time_zone& floatingZone) {
  auto out = std::make_shared<Component>();
  out->name = vcalendar.name;
  out->props = vcalendar.props;
  for (const ComponentPtr& child : vcalendar.children) {
    const Component& item = *child;
    // Zones are dropped because the times that referred to them are written in UTC.
    if (item.name == "VTIMEZONE") continue;
    if (!isItem(item)) {
      out->children.push_back(child);
      continue;
    }
    // Such a task has no start to walk from, so it is tested once against the range and appears at
    // most once.
    if (item.name == "VTODO" && !item.prop("DTSTART") && !detail::recursFromDue(item)) {
      auto overlaps = detail::todoWithoutStartOverlaps(item, range, floatingZone);
      if (!overlaps) {
        return core::statusError(
            422, "cannot expand " + detail::describe(item) + ": a date is unreadable");
      }
      if (*overlaps) out->children.push_back(utcCopy(item, floatingZone));
      continue;
    }
    std::vector<Occurrence> found;
    Walk w =
        detail::walkOverlapping(vcalendar, item, floatingZone, range, [&](const Occurrence& o) {
          found.push_back(o);
          // Returning false keeps the walk going, so that every overlapping occurrence is
          // collected.
          return false;
        });
    // A walk can be cut off by its own instance limit or by the thread's budget; a non-empty
    // WorkSpent tells that it was the budget. Either way the whole expansion fails instead of
    // returning a partial set.
    if (w == Walk::CutOff) {
      const std::string spent = WorkSpent();
      return core::statusError(
          507, "cannot expand " + detail::describe(item) + ": " +
                   (spent.empty() ? "more than " + std::to_string(kMaxInstances) + " instances"
                                  : "the request needed " + spent));
    }
    if (w == Walk::Unreadable) {
      return core::statusError(422, "cannot expand " + detail::describe(item) +
                                        ": a date, duration or recurrence rule is unreadable");
    }
    // An override stands for one instance, so it is written once with its own RECURRENCE-ID, and
    // so is an item that does not recur.
    if (item.prop("RECURRENCE-ID") || !recurring(item)) {
      if (!found.empty()) out->children.push_back(utcCopy(item, floatingZone));
      continue;
    }
    // The same instance may come twice (an RDATE on another); a moved one keeps its start.
    std::sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) {
      return std::tie(a.start.at, a.recurrenceId.at) < std::tie(b.start.at, b.recurrenceId.at);
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Occurrence& a, const Occurrence& b) {
                              return a.recurrenceId.at == b.recurrenceId.at;
                            }),
                found.end());
    for (const Occurrence& o : found) out->children.push_back(instanceOf(item, o, floatingZone));
  }
  return out;
}

ComponentPtr LimitRecurrenceSet(const Component& vcalendar, const TimeRange& range,
                                const cctz::time_zone& floatingZone) {
  auto out = std::make_shared<Component>();
  out->name = vcalendar.name;
  out->props = vcalendar.props;
  for (const ComponentPtr& child : vcalendar.children) {
    const Property* rid = child->prop("RECURRENCE-ID");
    if (rid && isItem(*child)) {
      auto original = detail::readPropertyTime(*rid, floatingZone);
      // One with RANGE=THISANDFUTURE moves every later instance too: it is wanted for any
      // range that ends after its own.
      const bool andFuture = EqualsIgnoreCase(rid->param("RANGE"), "THISANDFUTURE");
      // The range is half-open: for the 10th to the 20th, an original time exactly on the 10th is
      // inside and one on the 20th is not. An unreadable RECURRENCE-ID counts as inside, so its
      // override is kept.
      const bool ridInRange =
          !original || ((andFuture || !range.start || *range.start <= original->at) &&
                        (!range.end || *range.end > original->at));
      // An override is dropped only if its original time is outside the range and a complete walk
      // finds no overlap. With the same range, one moved from the 5th to the 12th stays and one
      // moved from the 5th to the 6th goes. The callback stops at the first hit, and a walk that
      // is cut off or unreadable also keeps the override. The cheap test comes first because
      // walking spends the budget.
      if (!ridInRange &&
          detail::walkOverlapping(vcalendar, *child, floatingZone, range,
                                  [](const Occurrence&) { return true; }) == Walk::Complete) {
        continue;
      }
    }
    out->children.push_back(child);
  }
  return out;
}

}  // namespace ical
