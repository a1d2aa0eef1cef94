#include <set>
#include <string>
#include <vector>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "ical/ical.hpp"
#include "ical/time.hpp"

namespace backend {

namespace {

constexpr std::string_view kFeedContentType = "text/calendar; charset=utf-8";
constexpr std::string_view kFeedProdId = "-//velmorin//Public ICS//EN";
constexpr std::string_view kFutureOnly = "future-only";

// Adds the TZID parameter values on the properties of `c` and of its sub-components to `out`.
void collectTzids(const ical::Component& c, std::set<std::string>& out) {
  for (const auto& [name, list] : c.props) {
    for (const ical::Property& p : list) {
      auto tzid = p.params.find("TZID");
      if (tzid == p.params.end()) continue;
      for (const std::string& id : tzid->second) {
        if (!id.empty()) out.insert(id);
      }
    }
  }
  for (const ical::ComponentPtr& child : c.children) {
    if (child) collectTzids(*child, out);
  }
}

}  // namespace

void DBBackend::ServePublicICS(http::ResponseWriter& w, http::Request& r) const {
  ServePublicICSAt(w, r,
                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

void DBBackend::ServePublicICSAt(http::ResponseWriter& w, const http::Request& r,
                                 std::chrono::sys_seconds now) const {
  const acl::Feed* feed = directory.feed(r.path);
  if (!feed) {
    http::WriteError(w, 404, "Not Found");
    return;
  }
  const acl::Feed& info = *feed;

  // The feed is the view of a stranger: never that of a principal the request might carry.
  core::Context anonymous = r.ctx;
  anonymous.principal.reset();

  core::Result<std::vector<dav::CalendarResource>> objects = std::vector<dav::CalendarResource>{};
  if (const config::Aggregate* agg = directory.aggregate(info.InternalPath)) {
    objects = listAggregateObjects(anonymous, info.InternalPath, *agg);
  } else if (auto cal = findCalendar(info.InternalPath)) {
    objects =
        listCalendarObjectsRaw(anonymous, cal->id, cal->ownerName, std::string(acl::kModeRead));
  } else {
    objects = core::fail(std::move(cal).error());
  }
  if (!objects) {
    core::Logf("Error fetching public objects: %v", objects.error());
    http::WriteErrorAnswer(w, objects.error());
    return;
  }

  ical::Component doc;
  doc.name = "VCALENDAR";
  doc.set("PRODID", std::string(kFeedProdId));
  doc.set("VERSION", "2.0");
  const bool futureOnly = info.Mode == kFutureOnly;
  std::vector<ical::ComponentPtr> items;
  std::set<std::string> tzids;  // used by the items and not yet defined in the feed
  for (const dav::CalendarResource& obj : *objects) {
    for (const ical::ComponentPtr& child : obj.Data->children) {
      if (child->name != "VEVENT" && child->name != "VTODO") continue;
      if (futureOnly && ical::HasEnded(*child, now)) continue;
      collectTzids(*child, tzids);
      items.push_back(child);
    }
  }
  // RFC 5545 3.6.5: one VTIMEZONE for each TZID the items use, ahead of them, taken from the
  // first stored object that carries it. A zone that no object defines goes without one.
  for (const dav::CalendarResource& obj : *objects) {
    if (tzids.empty()) break;
    for (const ical::ComponentPtr& child : obj.Data->children) {
      if (child->name != "VTIMEZONE") continue;
      if (tzids.erase(ical::UnescapeText(child->value("TZID"))) > 0) doc.children.push_back(child);
    }
  }
  doc.children.insert(doc.children.end(), items.begin(), items.end());

  w.header().set("Content-Type", std::string(kFeedContentType));
  std::string body;
  if (auto written = ical::WriteFeedPartial(doc, body); !written) {
    core::Logf("Error encoding public ICS: %v", written.error());
  }
  w.write(body);
}

}  // namespace backend
