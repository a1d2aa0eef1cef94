#pragma once

#include <optional>
#include <string>

#include "core/context.hpp"
#include "http/headers.hpp"

namespace http {

// One HTTP request as the router and the protocol handlers see it. No socket is reachable from
// here: the server reads the whole request (body capped) before handing it over.
struct Request {
  std::string method;    // the method token as sent: "GET", "PROPFIND", "MKCALENDAR", ...
  std::string target;    // the raw request target, e.g. "/alice/calendars/work/?x=1"
  std::string path;      // percent-decoded path of the target, without the query
  std::string rawQuery;  // the query without "?", undecoded
  std::string host;      // the Host header (or the authority of an absolute target)
  std::string scheme;    // scheme of an absolute-form target; usually empty
  Headers headers;
  std::string body;
  core::Context ctx;
  // The user whose credentials in the Authorization field the server's head check has verified
  // before the body was read, so that the handler does not verify them again. Never read from
  // the wire.
  std::optional<std::string> verifiedUser;
  // What the router took the request for ("caldav", "feed", ...): a label for the access log and
  // the metrics, empty until the router has looked at the path.
  std::string route;
};

}  // namespace http
