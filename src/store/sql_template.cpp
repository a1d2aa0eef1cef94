/*
 * Expands placeholders in one pass from left to right; what is put in is not scanned again, so an
 * "@" inside a name stays.
 */
#include "store/sql_template.hpp"

namespace store {

core::Result<std::string> FillTemplate(std::string_view text,
                                       const std::map<char, std::string>& names) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@') {
      out += text[i];
      continue;
    }
    // An "@" at the end looks up '\0'; the error shows it bare.
    const char letter = i + 1 < text.size() ? text[i + 1] : '\0';
    auto it = names.find(letter);
    if (it == names.end()) {
      std::string shown = letter ? std::string(1, letter) : std::string();
      return core::plainError("unknown placeholder @" + shown + " in: " + std::string(text));
    }
    out += it->second;
    ++i;
  }
  return out;
}

}  // namespace store
