/*
 * Turns one answered request into a single log line and hands it to the logger.
 */
#include "app/access_log.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/logger.hpp"

namespace app {

namespace {

// Keeps the column filled when a value is empty, so later columns don't shift.
std::string field(std::string_view value) {
  return value.empty() ? std::string("-") : core::EscapeForLog(value);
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
