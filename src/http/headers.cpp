/*
 * Keeps header fields in a flat list in insertion order and finds them by a linear scan that
 * ignores ASCII letter case. Lookups return copies, so a result outlives later changes to the
 * list. The file also builds the download header value, making a plain and a percent-encoded name
 * in one pass.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, without the locale; bytes above 0x7F must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AttachmentDisposition(std::string_view fileName) {
  static constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string plain;
  std::string encoded;
  for (const char c : fileName) {
    // Unsigned, because a negative char would make the shift below index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Works per byte: a UTF-8 "é" (C3 A9) gives "__" here and "%C3%A9" in the encoded form.
    plain += b < 0x20 || b > 0x7e || c == '"' || c == '\\' || c == '%' ? '_' : c;
    if (alnum || kAttrChars.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0xf];
    }
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (plain != fileName) value += "; filename*=UTF-8''" + encoded;
  return value;
}

// An absent field and an empty one look alike here; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  // The name is read again after this removal, so it must not view a name stored in this list.
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

}  // namespace http
