/*
 * Answers a scrape by checking the path, then the method, then rendering the whole exposition
 * before touching the response, so a failed render can still become an error answer instead of a
 * broken 200.
 */
#include "metrics/handler.hpp"

#include "core/logger.hpp"
#include "http/errors.hpp"

namespace metrics {

namespace {

constexpr const char* kPath = "/metrics";
constexpr const char* kMethodsAllowed = "GET, HEAD";

}  // namespace

void ServeMetrics(http::ResponseWriter& w, const http::Request& r, const Exporter& exporter) {
  if (r.path != kPath) {
    http::WriteErrorAnswer(w, core::StatusError{404, "only /metrics is served here"});
    return;
  }
  // Reached for /metrics alone: a POST to another path has already had its 404.
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", kMethodsAllowed);
    http::WriteErrorAnswer(w, core::StatusError{405, "use GET or HEAD"});
    return;
  }
  auto text = exporter.Render();
  if (!text) {
    core::Logf("metrics: %v", text.error());
    http::WriteErrorAnswer(w, text.error());
    return;
  }
  w.header().set("Content-Type", kContentType);
  w.writeHeader(200);
  w.write(*text);
}

}  // namespace metrics
