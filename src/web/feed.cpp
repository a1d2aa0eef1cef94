/*
 * Answers requests for published calendars by merging the events and tasks of their stored objects
 * into one VCALENDAR, or with 304 when the client's copy is current. The clock is read once and
 * passed to serveAt, which looks up the mode, then the version, and tries a tag before any object
 * is read. Failing that, the objects are gathered into a document and the tag is tried again
 * before the body goes out. Future-only feeds leave an entry in written_, guarded by mu_, from
 * which knownTag serves later requests.
 */
#include "web/feed.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/logger.hpp"
#include "http/conditional.hpp"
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

// Whether the request's If-None-Match holds `tag` (weak comparison, RFC 9110 13.1.2).
bool noneMatchHolds(const http::Request& r, const std::string& tag) {
  const core::TagCondition c = http::ParseTagCondition(r.headers.get("If-None-Match"), true);
  return c.any || std::find(c.tags.begin(), c.tags.end(), tag) != c.tags.end();
}

}  // namespace

PublicFeed::PublicFeed(const FeedSource& source, int maxAgeSeconds, std::string writerVersion)
    : source_(source),
      cacheControl_("public, max-age=" + std::to_string(maxAgeSeconds)),
      writerVersion_(std::move(writerVersion)) {}

// The quotes are part of the tag, as it is compared whole. Version "a7" and writer "2" give
// "a7-2"; a next end 1900000000 seconds after the epoch gives "a7-2-1900000000", so the tag
// changes once that item drops out.
std::string PublicFeed::tagOf(const std::string& version,
                              const std::optional<std::chrono::sys_seconds>& nextEnd) const {
  std::string tag = "\"" + version + "-" + writerVersion_;
  if (nextEnd) tag += "-" + std::to_string(nextEnd->time_since_epoch().count());
  return tag + "\"";
}

std::optional<std::string> PublicFeed::knownTag(const std::string& path, const std::string& version,
                                                bool futureOnly,
                                                std::chrono::sys_seconds now) const {
  // Time does not alter such a feed, so its tag follows from the version alone and needs no entry.
  if (!futureOnly) return tagOf(version, std::nullopt);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = written_.find(path);
  if (it == written_.end() || it->second.version != version) return std::nullopt;
  // An item is left out once its end is before now: until then the feed is what was written.
  if (it->second.nextEnd && now > *it->second.nextEnd) return std::nullopt;
  return tagOf(version, it->second.nextEnd);
}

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
  // Read before the objects: a change in between leaves newer content under the older version,
  // which the next request replaces, and not old content under a new version.
  auto version = source_.FeedVersion(r.path);
  if (!version) {
    core::Logf("Error fetching public objects: %v", version.error());
    http::WriteErrorAnswer(w, version.error());
    return;
  }
  w.header().set("Cache-Control", cacheControl_);
  // Sets the ETag even when it returns false, so a full answer carries it too; after true the 304
  // is already sent and the caller must return.
  const auto notModified = [&](const std::string& tag) {
    w.header().set("ETag", tag);
    if (!noneMatchHolds(r, tag)) return false;
    w.writeHeader(304);
    return true;
  };
  if (auto known = knownTag(r.path, *version, futureOnly, now); known && notModified(*known))
    return;

  // Each object is read, written and dropped in turn.
  ical::Component head;
  head.name = "VCALENDAR";
  head.set("PRODID", std::string(kFeedProdId));
  head.set("VERSION", "2.0");
  ical::CalendarDocument doc(std::move(head));
  std::optional<ical::Instant> nextEnd;
  auto listed = source_.EachPublished(r.path, [&](const ical::Component& obj) {
    for (const ical::ComponentPtr& child : obj.children) {
      if (child->name == "VTIMEZONE") {
        doc.addZone(child);
        continue;
      }
      if (child->name != "VEVENT" && child->name != "VTODO") continue;
      if (futureOnly) {
        const std::optional<ical::Instant> end = ical::SeriesEndOf(obj, *child);
        if (end && *end < now) continue;
        // Keeps the earliest end among the items kept. With now at 100 and ends 90, 150 and 120,
        // the first is left out and nextEnd becomes 120; the entry then holds up to and including
        // 120.
        if (end && (!nextEnd || *end < *nextEnd)) nextEnd = *end;
      }
      doc.addItem(*child);
    }
  });
  // Nothing has been passed to the writer yet, so a read that fails midway can still answer with
  // an error status, and no entry is stored.
  if (!listed) {
    core::Logf("Error fetching public objects: %v", listed.error());
    http::WriteErrorAnswer(w, listed.error());
    return;
  }

  if (futureOnly) {
    std::lock_guard<std::mutex> lock(mu_);
    written_[r.path] = Written{*version, nextEnd};
  }
  if (notModified(tagOf(*version, nextEnd))) return;

  w.header().set("Content-Type", std::string(kFeedContentType));
  // Writing stops at the first component the writer refuses, as it would for the whole document.
  const core::Result<void> written = doc.close();
  doc.passOn([&](std::string_view text) { w.write(text); });
  if (!written) core::Logf("Error encoding public ICS: %v", written.error());
}

}  // namespace web
