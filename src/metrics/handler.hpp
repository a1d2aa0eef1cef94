#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "metrics/exporter.hpp"

namespace metrics {

// The exposition's content type (text format 0.0.4).
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Answers a request to the metrics address: GET or HEAD of /metrics with the exposition; any
// other method there 405 "Method Not Allowed: use GET or HEAD" with Allow; any other path 404
// "Not Found: only /metrics is served here". A scrape that cannot be rendered is logged and
// answered 500.
void ServeMetrics(http::ResponseWriter& w, const http::Request& r, const Exporter& exporter);

}  // namespace metrics
