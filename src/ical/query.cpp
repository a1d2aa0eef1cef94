/*
 * Decides whether a calendar object or a vCard matches a query filter. For calendars,
 * matchComponent and matchChildren descend the filter and the component tree together, and time
 * range, property and nested component conditions must all hold. Time ranges are dispatched by
 * component name, for items and relative alarms mostly to a walk over recurrence instances that
 * stops at the first hit. For cards, the filter says whether all or any of its conditions must
 * hold. Text conditions of both kinds end in MatchesText, which charges a budget and folds case by
 * collation.
 */
#include "ical/query.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "ical/budget.hpp"
#include "ical/ical.hpp"
#include "ical/instances.hpp"
#include "ical/names.hpp"

namespace ical {
namespace {

using detail::Occurrence;
using detail::TimeKind;
using detail::TimeValue;
using detail::Walk;

// Simple lower-casing of one code point: the letters of Latin-1, Latin Extended-A, Latin
// Extended Additional, Greek, Cyrillic, Armenian and the full-width Latin letters, with the
// foldings that make caseless comparison agree (final sigma, long s, dotted capital I).
char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the letters and has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // The exceptions must come before the parity rules below, which would turn 0x178 into 0x179
    // and 0x138 into 0x139, both unrelated letters.
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    if (c == 0x138 || c == 0x149) return c;
    // Capital and small letters alternate in this block. In these two runs the capital is odd
    // (0x139 becomes 0x13A), elsewhere it is even (0x100 becomes 0x101).
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
    return c % 2 == 0 ? c + 1 : c;
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x3C2) return 0x3C3;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return c % 2 == 0 ? c + 1 : c;
  }
  if (c == 0x4C0) return 0x4CF;
  // The parity is the reverse of the Cyrillic runs above: here the odd code point is the capital,
  // so 0x4C1 becomes 0x4C2.
  if (c >= 0x4C1 && c <= 0x4CE) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  // The capital sharp s folds to the single small letter, not to "ss", so one code point always
  // gives one code point.
  if (c == 0x1E9E) return 0xDF;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) {
    return c % 2 == 0 ? c + 1 : c;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// Writes one code point as one to four bytes, for instance 0xE9 as C3 A9. Folding can change the
// byte count (0x130 takes two bytes, its folding "i" one), so foldUnicode builds a new string
// instead of changing the text in place.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Bytes that are not well-formed UTF-8 are kept as they are.
std::string foldUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t n = lead < 0x80 ? 1 : core::Utf8Length(text, i);
    // A non-ASCII byte that starts no valid sequence is copied alone, and decoding resumes at the
    // very next byte, so one bad byte does not swallow good text after it.
    if (n <= 1) {
      out += lead < 0x80 ? static_cast<char>(lowerCodePoint(lead)) : text[i];
      ++i;
      continue;
    }
    // Strips the length marker from the lead byte: for n = 2 the mask is 0x1F, for n = 3 it is
    // 0x0F, for n = 4 it is 0x07. Each following byte then adds six bits.
    char32_t c = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    appendUtf8(out, lowerCodePoint(c));
    i += n;
  }
  return out;
}

// Bytes from 0x80 up stay untouched, so accented letters that differ in case remain different
// under this folding.
std::string foldAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// An empty `text` matches every value except under Equals, where the value must be empty too.
bool compare(std::string_view value, std::string_view text, MatchType type) {
  switch (type) {
    case MatchType::Equals:
      return value == text;
    case MatchType::StartsWith:
      return value.starts_with(text);
    case MatchType::EndsWith:
      return value.ends_with(text);
    case MatchType::Contains:
      break;
  }
  return value.find(text) != std::string_view::npos;
}

