#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "ical/component.hpp"
#include "ical/query.hpp"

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
  std::string SyncToken;  // sync-token and getctag (RFC 6578 4); omitted when empty
  // RFC 6638 2.1, 2.2: a scheduling inbox or outbox rather than a calendar.
  enum class Kind { Calendar, Inbox, Outbox } Box = Kind::Calendar;
  bool Transparent = false;     // schedule-calendar-transp: its items are no busy time
  std::string DefaultCalendar;  // an inbox's schedule-default-calendar-URL; omitted when empty
};

struct CalendarResource {
  std::string Path;
  std::string ETag;         // complete tag with quotes; sent unchanged
  ical::ComponentPtr Data;  // the (filtered) VCALENDAR; after a store, the object as stored
  // With DataRequest::storedText, for a reader who sees the object as stored: its text, and
  // Data stays empty.
  std::string Text;
  bool Writable = false;  // the user may replace or delete it
  bool Created = false;   // a store made it new (not a replacement)
  // An attendee's copy: its Schedule-Tag (RFC 6638 3.2.10), complete with quotes; "" for none.
  std::string ScheduleTag;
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
  std::string SyncToken;
};

// One member of a sync-collection answer (RFC 6578 3.2): changed (its properties are fetched)
// or removed (answered 404).
struct SyncChange {
  SyncChange() = default;
  SyncChange(std::string path, bool removed, std::string etag = {}, bool writable = false)
      : Path(std::move(path)), Removed(removed), ETag(std::move(etag)), Writable(writable) {}

  std::string Path;
  bool Removed = false;
  // A changed member's entity tag as the user is given it, known without reading the member
  // ("" when it must be read), and whether the user may replace or delete it.
  std::string ETag;
  bool Writable = false;
};

// What changed in a collection since a sync token, and the token to ask with next; `Truncated`
// when a limit cut the answer short (the token then continues where it stopped).
struct SyncResult {
  std::vector<SyncChange> Changes;
  std::string Token;
  bool Truncated = false;
};

// How a sync-collection answer told a change at a time ends: SyncResult without the changes.
struct SyncEnd {
  std::string Token;
  bool Truncated = false;
};
using EachSyncChange = std::function<void(SyncChange&&)>;

// The changes a sync told to `each`, gathered into one SyncResult.
inline Result<SyncResult> GatherSync(
    const std::function<Result<SyncEnd>(const EachSyncChange& each)>& sync) {
  SyncResult out;
  auto end = sync([&](SyncChange&& c) { out.Changes.push_back(std::move(c)); });
  if (!end) return core::fail(std::move(end).error());
  out.Token = std::move(end->Token);
  out.Truncated = end->Truncated;
  return out;
}

// The changes of a SyncResult told one at a time, and how it ends.
inline Result<SyncEnd> TellSync(Result<SyncResult> synced, const EachSyncChange& each) {
  if (!synced) return core::fail(std::move(synced).error());
  for (SyncChange& c : synced->Changes) each(std::move(c));
  return SyncEnd{std::move(synced->Token), synced->Truncated};
}

// The resources that an Each-style listing told, gathered into one vector.
template <class T>
Result<std::vector<T>> Gather(
    const std::function<Result<void>(const std::function<void(T&&)>& each)>& list) {
  std::vector<T> out;
  auto listed = list([&](T&& item) { out.push_back(std::move(item)); });
  if (!listed) return core::fail(std::move(listed).error());
  return out;
}

struct ContactResource {
  std::string Path;
  std::string ETag;
  ical::ComponentPtr Card;  // the VCARD; after a store, the card as stored
  std::string Text;         // as CalendarResource::Text
  bool Writable = false;
  bool Created = false;
};

// A property named in a calendar-data or address-data selection (RFC 4791 9.6.4, RFC 6352
// 10.4.2); with `noValue` it is returned with an empty value.
struct DataProperty {
  std::string name;
  bool noValue = false;
};

