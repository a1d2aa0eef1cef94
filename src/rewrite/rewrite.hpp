#pragma once

#include "core/context.hpp"
#include "dav/backend.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace rewrite {

// Runs `handler` (the CalDAV handler) into a buffer with ctx as the request's context, adds
// calendar-color (Apple and CalDAV namespaces), calendar-order 0 and a clock-based getctag to
// every response block whose href names a calendar with a configured colour, and sends the
// result with a matching Content-Length.
void InjectColor(http::Request& r, const core::Context& ctx, const http::Handler& handler,
                 http::ResponseWriter& w, const dav::CalendarBackend& be);

// Same frame; makes every response block name the user's calendar-home-set and
// addressbook-home-set in a 200 propstat where it does not mention them yet.
void HandleDiscoveryPropfind(http::Request& r, const core::Context& ctx,
                             const http::Handler& handler, http::ResponseWriter& w,
                             const dav::CalendarBackend& cal, const dav::AddressBookBackend& book);

}  // namespace rewrite
