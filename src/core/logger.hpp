#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core {

// Writes one line to standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "). Writes are serialised across threads.
void LogLine(std::string_view message);
// Several lines as LogLine writes each, with one time stamp and in one write: a request that
// names many operations at once (a multiget of hundreds of objects) pays for one write.
void LogLines(const std::vector<std::string>& messages);

// Replaces control characters (and the backslash) in text taken from a request by visible
// escapes, so one request cannot forge or split log lines.
std::string EscapeForLog(std::string_view text);

// printf-style logging: Logf("auth failed for %s", user). Only %s, %d and %v (same as %s) and %%
// are understood; arguments are formatted with their ordinary text form.
template <class... Args>
void Logf(std::string_view format, const Args&... args);

// How much the log holds. Info: every line. Warn: no per-operation lines (LogOperation), which
// name each operation of each request; errors, warnings and the access log stay.
enum class LogLevel { Info, Warn };

// Set once at start-up, before other threads log; Info until then.
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();

// Whether the lines about single operations are written (level Info): a caller that makes many
// of them at once asks first, so that it formats none when they are not.
inline bool OperationsLogged() { return CurrentLogLevel() == LogLevel::Info; }

// Logf for a line about one operation of one request ("[user: %s] GetCalendarObject %s"):
// written at level Info only (and only then formatted).
template <class... Args>
void LogOperation(std::string_view format, const Args&... args);

// One line about an operation per path ("[user: <name>] <operation> <path>", the name and the
// paths escaped), written at once (LogLines) at level Info only.
void LogOperationEach(std::string_view userName, std::string_view operation,
                      const std::vector<std::string>& paths);

namespace detail {
std::string FormatPrintf(std::string_view format, const std::string* args, std::size_t count);
template <class T>
std::string toText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires { v.text(); }) {
    return std::string(v.text());
  } else {
    return std::to_string(v);
  }
}
}  // namespace detail

// Sprintf("owner %s not found: %v", owner, err) with the same rules as Logf.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::string texts[sizeof...(Args) + 1] = {detail::toText(args)..., std::string()};
  return detail::FormatPrintf(format, texts, sizeof...(Args));
}

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}

template <class... Args>
void LogOperation(std::string_view format, const Args&... args) {
  if (OperationsLogged()) Logf(format, args...);
}

}  // namespace core