// RFC 4791 9.6.1 CALDAV:comp, RFC 6352 10.4: what to keep of a component of that name: every
// property (allProps) or those named, every child component (allComps) or those named. An empty
// comp element keeps the whole component; one that names properties or components keeps only
// what it names.
struct ComponentSelection {
  std::string name;
  bool allProps = true;
  std::vector<DataProperty> props;
  bool allComps = true;
  std::vector<ComponentSelection> comps;
};

// What a calendar-data (RFC 4791 9.6) or address-data (RFC 6352 10.4) element asks for; the
// default is the whole object. The backends answer whole objects: the protocol handlers apply
// the request when they write the data. Without `wanted` the answer carries no data at all, and
// a backend may leave the listed resources' data empty (never so for a single GetCalendarObject
// or GetAddressObject).
struct DataRequest {
  bool wanted = true;
  // The caller takes the stored text in place of the parsed object where the reader sees the
  // object as it is stored (CalendarResource::Text): a single GET, which answers the object
  // whole, need not parse it.
  bool storedText = false;
  // The zone that floating times and DATEs are read in for an expansion (RFC 4791 9.6.5,
  // 9.8): a name ical::ZoneNamed knows, "" for UTC.
  std::string timeZone;
  std::optional<ComponentSelection> select;           // the VCALENDAR or VCARD selection
  std::optional<ical::TimeRange> expand;              // RFC 4791 9.6.5
  std::optional<ical::TimeRange> limitRecurrenceSet;  // RFC 4791 9.6.6
};

// The decoded filter of a calendar-query REPORT (RFC 4791 7.8, 9.7); the default matches every
// object.
struct CalendarQuery {
  ical::CompFilter filter{.name = "VCALENDAR"};
  // The request's time zone (RFC 4791 9.8, RFC 7809 5.2) that floating times and DATEs are
  // read in: a name ical::ZoneNamed knows, "" for UTC.
  std::string timeZone;
};

// The decoded addressbook-query REPORT (RFC 6352 8.6, 10.5).
struct AddressBookQuery {
  ical::CardFilter filter;
  std::optional<std::int64_t> limit;  // nresults
};

// Raw If-Match / If-None-Match header values of a PUT or DELETE ("" when absent). The store
// evaluates them atomically with the write: a mismatch is a 412 status error.
struct Preconditions {
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfScheduleTagMatch{};  // RFC 6638 8.3
};

// Tells `each` every result of a batch fetch of `wanted` paths; a plain error, and nothing told,
// when the batch does not hold one result per path.
template <class Resource>
Result<void> tellEach(std::vector<Result<Resource>> results, std::size_t wanted,
                      const std::function<void(Result<Resource>&&)>& each) {
  if (results.size() != wanted)
    return core::plainError("multiget: the backend answered a different number of objects");
  for (Result<Resource>& r : results) each(std::move(r));
  return core::ok();
}

