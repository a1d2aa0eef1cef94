#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The label values of the request metrics. Each comes from a fixed list, whatever a client
// sends, so that no client can grow the number of series.
namespace metrics {

// The methods of HTTP (RFC 9110 9.3, RFC 5789), WebDAV (RFC 4918 9, RFC 3744 8.1) and CalDAV
// (RFC 4791 5.3.1) and REPORT (RFC 3253 3.6); then "other" and "none".
inline constexpr std::array<std::string_view, 19> kMethods{
    "GET",      "HEAD",      "POST",  "PUT",        "DELETE", "OPTIONS", "PATCH",
    "PROPFIND", "PROPPATCH", "MKCOL", "MKCALENDAR", "REPORT", "COPY",    "MOVE",
    "LOCK",     "UNLOCK",    "ACL",   "other",      "none"};

// The routes the router names (http::Request::route); then "other" and "none".
inline constexpr std::array<std::string_view, 10> kRoutes{
    "caldav",     "carddav", "feed",    "respond", "principal",
    "well-known", "health",  "account", "other",   "none"};

// The index in kMethods of `method`: itself when listed (methods are case-sensitive, so "get"
// is not GET), "none" when empty (an answer the server gave before it read a request head),
// "other" otherwise.
std::size_t MethodIndex(std::string_view method);

// The index in kRoutes of `route`: itself when listed, "none" when empty (no router saw the
// request), "other" otherwise.
std::size_t RouteIndex(std::string_view route);

}  // namespace metrics
