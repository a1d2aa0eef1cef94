#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "dav/webdav.hpp"
#include "ical/component.hpp"
#include "ical/ical.hpp"

// What the CalDAV and CardDAV adapters share: turning the backend's resources (calendar objects
// or contacts, whose parsed form sits in the member `data`) and collections into the core's
// records.
namespace dav::adapter {

// A PUT body read under the object limits. Text that does not read, or whose top component is
// not `top`, is a plain error ("invalid <kind> object: ..."); an object past a limit is a 403
// naming `tooLarge`, read no further than the line that passed it.
inline core::Result<ical::ComponentPtr> ReadObject(ical::LimitedParse parsed, std::string_view kind,
                                                   std::string_view top, const QName& tooLarge) {
  const std::string prefix = "invalid " + std::string(kind) + " object: ";
  if (parsed.overLimit) {
    return core::conditionError(403, {tooLarge.ns, tooLarge.name, ""},
                                "object too large: " + parsed.object.error().text());
  }
  if (!parsed.object) return core::plainError(prefix + parsed.object.error().text());
  if (!*parsed.object || (*parsed.object)->name != top)
    return core::plainError(prefix + "expected " + std::string(top));
  return std::move(parsed.object);
}

template <class Resource>
ObjectRecord ToRecord(Resource r, ical::ComponentPtr Resource::*data) {
  ObjectRecord o{std::move(r.Path), std::move(r.ETag), std::move(r.*data), std::move(r.Text)};
  o.writable = r.Writable;
  o.created = r.Created;
  if constexpr (requires { r.ScheduleTag; }) o.scheduleTag = std::move(r.ScheduleTag);
  return o;
}

template <class Resource>
core::Result<ObjectRecord> ToRecord(core::Result<Resource> r, ical::ComponentPtr Resource::*data) {
  if (!r) return core::fail(std::move(r).error());
  return ToRecord(std::move(*r), data);
}

template <class Resource>
core::Result<std::vector<ObjectRecord>> ToRecords(core::Result<std::vector<Resource>> list,
                                                  ical::ComponentPtr Resource::*data) {
  if (!list) return core::fail(std::move(list).error());
  std::vector<ObjectRecord> out;
  out.reserve(list->size());
  for (Resource& r : *list) out.push_back(ToRecord(std::move(r), data));
  return out;
}

template <class Resource>
std::vector<core::Result<ObjectRecord>> ToRecords(std::vector<core::Result<Resource>> list,
                                                  ical::ComponentPtr Resource::*data) {
  std::vector<core::Result<ObjectRecord>> out;
  out.reserve(list.size());
  for (core::Result<Resource>& r : list) out.push_back(ToRecord(std::move(r), data));
  return out;
}

// The collections of a listing, each as `describe` makes its record.
template <class Collection>
core::Result<std::vector<CollectionRecord>> ToCollections(
    core::Result<std::vector<Collection>> list, CollectionRecord (*describe)(const Collection&)) {
  if (!list) return core::fail(std::move(list).error());
  std::vector<CollectionRecord> out;
  out.reserve(list->size());
  for (const Collection& c : *list) out.push_back(describe(c));
  return out;
}

template <class Collection>
core::Result<CollectionRecord> ToCollection(core::Result<Collection> c,
                                            CollectionRecord (*describe)(const Collection&)) {
  if (!c) return core::fail(std::move(c).error());
  return describe(*c);
}

}  // namespace dav::adapter
