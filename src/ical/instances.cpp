#include "ical/instances.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "ical/names.hpp"

namespace ical::detail {
namespace {

// Instances that start this long after the end of a range are still visited: a local clock
// that a transition turns back can place a later local time at an earlier instant.
constexpr std::chrono::hours kUntilSlack{24};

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
    // ICAL_RECURRENCE_ARRAY_MAX ends each BY array, so in first place it means that the part is
    // absent. FREQ=HOURLY;INTERVAL=2 gives false here, FREQ=HOURLY;BYHOUR=9 true.
    if (part[0] != ICAL_RECURRENCE_ARRAY_MAX) return true;
  }
  return false;
}

// Whether no day of the year can satisfy BYMONTH and BYMONTHDAY together (BYMONTH=2 with
// BYMONTHDAY=30, BYMONTH=4 with BYMONTHDAY=31): libical would search for such a day until its
// last year, for every instance asked for.
bool noMonthDay(const icalrecurrencetype& rule) {
  if (rule.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX) return false;
  // February counts 29 days, so that a rule for leap days is not taken as impossible.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const auto fits = [&](int month) {
    for (const short* d = rule.by_month_day; *d != ICAL_RECURRENCE_ARRAY_MAX; ++d) {
      const int day = *d < 0 ? -*d : *d;
      if (day >= 1 && day <= kDays[month - 1]) return true;
    }
    return false;
  };
  // Without BYMONTH any month will do, and January stands for the longest ones.
  if (rule.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX) return !fits(1);
  for (const short* m = rule.by_month; *m != ICAL_RECURRENCE_ARRAY_MAX; ++m) {
    // One fitting month is enough: BYMONTH=2,4 with BYMONTHDAY=30 fails in February but fits
    // April. The bounds on the month also guard the index into kDays.
    if (*m >= 1 && *m <= 12 && fits(*m)) return false;
  }
  return true;
}

// The first instance of an item, or why there is none.
struct Placed {
  std::optional<Placement> placement;  // nullopt without DTSTART or when unreadable
  bool unreadable = false;
};

Placed place(const Component& item, const cctz::time_zone& floating) {
  const Property* dtstart = item.prop("DTSTART");
  if (!dtstart && recursFromDue(item)) {
    auto due = readPropertyTime(*item.prop("DUE"), floating);
    if (!due) return {std::nullopt, true};
    return {Placement{*due, Length{Length::Exact, {}, {}}, EndBy::DueOnly}, false};
  }
  if (!dtstart) return {};
  auto start = readPropertyTime(*dtstart, floating);
  if (!start) return {std::nullopt, true};
  Placement p{*start, Length{Length::Exact, {}, {}}, EndBy::None};
  const bool todo = item.name == "VTODO";
  const Property* end = item.prop(todo ? "DUE" : "DTEND");
  if (end) {
    auto e = readPropertyTime(*end, floating);
    if (!e) return {std::nullopt, true};
    p.endBy = todo ? EndBy::Due : EndBy::DtEnd;
    if (start->kind == TimeKind::Date && e->kind == TimeKind::Date) {
      auto days = cctz::civil_day(e->local) - cctz::civil_day(start->local);
      p.length = Length{Length::Nominal, {}, Duration{std::max<std::int64_t>(days, 0), 0}};
    } else {
      p.length.exact = std::max(e->at - start->at, Instant::duration::zero());
    }
  } else if (const Property* duration = item.prop("DURATION")) {
    auto d = ParseDuration(duration->value);
    if (!d) return {std::nullopt, true};
    p.endBy = EndBy::Duration;
    p.length = Length{Length::Nominal, {}, *d};
  } else if (start->kind == TimeKind::Date && !todo) {
    p.endBy = EndBy::Day;
    p.length = Length{Length::Nominal, {}, Duration{1, 0}};
  }
  return {p, false};
}

Occurrence occurrenceAt(const Placement& p, const TimeValue& start) {
  return Occurrence{start, std::max(p.length.endOf(start), start.at), start};
}

bool sameLength(const Length& a, const Length& b) {
  if (a.kind != b.kind) return false;
  return a.kind == Length::Exact
             ? a.exact == b.exact
             : a.nominal.days == b.nominal.days && a.nominal.seconds == b.nominal.seconds;
}

// An override with RANGE=THISANDFUTURE: the instances from `recurrenceId` on start where `start`
// is on its clock, as that instance does, and last `length` when it is set.
struct Move {
  TimeValue recurrenceId;
  TimeValue start;
  std::optional<Length> length;

  TimeValue startOf(const TimeValue& original) const {
    const cctz::civil_second from = cctz::convert(recurrenceId.at, start.zone);
    return atLocal(start, cctz::convert(original.at, start.zone) + (start.local - from));
  }
};

