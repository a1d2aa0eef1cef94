#include "ical/privacy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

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

// The first CLASS value upper-cased; nullopt without one.
std::optional<std::string> classOf(const Component& item) {
  const Property* cls = item.prop("CLASS");
  if (!cls) return std::nullopt;
  return UpperName(cls->value);
}

bool shownClass(std::string_view klass) { return klass == "PUBLIC" || klass == "CONFIDENTIAL"; }

}  // namespace

ComponentPtr FilterCalendar(std::string_view userName, std::string_view ownerName,
                            std::string_view mode, const ComponentPtr& original,
                            std::string_view defaultClass, std::string_view redactionText) {
  if (!original) return nullptr;
  if (SeesWhole(userName, ownerName, mode)) return original;
  return RedactCalendar(original, defaultClass, redactionText);
}

ComponentPtr RedactCalendar(const ComponentPtr& original, std::string_view defaultClass,
                            std::string_view redactionText) {
  if (!original) return nullptr;
  // A calendar whose items are all public is shown as it is: nothing to copy.
  const auto shownWhole = [&](const ComponentPtr& child) {
    return child && (child->name == "VTIMEZONE" ||
                     classOf(*child).value_or(std::string(defaultClass)) == "PUBLIC");
  };
  const bool anyItemAtAll =
      std::any_of(original->children.begin(), original->children.end(),
                  [](const ComponentPtr& child) { return child && child->name != "VTIMEZONE"; });
  if (anyItemAtAll && std::all_of(original->children.begin(), original->children.end(), shownWhole))
    return original;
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
    const std::string klass = classOf(*child).value_or(std::string(defaultClass));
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

bool SeesWhole(std::string_view userName, std::string_view ownerName, std::string_view mode) {
  // An empty name is nobody (the public feed), never the owner.
  return (!userName.empty() && userName == ownerName) || mode == "owner" || mode == "read-write";
}

std::string ReaderClass(const Component& vcalendar) {
  std::optional<std::string> best;
  for (const ComponentPtr& child : vcalendar.children) {
    if (!child || child->name == "VTIMEZONE") continue;
    // An empty value hides like any unknown one; "" stands for none.
    std::string klass = classOf(*child).value_or("");
    if (klass.empty() && child->prop("CLASS")) klass = "X-";
    if (shownClass(klass)) return klass;
    if (!best || (klass.empty() && !best->empty())) best = std::move(klass);
  }
  return best ? *best : "PRIVATE";
}

bool ClassShown(std::string_view readerClass, std::string_view defaultClass) {
  return shownClass(readerClass.empty() ? defaultClass : readerClass);
}

}  // namespace ical