// RFC 4791 9.7.3 / RFC 6352 10.5.2: one of the parameter's values matches (negated: none does).
bool matchParam(const Property& p, const ParamFilter& f) {
  auto it = p.params.find(UpperName(f.name));
  if (f.isNotDefined) return it == p.params.end();
  // A text condition needs the parameter to be there: without it even a negated match fails.
  if (it == p.params.end()) return false;
  if (!f.textMatch) return true;
  // The negation applies to the values as a whole, so each is tested positively first. With values
  // HOME and WORK and a negated "home", testing each value negated would let WORK match, though
  // HOME is present.
  TextMatch positive = *f.textMatch;
  positive.negate = false;
  bool any = false;
  for (const std::string& v : it->second) {
    if (MatchesText(v, positive)) {
      any = true;
      break;
    }
  }
  return any != f.textMatch->negate;
}

// Holds references only, so it must not outlive the arguments of MatchesCalendarFilter. The
// calendar is needed to find overriding siblings, the zone to read floating times.
struct Scope {
  const Component& calendar;
  const cctz::time_zone& zone;
};

// Both spans are half-open and a missing bound is unlimited: for a range from 10:00 to 12:00, a
// span from 9:00 to 10:00 is outside and one from 9:00 to 10:01 inside. A span of no length at the
// range's start is outside too, which is why points have their own test.
bool inRange(const TimeRange& r, Instant start, Instant end) {
  return (!r.start || *r.start < end) && (!r.end || *r.end > start);
}

bool atPoint(const TimeRange& r, Instant t) {
  return (!r.start || *r.start <= t) && (!r.end || *r.end > t);
}

// Whether a walk's end means a match: one that found an instance does; one that could not
// decide matches too (a query answers too much rather than silently too little), unless the
// request's work budget ran out, whose caller then says that the answer stopped short.
bool undecidedMatches(Walk w) {
  if (w == Walk::Complete) return false;
  return w != Walk::CutOff || !detail::workSpent();
}

bool itemOverlaps(const Scope& s, const Component& item, const TimeRange& r) {
  if (item.name == "VTODO" && !item.prop("DTSTART") && !detail::recursFromDue(item)) {
    // A task with neither a start nor a recurrence has no instances to walk. Times that cannot be
    // read count as a match.
    return detail::todoWithoutStartOverlaps(item, r, s.zone).value_or(true);
  }
  // The walk passes on only instances that overlap the range, so the first one settles the
  // question and the visitor stops there.
  Walk w =
      detail::walkOverlapping(s.calendar, item, s.zone, r, [](const Occurrence&) { return true; });
  return undecidedMatches(w);
}

bool freeBusyOverlaps(const Scope& s, const Component& fb, const TimeRange& r) {
  const Property* dtstart = fb.prop("DTSTART");
  const Property* dtend = fb.prop("DTEND");
  // With both times present they alone decide, and the FREEBUSY periods are not looked at.
  if (dtstart && dtend) {
    auto start = detail::readPropertyTime(*dtstart, s.zone);
    auto end = detail::readPropertyTime(*dtend, s.zone);
    if (!start || !end) return true;
    // Unlike inRange, an end that falls exactly on the start of the range still counts.
    return (!r.start || *r.start <= end->at) && (!r.end || *r.end > start->at);
  }
  const PropertyList* periods = detail::listOf(fb, "FREEBUSY");
  if (!periods) return false;
  for (const Property& p : *periods) {
    for (std::string_view v : detail::splitList(p.value)) {
      auto period = detail::readPeriod(v, detail::tzidOf(p), s.zone);
      if (!period || inRange(r, period->start.at, period->end)) return true;
    }
  }
  return false;
}

// `at` on the clock of `like`'s zone, for nominal arithmetic.
TimeValue atInstant(const TimeValue& like, Instant at) {
  // The local time is derived from `at`, so that it and the instant name the same moment.
  return TimeValue{like.kind, cctz::convert(at, like.zone), like.zone, at};
}

