#include <algorithm>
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

class Judge {
 public:
  Judge(Instant now, const TimeValue& start, Length length)
      : now_(now), start_(start), length_(length) {}

  void exclude(const Component& item) {
    const PropertyList* exdates = listOf(item, "EXDATE");
    if (!exdates) return;
    for (const Property& p : *exdates) {
      for (std::string_view v : splitList(p.value)) {
        // An unreadable EXDATE removes nothing, which keeps the item listed.
        if (auto t = detail::readTime(v, valueTypeOf(p), tzidOf(p))) excluded_.push_back(t->at);
      }
    }
    std::sort(excluded_.begin(), excluded_.end());
  }

  // True when the occurrence starting at `start` is not excluded and has not ended.
  bool open(Instant start, Instant end) const {
    if (std::binary_search(excluded_.begin(), excluded_.end(), start)) return false;
    return end >= now_;
  }

  bool openInstance(const TimeValue& start) const { return open(start.at, length_.endOf(start)); }

  // RFC 5545 3.8.5.2. Returns false when some date is still open or cannot be read.
  bool rdatesEnded(const PropertyList& rdates) const {
    for (const Property& p : rdates) {
      const bool isPeriod = EqualsIgnoreCase(valueTypeOf(p), "PERIOD");
      for (std::string_view v : splitList(p.value)) {
        if (!isPeriod) {
          auto t = detail::readTime(v, valueTypeOf(p), tzidOf(p));
          if (!t || openInstance(*t)) return false;
          continue;
        }
        auto period = detail::readPeriod(v, tzidOf(p), cctz::utc_time_zone());
        if (!period || open(period->start.at, period->end)) return false;
      }
    }
    return true;
  }

  // RFC 5545 3.8.5.3 with 3.3.10. Returns false when some occurrence is still open, the rule is
  // unbounded, unreadable or not expanded (RuleIterator::usable), or the item's rules together
  // have more than kMaxInstances occurrences before now.
  bool ruleEnded(const std::string& rruleText) {
    detail::RuleIterator rule(rruleText, start_);
    if (!rule.usable() || !rule.bounded()) return false;
    for (;; ++examined_) {
      if (examined_ >= kMaxInstances || !detail::spendInstance()) return false;
      auto inst = rule.next();
      if (!inst) return true;
      if (openInstance(*inst)) return false;
    }
  }

 private:
  Instant now_;
  TimeValue start_;
  Length length_;
  std::vector<Instant> excluded_;
  // Shared by all rules of the item, so that more RRULE lines buy no more work.
  int examined_ = 0;
};

}  // namespace

bool HasEnded(const Component& item, Instant now) {
  if (item.name == "VTODO" && item.prop("DUE")) return false;
  const Property* dtstart = item.prop("DTSTART");
  const Property* dtend = item.prop("DTEND");
  const Property* duration = item.prop("DURATION");
  const PropertyList* rrules = listOf(item, "RRULE");
  const PropertyList* rdates = listOf(item, "RDATE");
  const bool recurring = (rrules && !rrules->empty()) || (rdates && !rdates->empty());

  std::optional<TimeValue> start;
  if (dtstart) {
    start = detail::readPropertyTime(*dtstart);
    if (!start && (recurring || !dtend)) return false;
  }
  Length length{Length::Exact, {}, {}};
  Instant end;
  if (dtend) {
    auto e = PropertyTime(*dtend);
    if (!e) return false;
    end = *e;
    if (start) length.exact = end - start->at;
  } else if (start) {
    if (duration) {
      auto d = ParseDuration(duration->value);
      if (!d) return false;
      length = Length{Length::Nominal, {}, *d};
    } else if (start->kind == TimeKind::Date) {
      length = Length{Length::Nominal, {}, Duration{1, 0}};
    }
    end = length.endOf(*start);
  } else {
    return false;
  }
  if (!recurring) return end < now;
  if (!start) return false;

  Judge judge(now, *start, length);
  judge.exclude(item);
  if (judge.open(start->at, end)) return false;
  if (rdates && !judge.rdatesEnded(*rdates)) return false;
  if (rrules) {
    if (rrules->size() > detail::kMaxRules) return false;
    for (const Property& r : *rrules) {
      if (!judge.ruleEnded(r.value)) return false;
    }
  }
  return true;
}

}  // namespace ical
