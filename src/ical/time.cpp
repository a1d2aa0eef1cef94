#include "ical/time.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "ical/names.hpp"
#include "ical/time_value.hpp"

namespace ical {
namespace detail {
namespace {

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool isPlainZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  // cctz reads "localtime" as the server's own zone; a client's TZID must not mean that.
  if (name == "localtime") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

const std::string& zoneDir() {
  // The directory cctz itself reads zones from.
  static const std::string dir = [] {
    const char* env = std::getenv("TZDIR");
    return std::string(env && *env ? env : "/usr/share/zoneinfo");
  }();
  return dir;
}

// RFC 5545 3.3.4 DATE: yyyymmdd.
std::optional<cctz::civil_second> parseDate(std::string_view v) {
  int y, m, d;
  if (v.size() != 8 || !readDigits(v, 0, 4, y) || !readDigits(v, 4, 2, m) ||
      !readDigits(v, 6, 2, d)) {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  cctz::civil_day day(y, m, d);
  if (day.month() != m || day.day() != d) return std::nullopt;
  return cctz::civil_second(day);
}

// RFC 5545 3.3.5 DATE-TIME without the "Z": yyyymmddThhmmss.
std::optional<cctz::civil_second> parseLocal(std::string_view v) {
  int hh, mm, ss;
  if (v.size() != 15 || v[8] != 'T' || !readDigits(v, 9, 2, hh) || !readDigits(v, 11, 2, mm) ||
      !readDigits(v, 13, 2, ss)) {
    return std::nullopt;
  }
  auto day = parseDate(v.substr(0, 8));
  if (!day || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // A leap second (60) is carried into the next minute.
  return *day + (hh * 3600 + mm * 60 + ss);
}

// RFC 5545 3.3.5: a local time that a transition skips is read with the offset from before the
// gap, a repeated one as its first occurrence. Both are cctz's "pre" reading (cctz::convert
// would give the transition itself for a skipped time).
Instant toInstant(const cctz::civil_second& local, const cctz::time_zone& zone) {
  return zone.lookup(local).pre;
}

}  // namespace

std::optional<cctz::time_zone> lookupZone(std::string_view name) {
  if (!isPlainZoneName(name)) return std::nullopt;
  static std::mutex mu;
  static std::map<std::string, cctz::time_zone, std::less<>> known;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known.find(name); it != known.end()) return it->second;
  }
  // cctz remembers every name it is asked for, found or not, for the life of the process; ask
  // it only for zones that exist, so that stored TZIDs cannot grow that table without bound.
  std::string path = zoneDir() + "/" + std::string(name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  cctz::time_zone tz;
  if (!cctz::load_time_zone(std::string(name), &tz)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu);
  known.emplace(std::string(name), tz);
  return tz;
}

std::optional<TimeValue> readTime(std::string_view value, std::string_view valueType,
                                  const std::string* tzid, const cctz::time_zone& floating) {
  if (EqualsIgnoreCase(valueType, "DATE")) {
    auto day = parseDate(value);
    if (!day) return std::nullopt;
    return TimeValue{TimeKind::Date, *day, floating, toInstant(*day, floating)};
  }
  if (!valueType.empty() && !EqualsIgnoreCase(valueType, "DATE-TIME")) return std::nullopt;
  if (value.size() == 16 && value.back() == 'Z') {
    auto local = parseLocal(value.substr(0, 15));
    if (!local) return std::nullopt;
    cctz::time_zone utc = cctz::utc_time_zone();
    return TimeValue{TimeKind::Utc, *local, utc, cctz::convert(*local, utc)};
  }
  auto local = parseLocal(value);
  if (!local) return std::nullopt;
  if (tzid) {
    auto zone = lookupZone(*tzid);
    if (!zone) return std::nullopt;
    return TimeValue{TimeKind::Zoned, *local, *zone, toInstant(*local, *zone)};
  }
  return TimeValue{TimeKind::Floating, *local, floating, toInstant(*local, floating)};
}

std::optional<TimeValue> readTime(std::string_view value, std::string_view valueType,
                                  const std::string* tzid) {
  return readTime(value, valueType, tzid, cctz::utc_time_zone());
}

std::optional<TimeValue> readPropertyTime(const Property& p, const cctz::time_zone& floating) {
  auto tz = p.params.find("TZID");
  const std::string* tzid =
      tz == p.params.end() ? nullptr : (tz->second.empty() ? nullptr : &tz->second.front());
  if (tz != p.params.end() && !tzid) return std::nullopt;
  auto vt = p.params.find("VALUE");
  std::string_view valueType =
      vt == p.params.end() || vt->second.empty() ? std::string_view() : vt->second.front();
  return readTime(p.value, valueType, tzid, floating);
}

std::optional<TimeValue> readPropertyTime(const Property& p) {
  return readPropertyTime(p, cctz::utc_time_zone());
}

TimeValue atLocal(const TimeValue& like, const cctz::civil_second& local) {
  return TimeValue{like.kind, local, like.zone, toInstant(local, like.zone)};
}

Instant addDuration(const TimeValue& t, const Duration& d) {
  Instant base = t.at;
  if (d.days != 0) base = toInstant(t.local + d.days * 86400, t.zone);
  return base + std::chrono::seconds(d.seconds);
}

}  // namespace detail

std::optional<cctz::time_zone> ZoneNamed(std::string_view name) { return detail::lookupZone(name); }

std::optional<Instant> PropertyTime(const Property& p) {
  auto t = detail::readPropertyTime(p);
  if (!t) return std::nullopt;
  return t->at;
}

std::string FormatUtc(Instant t) {
  return cctz::format("%Y%m%dT%H%M%SZ", t, cctz::utc_time_zone());
}

std::optional<Duration> ParseDuration(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == n || UpperAscii(text[i]) != 'P') return std::nullopt;
  ++i;
  Duration d;
  bool inTime = false;
  bool any = false;
  // Units must come in this order; each at most once.
  std::string_view order = "WDHMS";
  size_t nextUnit = 0;
  while (i < n) {
    if (UpperAscii(text[i]) == 'T') {
      if (inTime) return std::nullopt;
      inTime = true;
      nextUnit = std::max<size_t>(nextUnit, 2);
      ++i;
      if (i == n) return std::nullopt;
      continue;
    }
    size_t start = i;
    std::int64_t v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      // Nine digits are far beyond any real duration and keep the sums inside 64 bits.
      if (i - start >= 9) return std::nullopt;
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || i == n) return std::nullopt;
    size_t unit = order.find(UpperAscii(text[i]));
    if (unit == std::string_view::npos || unit < nextUnit) return std::nullopt;
    if ((unit >= 2) != inTime) return std::nullopt;
    nextUnit = unit + 1;
    ++i;
    any = true;
    switch (unit) {
      case 0:
        d.days += v * 7;
        break;
      case 1:
        d.days += v;
        break;
      case 2:
        d.seconds += v * 3600;
        break;
      case 3:
        d.seconds += v * 60;
        break;
      default:
        d.seconds += v;
    }
  }
  if (!any) return std::nullopt;
  if (negative) {
    d.days = -d.days;
    d.seconds = -d.seconds;
  }
  return d;
}

}  // namespace ical