// RFC 5545 3.8.6.3 with REPEAT and DURATION (3.8.6.2, 3.8.2.5): the trigger times of an alarm.
class Triggers {
 public:
  // Each early return leaves repeat_ at 0, so an alarm whose repetition is missing or unreadable
  // still has its first trigger.
  explicit Triggers(const Component& alarm) {
    const Property* repeat = alarm.prop("REPEAT");
    const Property* duration = alarm.prop("DURATION");
    if (!repeat || !duration) return;
    auto d = ParseDuration(duration->value);
    if (!d) return;
    std::int64_t count = 0;
    const std::string& text = repeat->value;
    // Nine digits are more repetitions than any alarm has and keep the arithmetic in range.
    if (text.empty() || text.size() > 9) return;
    for (char c : text) {
      if (c < '0' || c > '9') return;
      count = count * 10 + (c - '0');
    }
    step_ = std::chrono::seconds(d->days * 86400 + d->seconds);
    // A repetition is kept only with a positive step. hit() relies on this: it divides by the step
    // whenever repeat_ is not 0.
    if (step_.count() > 0) repeat_ = count;
  }

  // Whether a trigger of the series that starts at `first` falls into the range.
  bool hit(Instant first, const TimeRange& r) const {
    std::int64_t k = 0;
    if (r.start && first < *r.start) {
      if (repeat_ == 0) return false;
      const std::int64_t gap = (*r.start - first).count();
      // Rounds up to the first repetition at or after the start of the range. With a first trigger
      // at 10:00, steps of 300 s and a range from 10:12, the gap is 720 s and k = 1019 / 300 = 3,
      // which is 10:15. Later repetitions need no test: if this one is past the end, so are they.
      k = (gap + step_.count() - 1) / step_.count();
      if (k > repeat_) return false;
    }
    return !r.end || first + k * step_ < *r.end;
  }

 private:
  std::int64_t repeat_ = 0;
  std::chrono::seconds step_{0};
};

// RFC 4791 9.9 for VALARM: a trigger time lies in the range, for some instance of the parent
// when the trigger is relative.
bool alarmOverlaps(const Scope& s, const Component& alarm, const Component* parent,
                   const TimeRange& r) {
  const Property* trigger = alarm.prop("TRIGGER");
  if (!trigger) return false;
  const Triggers triggers(alarm);
  if (EqualsIgnoreCase(detail::valueTypeOf(*trigger), "DATE-TIME")) {
    auto t = detail::readPropertyTime(*trigger, s.zone);
    // An absolute trigger does not depend on the parent's instances, so no walk is needed.
    return !t || triggers.hit(t->at, r);
  }
  auto offset = ParseDuration(trigger->value);
  if (!offset) return true;
  if (!parent) return false;
  const bool fromEnd = EqualsIgnoreCase(trigger->param("RELATED"), "END");
  if (parent->name == "VTODO" && !parent->prop("DTSTART")) {
    const Property* due = parent->prop("DUE");
    // Without DTSTART there is no start to count from, so only a trigger related to the end, with
    // a DUE, can match.
    if (!fromEnd || !due) return false;
    auto t = detail::readPropertyTime(*due, s.zone);
    return !t || triggers.hit(detail::addDuration(*t, *offset), r);
  }
  // A trigger at or after the end of the range belongs to an instance that starts after the end
  // less the offset; the walk's slack covers the nominal days of the offset.
  std::optional<Instant> until;
  // With a trigger 15 minutes before the start and a range ending at 12:00, `until` is 12:15: an
  // instance at 12:10 starts after the range, yet its alarm goes off at 11:55. There is no lower
  // limit, since a late or repeated trigger of an early instance may still fall into the range.
  if (r.end) until = *r.end - std::chrono::seconds(offset->days * 86400 + offset->seconds);
  Walk w = detail::walkInstances(s.calendar, *parent, s.zone, until, [&](const Occurrence& o) {
    const TimeValue base = fromEnd ? atInstant(o.start, o.end) : o.start;
    return triggers.hit(detail::addDuration(base, *offset), r);
  });
  return undecidedMatches(w);
}

