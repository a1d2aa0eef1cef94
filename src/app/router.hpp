#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "http/handler.hpp"

namespace app {

// Everything routeRequest hands requests to. main wires these to the backend, the protocol
// handlers and the rewriters; tests wire them to recorders.
struct RouteTargets {
  std::function<core::Result<bool>(const core::Context&, const std::string& user,
                                   const std::string& password)>
      verifyUser;
  http::Handler publicFeed;  // paths under "<base>/public/", no authentication
  http::Handler respond;     // "<base>/respond", the invitation links
  http::Handler health;      // "<base>/healthz" and "<base>/readyz", no authentication
  http::Handler account;     // GET/HEAD of the root or the principal from a browser
  http::Handler caldav;
  http::Handler carddav;
  // (request, principal context, CalDAV handler, writer)
  std::function<void(http::Request&, const core::Context&, const http::Handler&,
                     http::ResponseWriter&)>
      injectColor;
  std::function<void(http::Request&, const core::Context&, const http::Handler&,
                     http::ResponseWriter&)>
      discovery;
};

class Router {
 public:
  // `publicURL` is public_url parsed once at start (nullopt when it did not parse).
  Router(const config::Config& cfg, std::optional<core::Url> publicURL, RouteTargets targets);

  // The handler of every request: canonical paths, proxy rewriting, public feeds, HTTP Basic
  // authentication, the principal context, well-known redirects, dispatch by path and method.
  void routeRequest(http::ResponseWriter& w, http::Request& r) const;

  // The part of routeRequest that needs no body, for the server's head check: proxy rewriting,
  // canonical paths, the methods of public feeds, the health paths and HTTP Basic
  // authentication. False when it
  // answered the request itself (401, 405, a redirect, ...). Verified credentials are recorded
  // in r.verifiedUser, and routeRequest then takes them without verifying them again.
  bool checkHead(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::string base_;  // the base path of public_url, computed once
  std::optional<core::Url> publicURL_;
  RouteTargets t_;
};

// Decodes an "Authorization: Basic ..." value into user and password; nullopt when the value is
// not a well-formed Basic header.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(const std::string& header);

}  // namespace app
