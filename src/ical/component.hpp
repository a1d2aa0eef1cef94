#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ical {

// Parameter name (upper case) to its values, in the order given. Sorted by name, which is the
// order the writer emits them in.
using ParamMap = std::map<std::string, std::vector<std::string>>;

// One content line: NAME;PARAM=v1,v2:value. The value is kept raw (escapes unresolved).
struct Property {
  std::string name;  // upper case
  ParamMap params;
  std::string value;

  // First value of parameter `name` (upper case), or "" when absent.
  std::string param(std::string_view name) const;
  // Replaces all values of parameter `name` by `value`.
  void setParam(const std::string& name, std::string value);
};

using PropertyList = std::vector<Property>;

struct Component;
using ComponentPtr = std::shared_ptr<Component>;

// An iCalendar component (VCALENDAR, VEVENT, VALARM, ...) or a vCard (VCARD). Properties are
// keyed by upper-case name; several properties of one name keep their order in the list.
// Children are shared pointers so that a filtered view can hold the input's children unchanged.
struct Component {
  std::string name;  // upper case
  std::map<std::string, PropertyList> props;
  std::vector<ComponentPtr> children;

  // First property of that name, or nullptr.
  const Property* prop(std::string_view name) const;
  Property* prop(std::string_view name);
  // Raw value of the first property of that name, or "".
  std::string value(std::string_view name) const;
  // Replaces every property of that name by one with `value` and no parameters.
  void set(const std::string& name, std::string value);
  // Appends a property after those of the same name.
  void add(Property p);
};

}  // namespace ical
