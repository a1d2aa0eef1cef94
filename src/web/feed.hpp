#pragma once

#include <chrono>
#include <functional>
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
};

// Answers any request under "<base>/public/" without authentication: one VCALENDAR with the
// feed's events and tasks and the VTIMEZONEs they use (RFC 5545 3.6.5), empty when nothing is
// visible; 404 "Not Found" where nothing is published; 500 (logged as "Error fetching public
// objects: %v") when the objects cannot be read.
class PublicFeed {
 public:
  explicit PublicFeed(const FeedSource& source);
  void serve(http::ResponseWriter& w, http::Request& r) const;
  // serve with the clock passed in: `now` is what the future-only test compares with, so tests
  // can pin the boundary to the second.
  void serveAt(http::ResponseWriter& w, const http::Request& r, std::chrono::sys_seconds now) const;

 private:
  const FeedSource& source_;
};

}  // namespace web
