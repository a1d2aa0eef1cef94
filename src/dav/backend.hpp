#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "ical/component.hpp"

namespace dav {

using core::Context;
using core::Result;

struct CalendarCollection {
  std::string Path;                                // href, ends in "/"
  std::string Name;                                // displayname; omitted when empty
  std::string Description;                         // calendar-description; omitted when empty
  std::int64_t MaxResourceSize = 0;                // omitted when <= 0
  std::vector<std::string> SupportedComponentSet;  // omitted when empty
  bool Writable = false;                           // the user may store objects in it
};

struct CalendarResource {
  std::string Path;
  std::string ETag;         // complete tag with quotes; sent unchanged
  ical::ComponentPtr Data;  // the (filtered) VCALENDAR
  bool Writable = false;    // the user may replace or delete it
  bool Created = false;     // a store made it new (not a replacement)
};

struct AddressDataType {
  std::string ContentType;
  std::string Version;
};

struct AddressBookCollection {
  std::string Path;
  std::string Name;
  std::string Description;
  std::int64_t MaxResourceSize = 0;
  std::vector<AddressDataType> SupportedAddressData;
  bool Writable = false;
};

struct ContactResource {
  std::string Path;
  std::string ETag;
  ical::ComponentPtr Card;  // the VCARD
  bool Writable = false;
  bool Created = false;
};

// Which components and properties a client asked for (calendar-data / address-data). Whole
// objects are always returned; the request is passed for completeness.
struct DataRequest {
  bool allProps = true;
  std::vector<std::string> names;
};

// The decoded filter of a calendar-query REPORT (RFC 4791 7.8).
struct CalendarQuery {
  std::string componentFilter;  // e.g. "VEVENT", "" when absent
  std::optional<std::string> timeRangeStart, timeRangeEnd;
  DataRequest data;
};

// The decoded addressbook-query REPORT (RFC 6352 8.6).
struct AddressBookQuery {
  std::string test = "anyof";
  std::vector<std::string> propFilters;  // names of the filtered properties
  std::optional<std::int64_t> limit;     // nresults
  DataRequest data;
};

// Raw If-Match / If-None-Match header values of a PUT or DELETE ("" when absent). The store
// evaluates them atomically with the write: a mismatch is a 412 status error.
struct Preconditions {
  std::string IfMatch;
  std::string IfNoneMatch;
};

// The calendar operations the CalDAV handler calls. Paths are decoded request paths (or href
// paths) as the client sent them, base path included. Failures that a client caused are status
// errors (404 missing, 403 refused, 412 precondition, 400 invalid object); anything else is 500.
class CalendarBackend {
 public:
  virtual ~CalendarBackend() = default;
  virtual Result<std::string> CurrentUserPrincipal(const Context& ctx) const = 0;
  virtual Result<std::string> CalendarHomeSetPath(const Context& ctx) const = 0;
  // The user's calendar user address (RFC 6638 2.4.1), e.g. "mailto:alice@example.org"; by
  // default there is none and the property is reported as not found.
  virtual Result<std::string> CalendarUserAddress(const Context&) const {
    return core::statusError(404, "no calendar user address");
  }
  virtual Result<std::vector<CalendarCollection>> ListCalendars(const Context& ctx) const = 0;
  virtual Result<CalendarCollection> GetCalendar(const Context& ctx,
                                                 const std::string& path) const = 0;
  virtual Result<void> CreateCalendar(const Context& ctx, const CalendarCollection& c) const = 0;
  virtual Result<std::vector<CalendarResource>> ListCalendarObjects(
      const Context& ctx, const std::string& path, const DataRequest& req) const = 0;
  virtual Result<CalendarResource> GetCalendarObject(const Context& ctx, const std::string& path,
                                                     const DataRequest& req) const = 0;
  // The objects of a calendar-multiget (RFC 4791 7.9): one result per path, in the order of
  // `paths` (duplicates included), each exactly what GetCalendarObject answers for that path.
  // A backend that can fetch several objects at once overrides this loop.
  virtual std::vector<Result<CalendarResource>> GetCalendarObjects(
      const Context& ctx, const std::vector<std::string>& paths, const DataRequest& req) const {
    std::vector<Result<CalendarResource>> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) out.push_back(GetCalendarObject(ctx, path, req));
    return out;
  }
  virtual Result<std::vector<CalendarResource>> QueryCalendarObjects(
      const Context& ctx, const std::string& path, const CalendarQuery& query) const = 0;
  virtual Result<CalendarResource> PutCalendarObject(const Context& ctx, const std::string& path,
                                                     const ical::ComponentPtr& cal,
                                                     const Preconditions& pre) const = 0;
  virtual Result<void> DeleteCalendarObject(const Context& ctx, const std::string& path,
                                            const Preconditions& pre) const = 0;
};

class AddressBookBackend {
 public:
  virtual ~AddressBookBackend() = default;
  virtual Result<std::string> CurrentUserPrincipal(const Context& ctx) const = 0;
  virtual Result<std::string> AddressBookHomeSetPath(const Context& ctx) const = 0;
  virtual Result<std::vector<AddressBookCollection>> ListAddressBooks(const Context& ctx) const = 0;
  virtual Result<AddressBookCollection> GetAddressBook(const Context& ctx,
                                                       const std::string& path) const = 0;
  virtual Result<void> CreateAddressBook(const Context& ctx,
                                         const AddressBookCollection& c) const = 0;
  virtual Result<void> DeleteAddressBook(const Context& ctx, const std::string& path) const = 0;
  virtual Result<std::vector<ContactResource>> ListAddressObjects(const Context& ctx,
                                                                  const std::string& path,
                                                                  const DataRequest& req) const = 0;
  virtual Result<ContactResource> GetAddressObject(const Context& ctx, const std::string& path,
                                                   const DataRequest& req) const = 0;
  // The contacts of an addressbook-multiget (RFC 6352 8.7): one result per path, in the order
  // of `paths` (duplicates included), each exactly what GetAddressObject answers for that path.
  virtual std::vector<Result<ContactResource>> GetAddressObjects(
      const Context& ctx, const std::vector<std::string>& paths, const DataRequest& req) const {
    std::vector<Result<ContactResource>> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) out.push_back(GetAddressObject(ctx, path, req));
    return out;
  }
  virtual Result<std::vector<ContactResource>> QueryAddressObjects(
      const Context& ctx, const std::string& path, const AddressBookQuery& query) const = 0;
  virtual Result<ContactResource> PutAddressObject(const Context& ctx, const std::string& path,
                                                   const ical::ComponentPtr& card,
                                                   const Preconditions& pre) const = 0;
  virtual Result<void> DeleteAddressObject(const Context& ctx, const std::string& path,
                                           const Preconditions& pre) const = 0;
};

}  // namespace dav
