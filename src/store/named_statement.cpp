/*
 * Turns named parameters into numbered ones in two steps: Of scans the text once and keeps the
 * distinct names, and params later walks those names to line up a call's values.
 */
#include "store/named_statement.hpp"

#include <algorithm>

namespace store {

namespace {

bool startsName(char c) { return c >= 'a' && c <= 'z'; }
bool inName(char c) { return startsName(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

core::Result<NamedStatement> NamedStatement::Of(std::string_view text) {
  NamedStatement out;
  out.text_.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out.text_ += text[i++];
      continue;
    }
    std::size_t end = i + 1;
    // The scan knows no SQL quoting, so a "$" inside a string literal needs a name too.
    if (end == text.size() || !startsName(text[end]))
      return core::plainError("unnamed parameter in: " + std::string(text));
    while (end < text.size() && inName(text[end])) ++end;
    const std::string name(text.substr(i + 1, end - i - 1));
    auto known = std::find(out.names_.begin(), out.names_.end(), name);
    // A repeated name keeps its first number: "$a, $b, $a" becomes "$1, $2, $1".
    if (known == out.names_.end()) known = out.names_.insert(out.names_.end(), name);
    out.text_ += "$" + std::to_string(known - out.names_.begin() + 1);
    i = end;
  }
  return out;
}

core::Result<std::vector<pg::Param>> NamedStatement::params(NamedParams values) const {
  std::vector<pg::Param> out;
  out.reserve(names_.size());
  for (const std::string& name : names_) {
    auto given = std::find_if(values.begin(), values.end(),
                              [&](const NamedParam& v) { return v.name == name; });
    if (given == values.end())
      return core::plainError("no value for parameter $" + name + " of: " + text_);
    // Names are distinct here, so no value is moved from twice; of values given twice under one
    // name the first counts.
    out.push_back(std::move(given->value));
  }
  return out;
}

}  // namespace store