// A principal as every user may find it (RFC 3744 9.4): its path, display name and calendar user
// addresses ("mailto:" URIs and the principal's own path, RFC 6638 2.4.1). Nothing else about
// another user is told.
struct PrincipalEntry {
  std::string Path;
  std::string DisplayName;
  std::vector<std::string> Addresses;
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
  // Every principal a user may find and invite, in a stable order; by default none.
  virtual Result<std::vector<PrincipalEntry>> ListPrincipals(const Context&) const {
    return std::vector<PrincipalEntry>{};
  }
  virtual Result<std::vector<CalendarCollection>> ListCalendars(const Context& ctx) const = 0;
  virtual Result<CalendarCollection> GetCalendar(const Context& ctx,
                                                 const std::string& path) const = 0;
  // The max-resource-size (RFC 4791 5.3.2.1) that a PUT into the calendar at `path` is held to;
  // 0 for none, and when the calendar cannot be read (the store then says why). By default the
  // MaxResourceSize of GetCalendar; a backend that knows it more cheaply overrides this.
  virtual std::int64_t CalendarSizeLimit(const Context& ctx, const std::string& path) const {
    auto c = GetCalendar(ctx, path);
    return c ? c->MaxResourceSize : 0;
  }
  virtual Result<void> CreateCalendar(const Context& ctx, const CalendarCollection& c) const = 0;
  virtual Result<std::vector<CalendarResource>> ListCalendarObjects(
      const Context& ctx, const std::string& path, const DataRequest& req) const = 0;
  // What ListCalendarObjects lists, told one resource at a time as it is read, so that a long
  // listing is never held whole. A failure may come after some resources were told. A backend
  // that reads in pieces overrides this loop.
  virtual Result<void> EachCalendarObject(
      const Context& ctx, const std::string& path, const DataRequest& req,
      const std::function<void(CalendarResource&&)>& each) const {
    auto listed = ListCalendarObjects(ctx, path, req);
    if (!listed) return core::fail(std::move(listed).error());
    for (CalendarResource& r : *listed) each(std::move(r));
    return core::ok();
  }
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
  // GetCalendarObjects told one result at a time, in the order of `paths`, so that a long
  // multiget is never held whole; a failure before anything was told (a backend that answered a
  // different number of objects) is the answer. A backend that reads in pieces overrides this.
  virtual Result<void> EachCalendarObjectOf(
      const Context& ctx, const std::vector<std::string>& paths, const DataRequest& req,
      const std::function<void(Result<CalendarResource>&&)>& each) const {
    return tellEach(GetCalendarObjects(ctx, paths, req), paths.size(), each);
  }
  // RFC 4791 7.8 calendar-query: the objects of the calendar or aggregate that match the
  // filter as the user sees them (after the privacy filter).
  virtual Result<std::vector<CalendarResource>> QueryCalendarObjects(
      const Context& ctx, const std::string& path, const CalendarQuery& query,
      const DataRequest& req) const = 0;
  // QueryCalendarObjects told one resource at a time, as EachCalendarObject.
  virtual Result<void> EachQueriedCalendarObject(
      const Context& ctx, const std::string& path, const CalendarQuery& query,
      const DataRequest& req, const std::function<void(CalendarResource&&)>& each) const {
    auto listed = QueryCalendarObjects(ctx, path, query, req);
    if (!listed) return core::fail(std::move(listed).error());
    for (CalendarResource& r : *listed) each(std::move(r));
    return core::ok();
  }
  // RFC 4791 7.10 free-busy-query on a calendar or aggregate: a VCALENDAR with one VFREEBUSY
  // holding the busy time of what the user sees of it in `range`.
  virtual Result<ical::ComponentPtr> FreeBusy(const Context& ctx, const std::string& path,
                                              const ical::TimeRange& range) const = 0;
  // RFC 6638 5: a busy-time request (a VFREEBUSY REQUEST) POSTed to the scheduling outbox at
  // `path`: one answer per recipient. Not supported unless a backend says otherwise.
  struct ScheduleAnswer {
    std::string recipient;        // as the request names it
    std::string requestStatus;    // "2.0;Success", "3.7;Invalid calendar user", ...
    ical::ComponentPtr calendar;  // the VFREEBUSY REPLY; nullptr with an error status
  };
  virtual Result<std::vector<ScheduleAnswer>> ScheduleRequest(const Context&, const std::string&,
                                                              const ical::Component&) const {
    return core::statusError(501, "scheduling requests are not supported");
  }
  virtual Result<CalendarResource> PutCalendarObject(const Context& ctx, const std::string& path,
                                                     const ical::ComponentPtr& cal,
                                                     const Preconditions& pre) const = 0;
  virtual Result<void> DeleteCalendarObject(const Context& ctx, const std::string& path,
                                            const Preconditions& pre) const = 0;
  // RFC 6578 sync-collection on a calendar or aggregate: the members changed since `token` ("":
  // every member), at most `limit`. A token that is malformed, of another collection or view,
  // from the future or older than what is kept is refused with 403 and the DAV
  // valid-sync-token condition.
  virtual Result<SyncResult> SyncCalendar(const Context& ctx, const std::string& path,
                                          const std::string& token,
                                          std::optional<std::int64_t> limit) const = 0;
  // What SyncCalendar answers, told one change at a time as the changes are read, so that a
  // long answer is never held whole. A failure may come after some changes were told. A backend
  // that reads in pieces overrides this.
  virtual Result<SyncEnd> EachCalendarChange(const Context& ctx, const std::string& path,
                                             const std::string& token,
                                             std::optional<std::int64_t> limit,
                                             const EachSyncChange& each) const {
    return TellSync(SyncCalendar(ctx, path, token, limit), each);
  }
};

