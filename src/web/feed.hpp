#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ical/component.hpp"

// The pages and endpoints that are not WebDAV: the public feeds and the invitation answers.
namespace web {

// Told each object of a feed in turn.
using EachPublished = std::function<void(const ical::Component& calendar)>;

// Where the feed reads from (the backend).
class FeedSource {
 public:
  virtual ~FeedSource() = default;
  // The access entry's ics value of the feed published at `feedPath`
  // ("<base>/public/<owner>/<id>.ics"; "future-only" leaves out items that have ended); nullopt
  // when there is none.
  virtual std::optional<std::string> FeedMode(const std::string& feedPath) const = 0;
  // Tells `each` the objects of that feed's calendar or aggregate one at a time, as a stranger
  // sees them (privacy filter applied); an error when they cannot be read, which may come after
  // some were told.
  virtual core::Result<void> EachPublished(const std::string& feedPath,
                                           const EachPublished& each) const = 0;
  // A text that changes whenever what a stranger sees of that feed may change, apart from the
  // passing of time: the change positions of its collections and what of the configuration
  // shapes it. Read without reading the objects.
  virtual core::Result<std::string> FeedVersion(const std::string& feedPath) const = 0;
};

// Answers any request under "<base>/public/" without authentication: one VCALENDAR with the
// feed's events and tasks and the VTIMEZONEs they use (RFC 5545 3.6.5), empty when nothing is
// visible; 404 "Not Found" where nothing is published; 500 (logged as "Error fetching public
// objects: %v") when the objects cannot be read, or the status of a passing outage.
//
// Caches may keep a feed: every answer carries "Cache-Control: public, max-age=<N>" and an
// ETag made of the source's FeedVersion, the writer's version and, for a future-only feed, the
// next time one of its items ends; a request whose If-None-Match holds it answers 304 without
// a body. The tag is known without reading the objects once this instance has written the
// feed at that version (and, for a future-only feed, before that next end).
class PublicFeed {
 public:
  PublicFeed(const FeedSource& source, int maxAgeSeconds, std::string writerVersion);
  void serve(http::ResponseWriter& w, http::Request& r) const;
  // serve with the clock passed in: `now` is what the future-only test compares with, so tests
  // can pin the boundary to the second.
  void serveAt(http::ResponseWriter& w, const http::Request& r, std::chrono::sys_seconds now) const;

 private:
  // What a feed was last written at: the version, and the next end of its items (future-only
  // feeds; nullopt when none of its items ends).
  struct Written {
    std::string version;
    std::optional<std::chrono::sys_seconds> nextEnd;
  };
  std::string tagOf(const std::string& version,
                    const std::optional<std::chrono::sys_seconds>& nextEnd) const;
  // The tag of the feed at `path` without writing it, when it is known at `now`.
  std::optional<std::string> knownTag(const std::string& path, const std::string& version,
                                      bool futureOnly, std::chrono::sys_seconds now) const;

  const FeedSource& source_;
  std::string cacheControl_;
  std::string writerVersion_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Written> written_;  // by feed path; the configuration bounds it
};

}  // namespace web
