#include "web/feed.hpp"

#include <string>

#include "core/logger.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "ical/budget.hpp"
#include "ical/document.hpp"
#include "ical/ical.hpp"
#include "ical/time.hpp"

namespace web {

namespace {

constexpr std::string_view kFeedContentType = "text/calendar; charset=utf-8";
constexpr std::string_view kFeedProdId = "-//velmorin//Public ICS//EN";
constexpr std::string_view kFutureOnly = "future-only";

}  // namespace

PublicFeed::PublicFeed(const FeedSource& source) : source_(source) {}

void PublicFeed::serve(http::ResponseWriter& w, http::Request& r) const {
  // However many items a feed holds, their recurrences cost it a bounded amount of work.
  const ical::WorkBudget budget;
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

  // Each object is read, written and dropped in turn.
  ical::Component head;
  head.name = "VCALENDAR";
  head.set("PRODID", std::string(kFeedProdId));
  head.set("VERSION", "2.0");
  ical::CalendarDocument doc(std::move(head));
  auto listed = source_.EachPublished(r.path, [&](const ical::Component& obj) {
    for (const ical::ComponentPtr& child : obj.children) {
      if (child->name == "VTIMEZONE") {
        doc.addZone(child);
        continue;
      }
      if (child->name != "VEVENT" && child->name != "VTODO") continue;
      if (futureOnly && ical::HasEnded(*child, now)) continue;
      doc.addItem(*child);
    }
  });
  if (!listed) {
    core::Logf("Error fetching public objects: %v", listed.error());
    http::WriteErrorAnswer(w, listed.error());
    return;
  }

  w.header().set("Content-Type", std::string(kFeedContentType));
  // Writing stops at the first component the writer refuses, as it would for the whole document.
  const core::Result<void> written = doc.close();
  doc.passOn([&](std::string_view text) { w.write(text); });
  if (!written) core::Logf("Error encoding public ICS: %v", written.error());
}

}  // namespace web