bool timeRangeMatches(const Scope& s, const Component& c, const Component* parent,
                      const TimeRange& r) {
  if (c.name == "VEVENT" || c.name == "VTODO" || c.name == "VJOURNAL") {
    return itemOverlaps(s, c, r);
  }
  if (c.name == "VFREEBUSY") return freeBusyOverlaps(s, c, r);
  if (c.name == "VALARM") return alarmOverlaps(s, c, parent, r);
  // A range on the calendar itself: any of its components in the range.
  if (c.name == "VCALENDAR") {
    return std::any_of(c.children.begin(), c.children.end(), [&](const ComponentPtr& child) {
      // The calendar becomes the parent of each child tested.
      return child && child->name != "VTIMEZONE" && timeRangeMatches(s, *child, &c, r);
    });
  }
  return false;
}

// RFC 4791 9.9, last part: DATE-TIME values as points, DATEs as days, PERIODs as spans.
bool propertyInRange(const Scope& s, const Property& p, const TimeRange& r) {
  // FREEBUSY values are periods even without a VALUE parameter.
  const bool isPeriod = EqualsIgnoreCase(detail::valueTypeOf(p), "PERIOD") || p.name == "FREEBUSY";
  for (std::string_view v : detail::splitList(p.value)) {
    if (isPeriod) {
      auto period = detail::readPeriod(v, detail::tzidOf(p), s.zone);
      // A value that cannot be read is passed over here, rather than counted as a match as in the
      // component checks.
      if (period && inRange(r, period->start.at, period->end)) return true;
      continue;
    }
    auto t = detail::readTime(v, detail::valueTypeOf(p), detail::tzidOf(p), s.zone);
    if (!t) continue;
    if (t->kind == TimeKind::Date) {
      // The day is added nominally on the local clock, so a date on which the clocks change spans
      // its real length.
      if (inRange(r, t->at, detail::addDuration(*t, Duration{1, 0}))) return true;
    } else if (atPoint(r, t->at)) {
      return true;
    }
  }
  return false;
}

bool matchProp(const Scope& s, const Component& c, const PropFilter& f) {
  auto it = c.props.find(UpperName(f.name));
  const bool present = it != c.props.end() && !it->second.empty();
  if (f.isNotDefined) return !present;
  if (!present) return false;
  // One and the same property must pass the time range, the text and all parameter conditions;
  // passes spread over several properties of that name do not add up.
  for (const Property& p : it->second) {
    if (f.timeRange && !propertyInRange(s, p, *f.timeRange)) continue;
    if (f.textMatch && !MatchesText(UnescapeText(p.value), *f.textMatch)) continue;
    bool params = true;
    for (const ParamFilter& pf : f.params) {
      if (!matchParam(p, pf)) {
        params = false;
        break;
      }
    }
    if (params) return true;
  }
  return false;
}

// Declared ahead because it and matchComponent call each other, one level deeper in both trees
// each time.
bool matchChildren(const Scope& s, const Component& c, const CompFilter& f);

// Does not look at the filter's isNotDefined or name; the callers settle both first.
bool matchComponent(const Scope& s, const Component& c, const Component* parent,
                    const CompFilter& f) {
  if (f.timeRange && !timeRangeMatches(s, c, parent, *f.timeRange)) return false;
  for (const PropFilter& pf : f.props) {
    if (!matchProp(s, c, pf)) return false;
  }
  for (const CompFilter& cf : f.comps) {
    if (!matchChildren(s, c, cf)) return false;
  }
  return true;
}

// RFC 4791 9.7.1 for the components inside `c`.
bool matchChildren(const Scope& s, const Component& c, const CompFilter& f) {
  for (const ComponentPtr& child : c.children) {
    if (!EqualsIgnoreCase(child->name, f.name)) continue;
    if (f.isNotDefined) return false;
    // Several components may share the name, and one that passes the whole nested filter is
    // enough.
    if (matchComponent(s, *child, &c, f)) return true;
  }
  return f.isNotDefined;
}

