/*
 * Reads and edits the property and parameter maps, passing each key through UpperName on lookup
 * and on insertion so both sides agree.
 */
#include "ical/component.hpp"

#include "ical/names.hpp"

namespace ical {

std::string Property::param(std::string_view key) const {
  auto it = params.find(UpperName(key));
  if (it == params.end() || it->second.empty()) return {};
  return it->second.front();
}

void Property::setParam(const std::string& key, std::string text) {
  auto& values = params[UpperName(key)];
  values.clear();
  values.push_back(std::move(text));
}

const Property* Component::prop(std::string_view key) const {
  auto it = props.find(UpperName(key));
  // A key can remain with an empty list, on which front() would be undefined.
  if (it == props.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

Property* Component::prop(std::string_view key) {
  auto it = props.find(UpperName(key));
  if (it == props.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string Component::value(std::string_view key) const {
  const Property* p = prop(key);
  return p ? p->value : std::string();
}

void Component::set(const std::string& key, std::string text) {
  std::string upper = UpperName(key);
  // Must come before `upper` is moved from below.
  auto& list = props[upper];
  list.clear();
  list.push_back(Property{std::move(upper), {}, std::move(text)});
}

void Component::add(Property p) {
  p.name = UpperName(p.name);
  // std::move only casts, so p.name is still intact when it picks the list.
  props[p.name].push_back(std::move(p));
}

}  // namespace ical
