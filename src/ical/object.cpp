/*
 * Brings calendar user addresses to one comparable form and reads the attendee list and the UID
 * from a calendar tree. Both readers look at the calendar's direct children only, so properties of
 * components nested in an item do not count.
 */
#include "ical/object.hpp"

#include <algorithm>

#include "core/ascii.hpp"

namespace ical {

namespace {

constexpr std::string_view kMailto = "mailto:";

}  // namespace

std::string NormalizeAddress(std::string_view value) {
  std::string lower = core::LowerAscii(value);
  // Runs after the lower-casing, so "MAILTO:" goes too.
  if (lower.starts_with(kMailto)) lower.erase(0, kMailto.size());
  return lower;
}

std::vector<std::string> AttendeeAddresses(const Component& cal) {
  std::vector<std::string> out;
  for (const ComponentPtr& child : cal.children) {
    if (!child) continue;
    const auto it = child->props.find("ATTENDEE");
    if (it == child->props.end()) continue;
    for (const Property& a : it->second) out.push_back(NormalizeAddress(a.value));
  }
  // std::unique drops only adjacent duplicates, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string CalendarObjectUid(const Component& cal) {
  for (const ComponentPtr& child : cal.children) {
    if (child && child->name != "VTIMEZONE") return child->value("UID");
  }
  return "";
}

}  // namespace ical