// What the siblings of an item that override its instances change: the starts that they and
// EXDATE remove, sorted, and the moves of those with RANGE=THISANDFUTURE, sorted by their
// RECURRENCE-ID.
struct Overrides {
  std::vector<Instant> skipped;
  std::vector<Move> moves;
  bool unreadable = false;

  // The move that applies to the instance the rules start at `original`, or nullptr.
  const Move* moveOf(Instant original) const {
    auto it = std::upper_bound(moves.begin(), moves.end(), original,
                               [](Instant t, const Move& m) { return t < m.recurrenceId.at; });
    return it == moves.begin() ? nullptr : &*std::prev(it);
  }

  // How much earlier than the rules place them some instances start.
  std::chrono::seconds earliest() const {
    std::chrono::seconds out{0};
    for (const Move& m : moves) out = std::max(out, m.recurrenceId.at - m.start.at);
    return out;
  }
};

std::optional<Move> readMove(const Component& override, const TimeValue& recurrenceId,
                             const Placement& series, const cctz::time_zone& floating,
                             bool& unreadable) {
  if (series.endBy == EndBy::DueOnly) {
    const Property* due = override.prop("DUE");
    if (!due) return std::nullopt;
    auto start = readPropertyTime(*due, floating);
    if (!start) {
      unreadable = true;
      return std::nullopt;
    }
    return Move{recurrenceId, *start, std::nullopt};
  }
  Placed own = place(override, floating);
  if (own.unreadable) unreadable = true;
  if (!own.placement) return std::nullopt;
  std::optional<Length> length;
  if (!sameLength(own.placement->length, series.length)) length = own.placement->length;
  return Move{recurrenceId, own.placement->start, length};
}

Overrides overridesOf(const Component& calendar, const Component& item, const Placement& series,
                      const cctz::time_zone& floating) {
  Overrides out;
  if (const PropertyList* exdates = listOf(item, "EXDATE")) {
    for (const Property& p : *exdates) {
      for (std::string_view v : splitList(p.value)) {
        if (auto t = readTime(v, valueTypeOf(p), tzidOf(p), floating)) out.skipped.push_back(t->at);
      }
    }
  }
  const std::string uid = item.value("UID");
  for (const ComponentPtr& c : calendar.children) {
    if (c.get() == &item || c->name != item.name || c->value("UID") != uid) continue;
    const Property* rid = c->prop("RECURRENCE-ID");
    if (!rid) continue;
    auto t = readPropertyTime(*rid, floating);
    if (!t) continue;
    out.skipped.push_back(t->at);
    if (!EqualsIgnoreCase(rid->param("RANGE"), "THISANDFUTURE")) continue;
    if (auto move = readMove(*c, *t, series, floating, out.unreadable)) {
      out.moves.push_back(*move);
    }
  }
  std::sort(out.skipped.begin(), out.skipped.end());
  std::sort(out.moves.begin(), out.moves.end(),
            [](const Move& a, const Move& b) { return a.recurrenceId.at < b.recurrenceId.at; });
  return out;
}

Walk walkPlaced(const Component& calendar, const Component& item, const Placement& p,
                const cctz::time_zone& floating, std::optional<Instant> until, const Visit& visit) {
  const PropertyList* rrules = listOf(item, "RRULE");
  const PropertyList* rdates = listOf(item, "RDATE");
  const bool recurring = (rrules && !rrules->empty()) || (rdates && !rdates->empty());
  if (!recurring || item.prop("RECURRENCE-ID")) {
    return visit(occurrenceAt(p, p.start)) ? Walk::Stopped : Walk::Complete;
  }
  if (rrules && rrules->size() > kMaxRules) return Walk::Unreadable;

  const Overrides overrides = overridesOf(calendar, item, p, floating);
  if (overrides.unreadable) return Walk::Unreadable;
  const Instant limit = until ? *until + kUntilSlack : Instant::max();
  // The rules go on for the instances that a move brings back before the limit.
  const Instant ruleLimit = until ? limit + overrides.earliest() : limit;
  // True to stop: the visitor asked to. `periodEnd` is the end an RDATE period gives.
  auto offer = [&](const TimeValue& start, std::optional<Instant> periodEnd) {
    if (std::binary_search(overrides.skipped.begin(), overrides.skipped.end(), start.at)) {
      return false;
    }
    Occurrence o{start, periodEnd ? *periodEnd : p.length.endOf(start), start};
    if (const Move* m = overrides.moveOf(start.at)) {
      o.start = m->startOf(start);
      o.end = m->length   ? m->length->endOf(o.start)
              : periodEnd ? *periodEnd + (o.start.at - start.at)
                          : p.length.endOf(o.start);
    }
    o.end = std::max(o.end, o.start.at);
    if (o.start.at > limit) return false;
    return visit(o);
  };

  if (offer(p.start, std::nullopt)) return Walk::Stopped;
  if (rdates) {
    for (const Property& rd : *rdates) {
      const bool isPeriod = EqualsIgnoreCase(valueTypeOf(rd), "PERIOD");
      for (std::string_view v : splitList(rd.value)) {
        if (isPeriod) {
          auto period = readPeriod(v, tzidOf(rd), floating);
          if (!period) return Walk::Unreadable;
          if (offer(period->start, period->end)) return Walk::Stopped;
          continue;
        }
        auto t = readTime(v, valueTypeOf(rd), tzidOf(rd), floating);
        if (!t) return Walk::Unreadable;
        if (offer(*t, std::nullopt)) return Walk::Stopped;
      }
    }
  }
  if (!rrules) return Walk::Complete;
  // Shared by all rules of the item, so that more RRULE lines buy no more work.
  int examined = 0;
  for (const Property& r : *rrules) {
    RuleIterator rule(r.value, p.start);
    if (!rule.usable()) return Walk::Unreadable;
    for (;; ++examined) {
      if (examined >= kMaxInstances || !spendInstance()) return Walk::CutOff;
      auto inst = rule.next();
      if (!inst || inst->at > ruleLimit) break;
      if (offer(*inst, std::nullopt)) return Walk::Stopped;
    }
  }
  return Walk::Complete;
}

