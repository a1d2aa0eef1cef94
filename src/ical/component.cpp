#include "ical/component.hpp"

#include "ical/names.hpp"

namespace ical {

std::string Property::param(std::string_view name) const {
  auto it = params.find(UpperName(name));
  if (it == params.end() || it->second.empty()) return {};
  return it->second.front();
}

void Property::setParam(const std::string& name, std::string value) {
  auto& values = params[UpperName(name)];
  values.clear();
  values.push_back(std::move(value));
}

const Property* Component::prop(std::string_view name) const {
  auto it = props.find(UpperName(name));
  if (it == props.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

Property* Component::prop(std::string_view name) {
  auto it = props.find(UpperName(name));
  if (it == props.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string Component::value(std::string_view name) const {
  const Property* p = prop(name);
  return p ? p->value : std::string();
}

void Component::set(const std::string& name, std::string value) {
  std::string key = UpperName(name);
  auto& list = props[key];
  list.clear();
  list.push_back(Property{std::move(key), {}, std::move(value)});
}

void Component::add(Property p) {
  p.name = UpperName(p.name);
  props[p.name].push_back(std::move(p));
}

}  // namespace ical
