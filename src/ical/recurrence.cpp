#include <libical/ical.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ical/names.hpp"
#include "ical/time.hpp"
#include "ical/time_value.hpp"

namespace ical {
namespace {

using detail::TimeKind;
using detail::TimeValue;

// RFC 5545 3.8.5.3 wants one RRULE. A rule whose BY parts never match costs libical up to a
// couple of seconds to find out, so an item with more rules than this is not expanded.
constexpr size_t kMaxRules = 4;

// The length of every occurrence, taken from the first (RFC 5545 3.8.5.3): DTEND - DTSTART is
// exact, DURATION nominal, a DATE start without either lasts one day.
struct Length {
  enum { Exact, Nominal } kind;
  std::chrono::seconds exact{0};
  Duration nominal;

  Instant endOf(const TimeValue& start) const {
    return kind == Exact ? start.at + exact : detail::addDuration(start, nominal);
  }
};

std::vector<std::string_view> splitList(std::string_view value) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

const std::string* tzidOf(const Property& p) {
  auto it = p.params.find("TZID");
  return it == p.params.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::string_view valueTypeOf(const Property& p) {
  auto it = p.params.find("VALUE");
  return it == p.params.end() || it->second.empty() ? std::string_view() : it->second.front();
}

const PropertyList* listOf(const Component& c, const char* name) {
  auto it = c.props.find(name);
  return it == c.props.end() ? nullptr : &it->second;
}

void makeLibicalQuiet() {
  // libical aborts on some errors when built to treat them as fatal; a bad rule from a client
  // must only make the rule unreadable.
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// libical finds the occurrences of a SECONDLY, MINUTELY or HOURLY rule by stepping one unit at a
// time and testing the BY parts (RFC 5545 3.3.10 "limit"); a part that matches rarely or never
// (BYMONTH=12 in January, BYMONTHDAY=30 with BYMONTH=2, BYSECOND=60) makes one call take years
// of steps. Such a rule is not expanded.
bool stepsBlindly(const icalrecurrencetype& rule) {
  if (rule.freq != ICAL_SECONDLY_RECURRENCE && rule.freq != ICAL_MINUTELY_RECURRENCE &&
      rule.freq != ICAL_HOURLY_RECURRENCE) {
    return false;
  }
  for (const short* part :
       {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
        rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos}) {
    if (part[0] != ICAL_RECURRENCE_ARRAY_MAX) return true;
  }
  return false;
}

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

  // True when this occurrence is not excluded and has not ended.
  bool open(const TimeValue& start, Instant end) const {
    if (std::binary_search(excluded_.begin(), excluded_.end(), start.at)) return false;
    return end >= now_;
  }

  bool openInstance(const TimeValue& start) const { return open(start, length_.endOf(start)); }

  // RFC 5545 3.8.5.2. Returns false when some date is still open or cannot be read.
  bool rdatesEnded(const PropertyList& rdates) const {
    for (const Property& p : rdates) {
      const bool period = EqualsIgnoreCase(valueTypeOf(p), "PERIOD");
      for (std::string_view v : splitList(p.value)) {
        if (!period) {
          auto t = detail::readTime(v, valueTypeOf(p), tzidOf(p));
          if (!t || openInstance(*t)) return false;
          continue;
        }
        size_t slash = v.find('/');
        if (slash == std::string_view::npos) return false;
        auto t = detail::readTime(v.substr(0, slash), "", tzidOf(p));
        if (!t) return false;
        std::string_view second = v.substr(slash + 1);
        Instant end;
        if (auto d = ParseDuration(second)) {
          end = detail::addDuration(*t, *d);
        } else if (auto e = detail::readTime(second, "", tzidOf(p))) {
          end = e->at;
        } else {
          return false;
        }
        if (open(*t, end)) return false;
      }
    }
    return true;
  }

  // RFC 5545 3.8.5.3 with 3.3.10. Returns false when some occurrence is still open, the rule is
  // unbounded, unreadable or not expanded (stepsBlindly), or the item's rules together have more
  // than kMaxInstances occurrences before now.
  bool ruleEnded(const std::string& rruleText) {
    makeLibicalQuiet();
    icalrecurrencetype rule = icalrecurrencetype_from_string(rruleText.c_str());
    icalerror_clear_errno();
    if (rule.freq == ICAL_NO_RECURRENCE || rule.rscale != nullptr) {
      std::free(rule.rscale);
      return false;
    }
    if (stepsBlindly(rule)) return false;
    icaltimetype until = rule.until;
    const bool hasUntil = !icaltime_is_null_time(until);
    if (!hasUntil && rule.count <= 0) return false;
    // UNTIL is compared here rather than by libical: libical iterates on the local clock of
    // DTSTART, while a UTC UNTIL names an instant.
    rule.until = icaltime_null_time();
    std::optional<Instant> untilInstant;
    cctz::civil_second untilLocal;
    if (hasUntil) {
      untilLocal = cctz::civil_second(until.year, until.month, until.day, until.hour, until.minute,
                                      until.second);
      if (icaltime_is_utc(until) && !until.is_date) {
        untilInstant = cctz::convert(untilLocal, cctz::utc_time_zone());
      }
    }

    icaltimetype dt = icaltime_null_time();
    const cctz::civil_second& s = start_.local;
    dt.year = static_cast<int>(s.year());
    dt.month = s.month();
    dt.day = s.day();
    dt.is_date = start_.kind == TimeKind::Date ? 1 : 0;
    if (!dt.is_date) {
      dt.hour = s.hour();
      dt.minute = s.minute();
      dt.second = s.second();
    }
    icalrecur_iterator* it = icalrecur_iterator_new(rule, dt);
    icalerror_clear_errno();
    if (!it) return false;
    bool ended = true;
    for (;; ++examined_) {
      if (examined_ >= kMaxInstances) {
        ended = false;
        break;
      }
      icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      cctz::civil_second local(next.year, next.month, next.day, next.hour, next.minute,
                               next.second);
      TimeValue inst = detail::atLocal(start_, local);
      if (hasUntil) {
        bool past = untilInstant    ? inst.at > *untilInstant
                    : until.is_date ? cctz::civil_day(local) > cctz::civil_day(untilLocal)
                                    : local > untilLocal;
        if (past) break;
      }
      if (openInstance(inst)) {
        ended = false;
        break;
      }
    }
    icalrecur_iterator_free(it);
    icalerror_clear_errno();
    return ended;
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
  if (judge.open(*start, end)) return false;
  if (rdates && !judge.rdatesEnded(*rdates)) return false;
  if (rrules) {
    if (rrules->size() > kMaxRules) return false;
    for (const Property& r : *rrules) {
      if (!judge.ruleEnded(r.value)) return false;
    }
  }
  return true;
}

}  // namespace ical
