/*
 * Each message becomes a stamped line in a string, which goes to standard error in one locked
 * write, so lines of different threads do not mix. LogOperationEach first checks an atomic level,
 * then escapes the name and paths before formatting. Placeholders are filled from arguments
 * already turned into text.
 */
#include "core/logger.hpp"

#include <atomic>
#include <ctime>
#include <mutex>

namespace core {

namespace {
// Built on first use, so logging works even during another file's static initialisation.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::atomic<LogLevel> level{LogLevel::Info};
}  // namespace

void SetLogLevel(LogLevel l) { level.store(l, std::memory_order_relaxed); }

LogLevel CurrentLogLevel() { return level.load(std::memory_order_relaxed); }

namespace {

// "2006/01/02 15:04:05 " in local time.
std::string stampNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

void appendLine(std::string& out, std::string_view stamp, std::string_view message) {
  out.append(stamp);
  out.append(message);
  // A message that brings its own newline gets no second one; an empty message still ends its
  // stamp's line.
  if (out.back() != '\n') out.push_back('\n');
}

void writeOut(const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line;
  appendLine(line, stampNow(), message);
  writeOut(line);
}

void LogLines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  const std::string stamp = stampNow();
  std::string lines;
  for (const std::string& m : messages) appendLine(lines, stamp, m);
  writeOut(lines);
}

void LogOperationEach(std::string_view userName, std::string_view operation,
                      const std::vector<std::string>& paths) {
  if (!OperationsLogged()) return;
  const std::string user = EscapeForLog(userName);
  std::vector<std::string> lines;
  lines.reserve(paths.size());
  for (const std::string& path : paths) {
    lines.push_back(Sprintf("[user: %s] %s %s", user, operation, EscapeForLog(path)));
  }
  LogLines(lines);
}

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Unsigned, since a negative char would put UTF-8 bytes below 0x20 and escape them. A newline
  // (0x0a) becomes `\x0a`; doubling backslashes keeps that distinct from the same characters typed
  // literally.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace detail {
// Any verb takes the next argument, whatever its letter; surplus arguments are dropped. Inserted
// text is not scanned again, so a "%s" inside an argument stays literal.
std::string FormatPrintf(std::string_view format, const std::string* args, std::size_t count) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < count) {
      out += args[next++];
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}
}  // namespace detail

}  // namespace core
