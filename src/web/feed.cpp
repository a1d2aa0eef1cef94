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
// The items' text is held in pieces of about this size: a long feed then holds its text once,
// without the copies that growing one string would make, and each piece goes out as it is.
constexpr std::size_t kItemPieceBytes = 65536;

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
  const std::optional<std::string> mode = source_.FeedMode(r.path);
  if (!mode) {
    http::WriteError(w, 404, "Not Found");
    return;
  }
  const bool futureOnly = *mode == kFutureOnly;

  // Each object is read, written and dropped in turn. The time zones go before the items, so
  // the items' text waits until every object has been seen; of each TZID the first definition
  // counts, and only those the items use are written. Writing stops at the first item the
  // writer refuses, as it would for the whole document.
  std::vector<std::string> items;
  // A piece ends with the item that takes it past the size, which most items leave room for.
  const auto newPiece = [&] {
    items.emplace_back().reserve(kItemPieceBytes + kItemPieceBytes / 4);
  };
  newPiece();
  std::optional<core::Error> refused;
  std::set<std::string> used;
  std::set<std::string> defined;
  std::vector<ical::ComponentPtr> zones;
  auto listed = source_.EachPublished(r.path, [&](const ical::Component& obj) {
    for (const ical::ComponentPtr& child : obj.children) {
      if (child->name == "VTIMEZONE") {
        if (defined.insert(ical::UnescapeText(child->value("TZID"))).second) zones.push_back(child);
        continue;
      }
      if (child->name != "VEVENT" && child->name != "VTODO") continue;
      if (futureOnly && ical::HasEnded(*child, now)) continue;
      collectTzids(*child, used);
      if (refused) continue;
      if (auto written = ical::WriteFeedChild(*child, items.back()); !written)
        refused = std::move(written).error();
      if (items.back().size() >= kItemPieceBytes) newPiece();
    }
  });
  if (!listed) {
    core::Logf("Error fetching public objects: %v", listed.error());
    http::WriteErrorAnswer(w, listed.error());
    return;
  }

  ical::Component doc;
  doc.name = "VCALENDAR";
  doc.set("PRODID", std::string(kFeedProdId));
  doc.set("VERSION", "2.0");
  w.header().set("Content-Type", std::string(kFeedContentType));
  // The head and the time zones, then the items as they were written, each passed on as it is.
  std::string head;
  core::Result<void> written = [&]() -> core::Result<void> {
    if (auto h = ical::WriteFeedHead(doc, head); !h) return h;
    for (const ical::ComponentPtr& zone : zones) {
      if (!used.contains(ical::UnescapeText(zone->value("TZID")))) continue;
      if (auto z = ical::WriteFeedChild(*zone, head); !z) return z;
    }
    return core::ok();
  }();
  w.write(head);
  if (written) {
    for (const std::string& piece : items) w.write(piece);
    if (refused) {
      written = core::fail(std::move(*refused));
    } else {
      std::string end;
      ical::WriteFeedEnd(doc, end);
      w.write(end);
    }
  }
  if (!written) core::Logf("Error encoding public ICS: %v", written.error());
}

}  // namespace web