class AddressBookBackend {
 public:
  virtual ~AddressBookBackend() = default;
  virtual Result<std::string> CurrentUserPrincipal(const Context& ctx) const = 0;
  virtual Result<std::string> AddressBookHomeSetPath(const Context& ctx) const = 0;
  virtual Result<std::vector<AddressBookCollection>> ListAddressBooks(const Context& ctx) const = 0;
  virtual Result<AddressBookCollection> GetAddressBook(const Context& ctx,
                                                       const std::string& path) const = 0;
  // As CalendarSizeLimit, for the address book at `path` (RFC 6352 6.3.2.1).
  virtual std::int64_t AddressBookSizeLimit(const Context& ctx, const std::string& path) const {
    auto b = GetAddressBook(ctx, path);
    return b ? b->MaxResourceSize : 0;
  }
  virtual Result<void> CreateAddressBook(const Context& ctx,
                                         const AddressBookCollection& c) const = 0;
  virtual Result<void> DeleteAddressBook(const Context& ctx, const std::string& path) const = 0;
  virtual Result<std::vector<ContactResource>> ListAddressObjects(const Context& ctx,
                                                                  const std::string& path,
                                                                  const DataRequest& req) const = 0;
  // As EachCalendarObject, for the contacts of ListAddressObjects.
  virtual Result<void> EachAddressObject(const Context& ctx, const std::string& path,
                                         const DataRequest& req,
                                         const std::function<void(ContactResource&&)>& each) const {
    auto listed = ListAddressObjects(ctx, path, req);
    if (!listed) return core::fail(std::move(listed).error());
    for (ContactResource& r : *listed) each(std::move(r));
    return core::ok();
  }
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
  // As EachCalendarObjectOf, for GetAddressObjects.
  virtual Result<void> EachAddressObjectOf(
      const Context& ctx, const std::vector<std::string>& paths, const DataRequest& req,
      const std::function<void(Result<ContactResource>&&)>& each) const {
    return tellEach(GetAddressObjects(ctx, paths, req), paths.size(), each);
  }
  // RFC 6352 8.6 addressbook-query: the contacts of the book that match the filter (the limit
  // is left to the caller).
  virtual Result<std::vector<ContactResource>> QueryAddressObjects(
      const Context& ctx, const std::string& path, const AddressBookQuery& query,
      const DataRequest& req) const = 0;
  // As EachQueriedCalendarObject, for QueryAddressObjects.
  virtual Result<void> EachQueriedAddressObject(
      const Context& ctx, const std::string& path, const AddressBookQuery& query,
      const DataRequest& req, const std::function<void(ContactResource&&)>& each) const {
    auto listed = QueryAddressObjects(ctx, path, query, req);
    if (!listed) return core::fail(std::move(listed).error());
    for (ContactResource& r : *listed) each(std::move(r));
    return core::ok();
  }
  virtual Result<ContactResource> PutAddressObject(const Context& ctx, const std::string& path,
                                                   const ical::ComponentPtr& card,
                                                   const Preconditions& pre) const = 0;
  virtual Result<void> DeleteAddressObject(const Context& ctx, const std::string& path,
                                           const Preconditions& pre) const = 0;
  // RFC 6578 sync-collection on an address book, as SyncCalendar.
  virtual Result<SyncResult> SyncAddressBook(const Context& ctx, const std::string& path,
                                             const std::string& token,
                                             std::optional<std::int64_t> limit) const = 0;
  // As EachCalendarChange, for SyncAddressBook.
  virtual Result<SyncEnd> EachAddressBookChange(const Context& ctx, const std::string& path,
                                                const std::string& token,
                                                std::optional<std::int64_t> limit,
                                                const EachSyncChange& each) const {
    return TellSync(SyncAddressBook(ctx, path, token, limit), each);
  }
};

}  // namespace dav
