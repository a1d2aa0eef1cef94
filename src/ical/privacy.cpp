#include "ical/privacy.hpp"

#include <array>

#include "ical/ical.hpp"
#include "ical/names.hpp"

namespace ical {
namespace {

// What a redacted item keeps: enough to show a busy block at the right times, including every
// occurrence of a series and which instance an override replaces.
constexpr std::array<const char*, 16> kPropsToKeep = {
    "UID",   "DTSTAMP",   "DTSTART",       "DTEND",    "DURATION",         "CLASS",
    "DUE",   "COMPLETED", "STATUS",        "PRIORITY", "PERCENT-COMPLETE", "RRULE",
    "RDATE", "EXDATE",    "RECURRENCE-ID", "TRANSP"};

ComponentPtr redacted(const Component& item, const std::string& summary) {
  auto copy = std::make_shared<Component>();
  copy->name = item.name;
  for (const char* name : kPropsToKeep) {
    auto it = item.props.find(name);
    if (it != item.props.end() && !it->second.empty()) copy->props.emplace(it->first, it->second);
  }
  copy->set("SUMMARY", summary);
  return copy;
}

}  // namespace

ComponentPtr FilterCalendar(std::string_view userName, std::string_view ownerName,
                            std::string_view mode, const ComponentPtr& original,
                            std::string_view defaultClass, std::string_view redactionText) {
  if (!original) return nullptr;
  // An empty name is nobody (the public feed), never the owner.
  if ((!userName.empty() && userName == ownerName) || mode == "owner" || mode == "read-write") {
    return original;
  }
  auto filtered = std::make_shared<Component>();
  filtered->name = "VCALENDAR";
  filtered->props = original->props;
  const std::string summary = EscapeText(redactionText);
  bool anyItem = false;
  for (const ComponentPtr& child : original->children) {
    if (!child) continue;
    // Time zone definitions are no one's private matter; everything else (journals, free/busy
    // and unknown components too) is judged by its class.
    if (child->name == "VTIMEZONE") {
      filtered->children.push_back(child);
      continue;
    }
    const Property* cls = child->prop("CLASS");
    const std::string klass = cls ? UpperName(cls->value) : std::string(defaultClass);
    if (klass == "PUBLIC") {
      filtered->children.push_back(child);
      anyItem = true;
    } else if (klass == "CONFIDENTIAL") {
      filtered->children.push_back(redacted(*child, summary));
      anyItem = true;
    }
  }
  // Time zones alone would still tell that a hidden item exists.
  if (!anyItem) return nullptr;
  return filtered;
}

}  // namespace ical
