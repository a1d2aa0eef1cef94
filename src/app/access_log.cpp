#include "app/access_log.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/logger.hpp"
#include "core/url.hpp"

namespace app {

namespace {

// Fields are separated by spaces, and a decoded path or a user's name may hold one, or a byte
// that a log viewer takes for a line break (U+2028): every byte outside the characters a path
// keeps as they are is percent-encoded, so that one field stays one field.
std::string field(std::string_view value) {
  if (value.empty()) return "-";
  if (value == "-") return "%2D";
  return core::EscapePath(value);
}

// Milliseconds with one decimal: "12.4".
std::string milliseconds(std::chrono::steady_clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  char out[32];
  // Rounds rather than cuts: 12.36 ms gives "12.4".
  std::snprintf(out, sizeof out, "%.1f", ms);
  return out;
}

}  // namespace

std::string AccessLine(const http::Answered& a) {
  return core::Sprintf("access: %s %s %d %d %sms %s", field(a.method), field(a.path), a.status,
                       a.bytesOut, milliseconds(a.elapsed), field(a.user));
}

void LogAccess(const http::Answered& a) { core::LogLine(AccessLine(a)); }

}  // namespace app