bool instanceOverlaps(const Component& item, EndBy endBy, Instant s, Instant e,
                      const TimeRange& r) {
  const auto& start = r.start;
  const auto& end = r.end;
  // RFC 4791 9.9, a VTODO with DUE alone.
  if (endBy == EndBy::DueOnly) return (!start || *start < s) && (!end || *end >= s);
  if (item.name == "VTODO" && endBy == EndBy::Duration) {
    return (!start || *start <= e) && (!end || *end > s || *end >= e);
  }
  if (item.name == "VTODO" && endBy == EndBy::Due) {
    return (!start || *start < e || *start <= s) && (!end || *end > s || *end >= e);
  }
  if (e > s) return (!start || *start < e) && (!end || *end > s);
  return (!start || *start <= s) && (!end || *end > s);
}

}  // namespace

bool recursFromDue(const Component& item) {
  return item.name == "VTODO" && !item.prop("DTSTART") && item.prop("DUE") &&
         (item.prop("RRULE") || item.prop("RDATE"));
}

// The parts are views into the value and must not outlive it. Empty parts are kept: "a,,b" gives
// three, and an empty value gives one.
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

RuleIterator::RuleIterator(const std::string& rruleText, const TimeValue& start) : start_(start) {
  makeLibicalQuiet();
  icalrecurrencetype rule = icalrecurrencetype_from_string(rruleText.c_str());
  icalerror_clear_errno();
  // libical reports text it cannot parse as a rule without frequency. Returning here leaves the
  // object without an iterator; free accepts null, so one branch serves both cases.
  if (rule.freq == ICAL_NO_RECURRENCE || rule.rscale != nullptr) {
    std::free(rule.rscale);
    return;
  }
  if (stepsBlindly(rule)) return;
  // A rule no day satisfies has no instance and ends at once: nothing to ask libical for (even
  // making the iterator searches for the first such day).
  if (noMonthDay(rule)) {
    empty_ = true;
    bounded_ = true;
    return;
  }
  icaltimetype until = rule.until;
  hasUntil_ = !icaltime_is_null_time(until);
  bounded_ = hasUntil_ || rule.count > 0;
  // UNTIL is taken out of the rule and tested in next(), because libical gets clock readings
  // without a zone here. UNTIL=20240310T080000Z includes 09:00 on 10 March in a zone one hour
  // ahead of UTC, which a comparison of readings would exclude. COUNT stays with libical.
  rule.until = icaltime_null_time();
  if (hasUntil_) {
    untilLocal_ = cctz::civil_second(until.year, until.month, until.day, until.hour, until.minute,
                                     until.second);
    untilIsDate_ = until.is_date != 0;
    if (icaltime_is_utc(until) && !until.is_date) {
      untilInstant_ = cctz::convert(untilLocal_, cctz::utc_time_zone());
    }
  }

  // The start is passed as a clock reading, so a daily rule at 09:00 stays at 09:00 when the
  // zone's offset changes.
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
  it_ = icalrecur_iterator_new(rule, dt);
  icalerror_clear_errno();
}

