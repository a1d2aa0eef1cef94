#include "ical/ical.hpp"

#include <string>
#include <string_view>

namespace ical {

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
      case ';':
      case ',':
        out += '\\';
        out += c;
        break;
      case '\r':
        // CR LF and a lone CR are one line break each.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char next = text[i + 1];
    switch (next) {
      case '\\':
      case ';':
      case ',':
        out += next;
        ++i;
        break;
      case 'n':
      case 'N':
        out += '\n';
        ++i;
        break;
      default:
        // Not an escape of RFC 5545 3.3.11: keep the backslash so that nothing is lost.
        out += c;
    }
  }
  return out;
}

}  // namespace ical
