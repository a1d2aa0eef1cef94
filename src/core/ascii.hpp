#pragma once

#include <string>
#include <string_view>

namespace core {

// ASCII lower case; other bytes (UTF-8 included) are kept as they are.
inline std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace core
