#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// A parsed URL reference (absolute URL or relative reference, RFC 3986).
struct Url {
  std::string scheme;    // "" for a relative reference
  std::string host;      // host with ":port" when one is given; "" when there is no authority
  std::string path;      // percent-decoded path
  std::string rawQuery;  // query without "?", undecoded
  bool hasAuthority = false;

  // Re-assembled text: scheme "://" host, then the path percent-encoded where needed, then the
  // query.
  std::string toString() const;
};

// Parses `text` as a URL reference; nullopt when it is not one.
std::optional<Url> ParseUrl(std::string_view text);

// Escaping for a URL query component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// Percent-encodes a decoded path for use as an href: unreserved characters, sub-delims, ":",
// "@" and "/" stay as they are.
std::string EscapePath(std::string_view path);
// EscapePath(path) appended to `out`.
void EscapePathTo(std::string& out, std::string_view path);

// Decodes %XX escapes; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace core
