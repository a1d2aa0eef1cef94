/*
 * Works out when a calendar item is over for good: the latest end among its occurrences, or
 * nullopt when that end is open or can't be established. EndOf settles the start and length, then
 * feeds DTSTART, the RDATEs and the rules to a Judge, which drops excluded starts and keeps the
 * maximum. HasEnded compares that result with a given time, and SeriesEndOf redoes the search by
 * walking the instances when an override moves the rest of the series.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ical/instances.hpp"
#include "ical/names.hpp"
#include "ical/time.hpp"
#include "ical/time_value.hpp"

namespace ical {
namespace {

using detail::Length;
using detail::listOf;
using detail::splitList;
using detail::TimeKind;
using detail::TimeValue;
using detail::tzidOf;
using detail::valueTypeOf;

// Walks the occurrences of a recurrence set and keeps the latest end of those not excluded.
class Judge {
 public:
  Judge(const TimeValue& start, Length length) : start_(start), length_(length) {}

  void exclude(const Component& item) {
    const PropertyList* exdates = listOf(item, "EXDATE");
    if (!exdates) return;
    for (const Property& p : *exdates) {
      for (std::string_view v : splitList(p.value)) {
        // An unreadable EXDATE removes nothing, which keeps the item listed.
        if (auto t = detail::readTime(v, valueTypeOf(p), tzidOf(p))) excluded_.push_back(t->at);
      }
    }
    // occur() looks starts up by binary search, so the exclusions must be complete and sorted
    // before the first occurrence is counted.
    std::sort(excluded_.begin(), excluded_.end());
  }

  // Counts the occurrence starting at `start` unless it is excluded.
  void occur(Instant start, Instant end) {
    if (std::binary_search(excluded_.begin(), excluded_.end(), start)) return;
    // The occurrence that starts last need not end last: an RDATE period 09:00-17:00 outlasts a
    // 10:00-11:00 occurrence on the same day.
    if (!latest_ || end > *latest_) latest_ = end;
  }

  void occurInstance(const TimeValue& start) { occur(start.at, length_.endOf(start)); }

  // RFC 5545 3.8.5.2. Returns false when some date cannot be read.
  bool rdates(const PropertyList& rdates) {
    for (const Property& p : rdates) {
      const bool isPeriod = EqualsIgnoreCase(valueTypeOf(p), "PERIOD");
      for (std::string_view v : splitList(p.value)) {
        if (!isPeriod) {
          auto t = detail::readTime(v, valueTypeOf(p), tzidOf(p));
          if (!t) return false;
          occurInstance(*t);
          continue;
        }
        auto period = detail::readPeriod(v, tzidOf(p), cctz::utc_time_zone());
        if (!period) return false;
        // A period brings its own end, so the item's length is not applied to it.
        occur(period->start.at, period->end);
      }
    }
    return true;
  }

  // RFC 5545 3.8.5.3 with 3.3.10. Returns false when the rule is unbounded, unreadable or not
  // expanded (RuleIterator::usable), or the item's rules together have more than
  // kMaxInstances occurrences.
  bool rule(const std::string& rruleText) {
    detail::RuleIterator rule(rruleText, start_);
    if (!rule.usable() || !rule.bounded()) return false;
    for (;; ++examined_) {
      // Excluded occurrences count towards the cap as well, since each one costs a step of the
      // iterator. Stopping here makes EndOf return nullopt, so a series cut short is never
      // reported as ended.
      if (examined_ >= kMaxInstances || !detail::spendInstance()) return false;
      auto inst = rule.next();
      if (!inst) return true;
      occurInstance(*inst);
    }
  }

  // The latest end; the far past when every occurrence is excluded.
  Instant latest() const { return latest_.value_or(Instant::min()); }

 private:
  TimeValue start_;
  Length length_;
  std::vector<Instant> excluded_;
  std::optional<Instant> latest_;
  // Shared by all rules of the item, so that more RRULE lines buy no more work.
  int examined_ = 0;
};

}  // namespace

// For DTSTART 1 May 10:00, DTEND 11:00 and a daily rule with COUNT=3, the result is 3 May 11:00;
// an EXDATE for 3 May 10:00 brings it back to 2 May 11:00.
std::optional<Instant> EndOf(const Component& item) {
  if (item.name == "VTODO" && item.prop("DUE")) return std::nullopt;
  const Property* dtstart = item.prop("DTSTART");
  const Property* dtend = item.prop("DTEND");
  const Property* duration = item.prop("DURATION");
  const PropertyList* rrules = listOf(item, "RRULE");
  const PropertyList* rdates = listOf(item, "RDATE");
  const bool recurring = (rrules && !rrules->empty()) || (rdates && !rdates->empty());

  std::optional<TimeValue> start;
  if (dtstart) {
    start = detail::readPropertyTime(*dtstart);
    // An unreadable DTSTART is tolerated only when nothing recurs and DTEND alone can give the
    // end.
    if (!start && (recurring || !dtend)) return std::nullopt;
  }
  Length length{Length::Exact, {}, {}};
  Instant end;
  if (dtend) {
    auto e = PropertyTime(*dtend);
    if (!e) return std::nullopt;
    end = *e;
    // This span is reused for every rule occurrence and every RDATE that is not a period: 10:00 to
    // 11:30 makes each last 90 minutes.
    if (start) length.exact = end - start->at;
  } else if (start) {
    if (duration) {
      auto d = ParseDuration(duration->value);
      if (!d) return std::nullopt;
      length = Length{Length::Nominal, {}, *d};
    } else if (start->kind == TimeKind::Date) {
      length = Length{Length::Nominal, {}, Duration{1, 0}};
    }
    end = length.endOf(*start);
  } else {
    return std::nullopt;
  }
  if (!recurring) return end;
  if (!start) return std::nullopt;

  Judge judge(*start, length);
  judge.exclude(item);
  // DTSTART counts as an occurrence itself. A rule that yields it again does no harm, because only
  // the maximum is kept.
  judge.occur(start->at, end);
  if (rdates && !judge.rdates(*rdates)) return std::nullopt;
  if (rrules) {
    if (rrules->size() > detail::kMaxRules) return std::nullopt;
    for (const Property& r : *rrules) {
      if (!judge.rule(r.value)) return std::nullopt;
    }
  }
  return judge.latest();
}

// An unknown end counts as not ended, and so does an end exactly at `now`. An item whose
// occurrences are all excluded has the end Instant::min() and so counts as ended.
bool HasEnded(const Component& item, Instant now) {
  const std::optional<Instant> end = EndOf(item);
  return end && *end < now;
}

std::optional<Instant> SeriesEndOf(const Component& calendar, const Component& item) {
  std::optional<Instant> end = EndOf(item);
  if (!end || item.prop("RECURRENCE-ID")) return end;
  const std::string uid = item.value("UID");
  // A THISANDFUTURE override also affects later instances, so the end computed from the item's own
  // rule may no longer hold.
  const bool moved =
      std::any_of(calendar.children.begin(), calendar.children.end(), [&](const ComponentPtr& c) {
        const Property* rid = c->prop("RECURRENCE-ID");
        return c.get() != &item && c->name == item.name && c->value("UID") == uid && rid &&
               EqualsIgnoreCase(rid->param("RANGE"), "THISANDFUTURE");
      });
  if (!moved) return end;
  std::optional<Instant> last;
  const detail::Walk walk = detail::walkInstances(calendar, item, cctz::utc_time_zone(),
                                                  std::nullopt, [&](const detail::Occurrence& o) {
                                                    if (!last || o.end > *last) last = o.end;
                                                    // Returning false keeps the walk going; every
                                                    // instance has to be seen to find the latest end.
                                                    return false;
                                                  });
  // After an incomplete walk a later end may have gone unseen, so none is reported.
  if (walk != detail::Walk::Complete) return std::nullopt;
  return last ? last : end;
}

}  // namespace ical
