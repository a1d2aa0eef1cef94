/*
 * Reads an entity-tag header in one scan from left to right. The result is an absent condition, a
 * lone "*", or a list of tags as written, quotation marks included.
 */
#include "http/conditional.hpp"

namespace http {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

core::TagCondition ParseTagCondition(std::string_view value, bool weakComparison) {
  core::TagCondition c;
  while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  if (value.empty()) return c;
  // Set before any tag is read: W/"a" under strong comparison gives a present condition without
  // tags, not an absent one.
  c.present = true;
  if (value == "*") {
    c.any = true;
    return c;
  }
  std::size_t i = 0;
  while (i < value.size()) {
    if (isSpace(value[i]) || value[i] == ',') {
      ++i;
      continue;
    }
    bool weak = false;
    if (value.compare(i, 2, "W/") == 0) {
      weak = true;
      i += 2;
    }
    std::size_t end;
    if (i < value.size() && value[i] == '"') {
      // Looking for the closing quote keeps a comma inside a tag from splitting it; an
      // unterminated tag takes the rest of the value.
      end = value.find('"', i + 1);
      end = end == std::string_view::npos ? value.size() : end + 1;
    } else {
      end = value.find(',', i);
      if (end == std::string_view::npos) end = value.size();
    }
    std::string_view tag = value.substr(i, end - i);
    while (!tag.empty() && isSpace(tag.back())) tag.remove_suffix(1);
    if (!tag.empty() && (!weak || weakComparison)) c.tags.emplace_back(tag);
    i = end;
  }
  return c;
}

}  // namespace http
