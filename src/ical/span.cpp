#include "ical/span.hpp"

#include <algorithm>
#include <chrono>

#include "ical/instances.hpp"
#include "ical/names.hpp"
#include "ical/time_value.hpp"

namespace ical {
namespace {

using detail::Occurrence;
using detail::Walk;

// Local times run at most 14 hours ahead of UTC and 12 behind; a floating time or DATE read in
// some zone lies within this of where UTC puts it, a nominal duration included.
constexpr std::chrono::hours kAnyZone{48};

// The union of the items' times; an open end stays open.
class Extent {
 public:
  void add(Instant first, Instant last) {
    first_ = any_ ? std::min(first_, first) : first;
    last_ = any_ ? std::max(last_, last) : last;
    any_ = true;
  }
  void openFirst() { openFirst_ = true; }
  void openLast() { openLast_ = true; }
  void open() {
    openFirst();
    openLast();
  }
  // An object without any instance matches no range: any span will do.
  Span span() const {
    return Span{openFirst_ ? std::nullopt : std::optional(first_ - kAnyZone),
                openLast_ ? std::nullopt : std::optional(last_ + kAnyZone)};
  }

 private:
  bool any_ = false;
  bool openFirst_ = false;
  bool openLast_ = false;
  Instant first_{};
  Instant last_{};
};

// RFC 4791 9.9 for a VTODO without DTSTART, as the query matching reads it.
void addTodoWithoutStart(const Component& todo, Extent& extent) {
  const std::optional<detail::TodoTimes> times = detail::todoTimes(todo, cctz::utc_time_zone());
  if (!times) return extent.open();
  const auto& [due, completed, created] = *times;
  if (due) return extent.add(*due, *due);
  if (completed && created) {
    return extent.add(std::min(*completed, *created), std::max(*completed, *created));
  }
  if (completed) return extent.add(*completed, *completed);
  if (created) {
    extent.add(*created, *created);
    return extent.openLast();
  }
  extent.open();
}

// Whether every RRULE of the item has UNTIL or COUNT.
bool rulesEnd(const Component& item) {
  const PropertyList* rules = detail::listOf(item, "RRULE");
  if (!rules) return true;
  return std::all_of(rules->begin(), rules->end(),
                     [](const Property& rule) { return detail::ruleEnds(rule.value); });
}

void addItem(const Component& calendar, const Component& item, Extent& extent) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  const bool fromDue = detail::recursFromDue(item);
  if (item.name == "VTODO" && !item.prop("DTSTART") && !fromDue)
    return addTodoWithoutStart(item, extent);
  const Property* dtstart = item.prop(fromDue ? "DUE" : "DTSTART");
  if (!dtstart) return;
  auto start = detail::readPropertyTime(*dtstart, utc);
  if (!start) return extent.open();

  std::optional<Instant> first;
  std::optional<Instant> last;
  const auto visit = [&](const Occurrence& o) {
    first = first ? std::min(*first, o.start.at) : o.start.at;
    last = last ? std::max(*last, o.end) : o.end;
    return false;
  };
  if (rulesEnd(item)) {
    const Walk w = detail::walkInstances(calendar, item, utc, std::nullopt, visit);
    if (w == Walk::Unreadable) return extent.open();
    if (first) extent.add(*first, *last);
    if (w == Walk::CutOff) extent.openLast();
    return;
  }
  // A rule without end: only the first instance is wanted, which is DTSTART or an earlier
  // RDATE; the walk stops at DTSTART.
  const Walk w =
      detail::walkInstances(calendar, item, utc, start->at - std::chrono::hours(25), visit);
  if (w == Walk::Unreadable) return extent.open();
  extent.add(first ? std::min(*first, start->at) : start->at, start->at);
  extent.openLast();
}

}  // namespace

std::string ComponentNames(const Component& vcalendar) {
  std::vector<std::string_view> seen;
  std::string out;
  for (const ComponentPtr& child : vcalendar.children) {
    if (!child || child->name == "VTIMEZONE") continue;
    if (std::find(seen.begin(), seen.end(), child->name) != seen.end()) continue;
    seen.push_back(child->name);
    if (!out.empty()) out += ',';
    out += child->name;
  }
  return out;
}

Span ObjectSpan(const Component& vcalendar) {
  Extent extent;
  for (const ComponentPtr& child : vcalendar.children) {
    if (!child || child->name == "VTIMEZONE") continue;
    if (child->name == "VEVENT" || child->name == "VTODO" || child->name == "VJOURNAL") {
      addItem(vcalendar, *child, extent);
    } else {
      extent.open();
    }
  }
  return extent.span();
}

FilterBounds BoundsOf(const CompFilter& top) {
  if (!EqualsIgnoreCase(top.name, "VCALENDAR") || top.isNotDefined) return {};
  for (const CompFilter& f : top.comps) {
    if (f.isNotDefined || EqualsIgnoreCase(f.name, "VTIMEZONE")) continue;
    return FilterBounds{UpperName(f.name), f.timeRange ? f.timeRange : top.timeRange};
  }
  return FilterBounds{"", top.timeRange};
}

bool NamesDecide(const CompFilter& top) {
  if (!EqualsIgnoreCase(top.name, "VCALENDAR") || top.isNotDefined) return true;
  if (top.timeRange || !top.props.empty()) return false;
  return std::all_of(top.comps.begin(), top.comps.end(), [](const CompFilter& f) {
    return !f.timeRange && f.props.empty() && f.comps.empty() &&
           !EqualsIgnoreCase(f.name, "VTIMEZONE");
  });
}

std::optional<bool> MatchesByNames(const CompFilter& top, std::string_view componentNames) {
  if (!NamesDecide(top)) return std::nullopt;
  if (!EqualsIgnoreCase(top.name, "VCALENDAR")) return top.isNotDefined;
  if (top.isNotDefined) return false;
  const std::vector<std::string_view> names = detail::splitList(componentNames);
  for (const CompFilter& f : top.comps) {
    const bool present = std::any_of(names.begin(), names.end(), [&](std::string_view n) {
      return !n.empty() && EqualsIgnoreCase(n, f.name);
    });
    if (present == f.isNotDefined) return false;
  }
  return true;
}

}  // namespace ical
