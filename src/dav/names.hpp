#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dav {

inline constexpr std::string_view kNsDav = "DAV:";
inline constexpr std::string_view kNsCalDav = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kNsCardDav = "urn:ietf:params:xml:ns:carddav";
inline constexpr std::string_view kNsApple = "http://apple.com/ns/ical/";
inline constexpr std::string_view kNsCalendarServer = "http://calendarserver.org/ns/";

// An XML element name resolved to its namespace URI ("" for no namespace).
struct QName {
  std::string ns;
  std::string name;

  bool is(std::string_view n, std::string_view local) const { return ns == n && name == local; }
  friend bool operator==(const QName&, const QName&) = default;
};

// For hash sets and maps of names: namespace and local name together.
struct QNameHash {
  std::size_t operator()(const QName& q) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(q.ns);
    return h ^
           (std::hash<std::string_view>{}(q.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace dav
