/*
 * Decides whether a request's Accept fields ask for one media type by name. Each field is cut at
 * commas into elements, and each element at semicolons into the type and its parameters, by the
 * same quote-aware splitter. A matching element with a zero weight is passed over, and a later one
 * may still match.
 */
#include "http/accept.hpp"

#include <string>
#include <vector>

namespace http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parts of `value` between `sep`, quoted strings (RFC 9110 5.6.4) kept whole.
std::vector<std::string_view> split(std::string_view value, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Skips the escaped byte, so that an escaped quotation mark does not end the quoted string.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      parts.push_back(trim(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  // Runs for empty input too, so there is at least one part and callers may use front().
  parts.push_back(trim(value.substr(start)));
  return parts;
}

// RFC 9110 12.4.2: "0", "0.", "0.0", "0.00" and "0.000" are the zero weight.
bool isZeroWeight(std::string_view q) {
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  // The leading "0" is gone, so four bytes allow ".000" at most; "0.001" passes here but fails the
  // digit test below.
  if (q.front() != '.' || q.size() > 4) return false;
  return q.substr(1).find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

bool NamesMediaType(const Headers& headers, std::string_view mediaType) {
  for (const std::string& field : headers.values("Accept")) {
    for (std::string_view element : split(field, ',')) {
      std::vector<std::string_view> parts = split(element, ';');
      if (!EqualsIgnoreCase(parts.front(), mediaType)) continue;
      bool refused = false;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].size() >= 2 && EqualsIgnoreCase(parts[i].substr(0, 2), "q=")) {
          refused = isZeroWeight(trim(parts[i].substr(2)));
        }
      }
      if (!refused) return true;
    }
  }
  return false;
}

}  // namespace http
