/*
 * Splits URL references into decoded parts and puts them back together, and holds the
 * percent-encoding helpers for that. ParseUrl lets Boost.URL check the syntax, then decodes the
 * path itself with PercentDecode; Url::toString reverses this through EscapePath. The host and
 * query stay in their encoded form throughout, so toString writes them back unchanged.
 */
#include "core/url.hpp"

#include <array>

// Boost.URL is header-only; its implementation is compiled here, once for the whole program.
#include <boost/url.hpp>
#include <boost/url/src.hpp>

namespace core {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Url> ParseUrl(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  Url out;
  out.scheme = std::string(u.scheme());
  out.hasAuthority = u.has_authority();
  if (u.has_authority()) {
    out.host = std::string(u.encoded_host_and_port());
  }
  auto decoded = PercentDecode(std::string_view(u.encoded_path().data(), u.encoded_path().size()));
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  // A bare "?" leaves rawQuery empty, just like no query, so toString writes "a?" back as "a".
  if (u.has_query()) out.rawQuery = std::string(u.encoded_query());
  return out;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !host.empty()) out += "//" + host;
  out += EscapePath(path);
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15; a negative char from a non-ASCII byte
  // would index outside kHex.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  EscapePathTo(out, path);
  return out;
}

void EscapePathTo(std::string& out, std::string_view path) {
  // What a path segment keeps as it is (RFC 3986 3.3: unreserved, sub-delims, ":", "@"), and "/".
  static const auto kKept = [] {
    // Built once, on the first call, so the scan below costs one table lookup per byte.
    std::array<bool, 256> kept{};
    for (int c = 0; c < 256; ++c)
      kept[static_cast<std::size_t>(c)] = isUnreserved(static_cast<unsigned char>(c));
    for (unsigned char c : std::string_view("/:@!$&'()*+,;=")) kept[c] = true;
    return kept;
  }();
  std::size_t i = 0;
  while (i < path.size()) {
    // Copies the longest run of kept bytes in one append, then escapes the single byte that ended
    // it: "a b" appends "a", "%20" and "b".
    std::size_t run = i;
    while (run < path.size() && kKept[static_cast<unsigned char>(path[run])]) ++run;
    out.append(path.data() + i, run - i);
    if (run == path.size()) break;
    const auto c = static_cast<unsigned char>(path[run]);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
    i = run + 1;
  }
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so i + 2 = 2 fails, while "%41" has
    // size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi is 2 and lo is 15, giving 47, the byte "/".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace core