// RFC 6352 10.5.1: "item1.EMAIL" is an EMAIL; a filter name with a group names that group only.
bool namesProperty(std::string_view key, std::string_view wanted) {
  if (key == wanted) return true;
  // The size check keeps the index below from wrapping around. For the key "ITEM1.EMAIL" and
  // "EMAIL" the index is 11 - 5 - 1 = 5, the dot; "XEMAIL" has no dot there and fails.
  return wanted.find('.') == std::string_view::npos && key.size() > wanted.size() &&
         key.ends_with(wanted) && key[key.size() - wanted.size() - 1] == '.';
}

bool cardPropertyPasses(const Property& p, const CardPropFilter& f) {
  // Without conditions the property's presence is enough. The loops below would answer false for
  // any-of.
  if (f.textMatches.empty() && f.params.empty()) return true;
  const std::string value = UnescapeText(p.value);
  const bool all = f.test == FilterTest::AllOf;
  for (const TextMatch& m : f.textMatches) {
    // One test serves both modes: under all-of the first failure returns false, under any-of the
    // first success returns true. Reaching the end means no condition decided early, so the answer
    // is `all`.
    if (MatchesText(value, m) != all) return !all;
  }
  for (const ParamFilter& pf : f.params) {
    if (matchParam(p, pf) != all) return !all;
  }
  return all;
}

bool matchCardProp(const Component& card, const CardPropFilter& f) {
  const std::string wanted = UpperName(f.name);
  // A lookup by name would miss grouped keys such as "ITEM1.EMAIL", so every key is compared.
  for (const auto& [key, list] : card.props) {
    if (!namesProperty(key, wanted)) continue;
    for (const Property& p : list) {
      if (f.isNotDefined) return false;
      if (cardPropertyPasses(p, f)) return true;
    }
  }
  return f.isNotDefined;
}

}  // namespace

// Must accept the same names as the branches of MatchesText, which answers false for any other
// collation, even when negated.
bool IsSupportedCollation(std::string_view name) {
  return EqualsIgnoreCase(name, kAsciiCasemap) || EqualsIgnoreCase(name, kOctet) ||
         EqualsIgnoreCase(name, kUnicodeCasemap);
}

bool MatchesText(std::string_view value, const TextMatch& match) {
  // Both lengths are charged before any folding or searching is done. Once the charge is refused,
  // the answer is false even for a negated match.
  if (!SpendComparedBytes(static_cast<std::int64_t>(value.size() + match.text.size())))
    return false;
  bool found;
  if (EqualsIgnoreCase(match.collation, kOctet)) {
    found = compare(value, match.text, match.matchType);
  } else if (EqualsIgnoreCase(match.collation, kAsciiCasemap)) {
    found = compare(foldAscii(value), foldAscii(match.text), match.matchType);
  } else if (EqualsIgnoreCase(match.collation, kUnicodeCasemap)) {
    found = compare(foldUnicode(value), foldUnicode(match.text), match.matchType);
  } else {
    return false;
  }
  return found != match.negate;
}

bool MatchesCalendarFilter(const Component& vcalendar, const CompFilter& top,
                           const cctz::time_zone& floatingZone) {
  // A calendar of another name satisfies the filter only when the filter asks for that component
  // to be absent.
  if (!EqualsIgnoreCase(vcalendar.name, top.name)) return top.isNotDefined;
  if (top.isNotDefined) return false;
  const Scope scope{vcalendar, floatingZone};
  return matchComponent(scope, vcalendar, nullptr, top);
}

bool MatchesCardFilter(const Component& vcard, const CardFilter& filter) {
  // An empty filter matches every card; without this line an any-of filter would match none.
  if (filter.props.empty()) return true;
  const bool all = filter.test == FilterTest::AllOf;
  for (const CardPropFilter& f : filter.props) {
    if (matchCardProp(vcard, f) != all) return !all;
  }
  return all;
}

}  // namespace ical