bool ruleEnds(const std::string& rruleText) {
  makeLibicalQuiet();
  icalrecurrencetype rule = icalrecurrencetype_from_string(rruleText.c_str());
  icalerror_clear_errno();
  std::free(rule.rscale);
  // Tells only whether the rule has an end, not whether it can be expanded: the constructor also
  // refuses RSCALE and what stepsBlindly reports.
  return rule.freq != ICAL_NO_RECURRENCE &&
         (!icaltime_is_null_time(rule.until) || rule.count > 0 || noMonthDay(rule));
}

RuleIterator::~RuleIterator() {
  if (it_) icalrecur_iterator_free(it_);
  icalerror_clear_errno();
}

std::optional<TimeValue> RuleIterator::next() {
  if (!it_ || done_) return std::nullopt;
  icaltimetype next = icalrecur_iterator_next(it_);
  if (icaltime_is_null_time(next)) {
    done_ = true;
    return std::nullopt;
  }
  cctz::civil_second local(next.year, next.month, next.day, next.hour, next.minute, next.second);
  TimeValue inst = atLocal(start_, local);
  if (hasUntil_) {
    // A UTC limit is compared as an instant, a DATE by day, a local time by clock reading. Each is
    // inclusive: UNTIL=20240310 keeps an instance at 18:00 that day.
    bool past = untilInstant_  ? inst.at > *untilInstant_
                : untilIsDate_ ? cctz::civil_day(local) > cctz::civil_day(untilLocal_)
                               : local > untilLocal_;
    if (past) {
      done_ = true;
      return std::nullopt;
    }
  }
  return inst;
}

Walk walkInstances(const Component& calendar, const Component& item,
                   const cctz::time_zone& floating, std::optional<Instant> until,
                   const Visit& visit) {
  Placed placed = place(item, floating);
  if (placed.unreadable) return Walk::Unreadable;
  if (!placed.placement) return Walk::Complete;
  return walkPlaced(calendar, item, *placed.placement, floating, until, visit);
}

Walk walkOverlapping(const Component& calendar, const Component& item,
                     const cctz::time_zone& floating, const TimeRange& range, const Visit& visit) {
  Placed placed = place(item, floating);
  if (placed.unreadable) return Walk::Unreadable;
  if (!placed.placement) return Walk::Complete;
  const EndBy endBy = placed.placement->endBy;
  return walkPlaced(calendar, item, *placed.placement, floating, range.end,
                    [&](const Occurrence& o) {
                      return instanceOverlaps(item, endBy, o.start.at, o.end, range) && visit(o);
                    });
}

std::optional<TodoTimes> todoTimes(const Component& todo, const cctz::time_zone& floating) {
  bool unreadable = false;
  auto read = [&](const char* name) -> std::optional<Instant> {
    const Property* p = todo.prop(name);
    if (!p) return std::nullopt;
    auto t = readPropertyTime(*p, floating);
    if (!t) unreadable = true;
    return t ? std::optional<Instant>(t->at) : std::nullopt;
  };
  // All three are read before the flag is tested, so one unreadable date gives nullopt even when
  // DUE is readable. An absent one is just left empty.
  TodoTimes times{read("DUE"), read("COMPLETED"), read("CREATED")};
  if (unreadable) return std::nullopt;
  return times;
}

std::optional<bool> todoWithoutStartOverlaps(const Component& todo, const TimeRange& range,
                                             const cctz::time_zone& floating) {
  const std::optional<TodoTimes> times = todoTimes(todo, floating);
  if (!times) return std::nullopt;
  const auto& [due, completed, created] = *times;
  const auto& s = range.start;
  const auto& e = range.end;
  // DUE decides alone when present. A task due at 10:00 overlaps a range that ends at 10:00 but
  // not one that starts then.
  if (due) return (!s || *s < *due) && (!e || *e >= *due);
  if (completed && created) {
    return (!s || *s <= *created || *s <= *completed) && (!e || *e >= *created || *e >= *completed);
  }
  if (completed) return (!s || *s <= *completed) && (!e || *e >= *completed);
  // With no completion known, the task counts from its creation on, so the range's start does not
  // matter.
  if (created) return !e || *e > *created;
  return true;
}

std::string describe(const Component& item) {
  std::string uid = item.value("UID");
  return uid.empty() ? item.name + " without UID" : "UID " + uid;
}

std::optional<Period> readPeriod(std::string_view value, const std::string* tzid,
                                 const cctz::time_zone& floating) {
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto start = readTime(value.substr(0, slash), "", tzid, floating);
  if (!start) return std::nullopt;
  std::string_view second = value.substr(slash + 1);
  // The end is not checked against the start; walkPlaced raises an earlier end to the start, and
  // Collector drops such a period.
  if (auto d = ParseDuration(second)) return Period{*start, addDuration(*start, *d)};
  if (auto end = readTime(second, "", tzid, floating)) return Period{*start, end->at};
  return std::nullopt;
}

}  // namespace ical::detail
