#pragma once

#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace rewrite {

// What the rewriting looks up (the backend): colours and the home sets.
class Lookup {
 public:
  virtual ~Lookup() = default;
  // The configured colour of the calendar or aggregate at a path or absolute URL; "" when there
  // is none. Never fails.
  virtual std::string GetColor(const core::Context& ctx, const std::string& href) const = 0;
  // GetColor for the blocks of one answer, keeping what it read for the answer's other blocks,
  // so that a listing of many calendars reads their colours once. This one asks GetColor for
  // each block.
  using Colors = std::function<std::string(const std::string& href)>;
  virtual Colors AnswerColors(const core::Context& ctx) const {
    return [this, ctx](const std::string& href) { return GetColor(ctx, href); };
  }
  virtual core::Result<std::string> CalendarHomeSetPath(const core::Context& ctx) const = 0;
  virtual core::Result<std::string> AddressBookHomeSetPath(const core::Context& ctx) const = 0;
};

// Runs `handler` (the CalDAV handler) into a buffer with ctx as the request's context, adds
// calendar-color (Apple and CalDAV namespaces) and calendar-order 0 to every response block whose
// href names a calendar with a configured colour, and sends the result with a matching
// Content-Length. The change tag (getctag) is left as the handler answered it.
void InjectColor(http::Request& r, const core::Context& ctx, const http::Handler& handler,
                 http::ResponseWriter& w, const Lookup& be);

// Same frame; makes every response block name the user's calendar-home-set and
// addressbook-home-set in a 200 propstat where it does not mention them yet.
void HandleDiscoveryPropfind(http::Request& r, const core::Context& ctx,
                             const http::Handler& handler, http::ResponseWriter& w,
                             const Lookup& homes);

}  // namespace rewrite
