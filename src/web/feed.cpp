#include "web/feed.hpp"

#include <set>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "ical/ical.hpp"
#include "ical/time.hpp"

namespace web {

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

PublicFeed::PublicFeed(const FeedSource& source) : source_(source) {}

void PublicFeed::serve(http::ResponseWriter& w, http::Request& r) const {
  // However many items a feed holds, their recurrences cost it a bounded amount of work.
  const ical::RecurrenceBudget budget;
  serveAt(w, r, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

void PublicFeed::serveAt(http::ResponseWriter& w, const http::Request& r,
                         std::chrono::sys_seconds now) const {
  auto published = source_.Published(r.path);
  if (published && !*published) {
    http::WriteError(w, 404, "Not Found");
    return;
  }
  if (!published) {
    core::Logf("Error fetching public objects: %v", published.error());
    http::WriteErrorAnswer(w, published.error());
    return;
  }
  const PublishedObjects& info = **published;

  ical::Component doc;
  doc.name = "VCALENDAR";
  doc.set("PRODID", std::string(kFeedProdId));
  doc.set("VERSION", "2.0");
  const bool futureOnly = info.mode == kFutureOnly;
  std::vector<ical::ComponentPtr> items;
  std::set<std::string> tzids;  // used by the items and not yet defined in the feed
  for (const ical::ComponentPtr& obj : info.calendars) {
    for (const ical::ComponentPtr& child : obj->children) {
      if (child->name != "VEVENT" && child->name != "VTODO") continue;
      if (futureOnly && ical::HasEnded(*child, now)) continue;
      collectTzids(*child, tzids);
      items.push_back(child);
    }
  }
  // RFC 5545 3.6.5: one VTIMEZONE for each TZID the items use, ahead of them, taken from the
  // first stored object that carries it. A zone that no object defines goes without one.
  for (const ical::ComponentPtr& obj : info.calendars) {
    if (tzids.empty()) break;
    for (const ical::ComponentPtr& child : obj->children) {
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

}  // namespace web
