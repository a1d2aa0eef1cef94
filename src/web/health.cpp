#include "web/health.hpp"

#include <string_view>

#include "core/logger.hpp"
#include "http/response.hpp"

namespace web {

namespace {

constexpr std::string_view kMethods = "GET, HEAD";
constexpr std::string_view kUnavailable = "database unavailable";

void writeLine(http::ResponseWriter& w, int status, std::string_view line) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // A probe must see the server's state now, not a cached answer.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(line);
  w.write("\n");
}

}  // namespace

HealthHandler::HealthHandler(const DatabasePing& db) : db_(db) {}

void HealthHandler::serve(http::ResponseWriter& w, http::Request& r) const {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", std::string(kMethods));
    http::WriteError(w, 405, "Method Not Allowed");
    return;
  }
  if (!r.path.ends_with("/readyz")) {
    writeLine(w, 200, "ok");
    return;
  }
  auto pinged = db_.Ping();
  if (pinged) {
    if (!ready_.exchange(true)) core::Logf("readiness: the database answers again");
    writeLine(w, 200, "ready");
    return;
  }
  if (ready_.exchange(false))
    core::Logf("readiness: the database does not answer: %v", pinged.error());
  // The server's own deadline texts name no host, user or password; the database's may.
  const std::string reason =
      pinged.error().status() ? pinged.error().text() : std::string(kUnavailable);
  writeLine(w, 503, "not ready: " + reason);
}

}  // namespace web
