/*
 * Collects busy time from calendar objects and writes a list of busy periods as a VFREEBUSY
 * answer. BusyPeriods feeds one Collector from two sources, event instances found by the walk and
 * stored FREEBUSY values. The Collector clips each period as it arrives and sorts and merges once,
 * after the last calendar. FreeBusyCalendar formats the list it is given and neither sorts, clips
 * nor merges it.
 */
#include "ical/freebusy.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "ical/instances.hpp"
#include "ical/names.hpp"

namespace ical {
namespace {

using detail::Occurrence;
using detail::Walk;

constexpr std::string_view kFreeBusyProdId = "-//velmorin//Free Busy//EN";

// Sets the order of the FREEBUSY properties in the answer. A type absent from this array would be
// dropped from the answer without an error.
constexpr BusyType kTypes[] = {BusyType::Busy, BusyType::BusyUnavailable, BusyType::BusyTentative};

std::string_view typeName(BusyType t) {
  switch (t) {
    case BusyType::BusyUnavailable:
      return "BUSY-UNAVAILABLE";
    case BusyType::BusyTentative:
      return "BUSY-TENTATIVE";
    case BusyType::Busy:
      break;
  }
  return "BUSY";
}

class Collector {
 public:
  explicit Collector(const TimeRange& range) : range_(range) {}

  // A bound the range lacks leaves that side unclipped. With a range of 09:00 to 17:00,
  // 08:00-10:00 is kept as 09:00-10:00, while 07:00-08:00 becomes 09:00-08:00 and fails the start
  // < end test, which also drops periods without length.
  void add(Instant start, Instant end, BusyType type) {
    if (range_.start) start = std::max(start, *range_.start);
    if (range_.end) end = std::min(end, *range_.end);
    if (start < end) periods_.push_back(BusyPeriod{start, end, type});
  }

  std::vector<BusyPeriod> merged() {
    // Merging looks only at the last period written, so periods of one type must stand together
    // with their starts ascending.
    std::sort(periods_.begin(), periods_.end(), [](const BusyPeriod& a, const BusyPeriod& b) {
      return a.type != b.type ? a.type < b.type : a.start < b.start;
    });
    std::vector<BusyPeriod> out;
    for (const BusyPeriod& p : periods_) {
      if (!out.empty() && out.back().type == p.type && p.start <= out.back().end) {
        // The larger end wins because a later start can lie inside the previous period:
        // 09:00-12:00 followed by 10:00-11:00 must still end at 12:00.
        out.back().end = std::max(out.back().end, p.end);
      } else {
        out.push_back(p);
      }
    }
    return out;
  }

 private:
  TimeRange range_;
  std::vector<BusyPeriod> periods_;
};

// RFC 5545 3.2.9: unknown types count as BUSY; nullopt for FREE.
std::optional<BusyType> fbType(const Property& p) {
  const std::string type = UpperName(p.param("FBTYPE"));
  if (type == "FREE") return std::nullopt;
  if (type == "BUSY-UNAVAILABLE") return BusyType::BusyUnavailable;
  if (type == "BUSY-TENTATIVE") return BusyType::BusyTentative;
  return BusyType::Busy;
}

}  // namespace

core::Result<std::vector<BusyPeriod>> BusyPeriods(const std::vector<ComponentPtr>& calendars,
                                                  const TimeRange& range,
                                                  const cctz::time_zone& floatingZone) {
  Collector busy(range);
  for (const ComponentPtr& cal : calendars) {
    for (const ComponentPtr& child : cal->children) {
      const Component& c = *child;
      if (c.name == "VFREEBUSY") {
        const PropertyList* list = detail::listOf(c, "FREEBUSY");
        if (!list) continue;
        for (const Property& p : *list) {
          auto type = fbType(p);
          if (!type) continue;
          for (std::string_view v : detail::splitList(p.value)) {
            auto period = detail::readPeriod(v, detail::tzidOf(p), floatingZone);
            if (!period) {
              return core::statusError(422, "cannot read the FREEBUSY period " + std::string(v));
            }
            busy.add(period->start.at, period->end, *type);
          }
        }
        continue;
      }
      if (c.name != "VEVENT") continue;
      if (EqualsIgnoreCase(c.value("TRANSP"), "TRANSPARENT")) continue;
      // STATUS is read from this component alone. For a cancelled override, the walk of its master
      // still skips the start it replaces, so that instance adds no busy time.
      const std::string status = UpperName(c.value("STATUS"));
      if (status == "CANCELLED") continue;
      const BusyType type = status == "TENTATIVE" ? BusyType::BusyTentative : BusyType::Busy;
      Walk w = detail::walkOverlapping(*cal, c, floatingZone, range, [&](const Occurrence& o) {
        // Returning false keeps the walk going; true would end it after the first overlapping
        // instance.
        busy.add(o.start.at, o.end, type);
        return false;
      });
      // An item with more instances than are walked is busy in those found so far: one costly
      // item does not cost the whole answer.
      if (w == Walk::Unreadable) {
        return core::statusError(422, "cannot compute free-busy time of " + detail::describe(c) +
                                          ": a date, duration or recurrence rule is unreadable");
      }
    }
  }
  return busy.merged();
}

ComponentPtr FreeBusyCalendar(const std::vector<BusyPeriod>& periods, const TimeRange& range,
                              Instant now) {
  auto fb = std::make_shared<Component>();
  fb->name = "VFREEBUSY";
  fb->set("DTSTAMP", FormatUtc(now));
  if (range.start) fb->set("DTSTART", FormatUtc(*range.start));
  if (range.end) fb->set("DTEND", FormatUtc(*range.end));
  // One pass per type, since a property carries a single FBTYPE for its whole list of periods.
  for (BusyType type : kTypes) {
    std::string value;
    for (const BusyPeriod& p : periods) {
      if (p.type != type) continue;
      if (!value.empty()) value += ',';
      value += FormatUtc(p.start) + "/" + FormatUtc(p.end);
    }
    if (value.empty()) continue;
    Property prop{"FREEBUSY", {}, std::move(value)};
    prop.setParam("FBTYPE", std::string(typeName(type)));
    fb->add(std::move(prop));
  }
  auto cal = std::make_shared<Component>();
  cal->name = "VCALENDAR";
  cal->set("VERSION", "2.0");
  cal->set("PRODID", std::string(kFreeBusyProdId));
  // The move empties fb, so its properties have to be complete by now.
  cal->children.push_back(std::move(fb));
  return cal;
}

}  // namespace ical
