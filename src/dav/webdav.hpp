#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dav/backend.hpp"
#include "dav/names.hpp"
#include "dav/xml_request.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ical/component.hpp"
#include "ical/document.hpp"

// The WebDAV core shared by the CalDAV and CardDAV handlers: path kinds, method dispatch,
// PROPFIND and REPORT with their multistatus answers, GET/PUT/DELETE/OPTIONS. Each protocol
// plugs in through DavProtocol.
namespace dav {

// Prefixes bound on every multistatus start tag. None of them is one that the response
// rewriting adds (ICAL, C, CS, card).
inline constexpr std::string_view kMultistatusNamespaces =
    "xmlns:D=\"DAV:\" xmlns:cal=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:crd=\"urn:ietf:params:xml:ns:carddav\" xmlns:apl=\"http://apple.com/ns/ical/\" "
    "xmlns:cso=\"http://calendarserver.org/ns/\"";

// A calendar object or contact as the core sees it.
struct ObjectRecord {
  std::string path;
  std::string etag;
  ical::ComponentPtr data;
  std::string text{};         // the stored text in place of `data` (DataRequest::storedText)
  bool writable = false;      // current-user-privilege-set names the write privileges
  bool created = false;       // PUT only: a new object (201) rather than a replaced one (204)
  std::string scheduleTag{};  // the Schedule-Tag of an attendee's copy, "" for none
};

// One answered property: its name and its content, well-formed XML that uses only the
// prefixes of kMultistatusNamespaces ("" for an empty element).
struct Property {
  QName name;
  std::string xml;
  bool inAllprop = true;  // RFC 3253/3744 properties are not part of allprop
};

// A collection below the home set with the properties that its protocol knows about it.
struct CollectionRecord {
  std::string path;
  std::vector<Property> props;
  bool writable = false;
  std::string syncToken;  // sync-token and getctag; omitted when empty
  // The max-resource-size it advertises, in bytes, which a PUT must not exceed; <= 0 for none.
  std::int64_t maxResourceSize = 0;
  // Privileges of the collection's own kind the requester holds beside reading and writing
  // (D:privilege elements), "" for none.
  std::string schedulePrivileges;
};

struct DavTraits {
  std::string_view davHeader;          // value of the DAV header of OPTIONS
  std::string_view objectContentType;  // GET Content-Type and getcontenttype
  std::string_view exportExtension;    // of the file name a GET on a collection offers (".ics")
  std::vector<std::string_view> putMediaTypes;  // lower case, without parameters
  // How a PUT body of this protocol begins ("BEGIN:VCALENDAR"): a PUT without Content-Type
  // whose body begins so is taken as of the media type.
  std::string_view bodyStart;
  std::string_view mediaTypeError;  // 403 text for another PUT media type
  QName supportedData;  // condition of a PUT with another media type (supported-calendar-data)
  QName validData;      // condition of a PUT body that does not read or write (valid-calendar-data)
  QName maxResourceSize;  // condition of a PUT body larger than its collection allows
  std::vector<std::string_view> createMethods;  // MKCOL, MKCALENDAR, ...
  QName homeSet;                                // calendar-home-set / addressbook-home-set
  QName dataProperty;                           // calendar-data / address-data
  ReportRequest::Kind multiget;
  ReportRequest::Kind query;
  std::vector<QName> reports;  // supported-report-set of a collection
};

// What a protocol supplies. Paths are decoded request (or href) paths, base path included.
class DavProtocol {
 public:
  virtual ~DavProtocol() = default;
  virtual const DavTraits& traits() const = 0;

  // Reads a PUT body; a plain failure is answered 403 with the validData condition and its
  // text, a status error (an object past the object limits) as it is.
  virtual core::Result<ical::ComponentPtr> parseObject(std::string_view body) const = 0;
  // Checks a parsed PUT body against what the collection accepts (a failure is the status error
  // to answer) and repairs what may be repaired.
  virtual core::Result<void> prepareObject(ical::Component&) const { return core::ok(); }
  virtual core::Result<std::string> writeObject(const ical::Component& object) const = 0;
  // The calendar-data / address-data of a REPORT answer (RFC 4791 9.6, RFC 6352 10.4): the
  // object as `req` asks for it, written. A failure is that object's own response.
  virtual core::Result<std::string> writeData(const ical::Component& object,
                                              const DataRequest& req) const = 0;
  // The document that a GET on a collection answers with, to be told the collection's objects.
  virtual std::unique_ptr<ical::Document> collectionDocument() const = 0;

  virtual core::Result<std::string> principal(const core::Context& ctx) const = 0;
  virtual core::Result<std::string> homeSet(const core::Context& ctx) const = 0;
  // The principals a user may find (RFC 3744 9.4); by default none.
  virtual core::Result<std::vector<PrincipalEntry>> principals(const core::Context&) const {
    return std::vector<PrincipalEntry>{};
  }
  // Properties of the principal that only this protocol knows.
  virtual std::vector<Property> principalExtras(const core::Context&) const { return {}; }
  // The principal's home sets of the other protocols, listed beside homeSet() as members of
  // the principal (RFC 4918 9.1).
  virtual std::vector<std::string> otherHomes(const core::Context&) const { return {}; }
  virtual core::Result<std::vector<CollectionRecord>> listCollections(
      const core::Context& ctx) const = 0;
  virtual core::Result<CollectionRecord> getCollection(const core::Context& ctx,
                                                       const std::string& path) const = 0;
  // The max-resource-size a PUT into the collection at `path` is held to; 0 for none.
  virtual std::int64_t sizeLimit(const core::Context& ctx, const std::string& path) const = 0;
  virtual core::Result<void> createCollection(const core::Context& ctx, const std::string& path,
                                              const MkcolRequest& req) const = 0;
  virtual core::Result<std::vector<ObjectRecord>> listObjects(const core::Context& ctx,
                                                              const std::string& path,
                                                              const DataRequest& req) const = 0;
  // listObjects one record at a time, as the backend reads them; a failure may come after some
  // were told.
  virtual core::Result<void> eachObject(const core::Context& ctx, const std::string& path,
                                        const DataRequest& req,
                                        const std::function<void(ObjectRecord&&)>& each) const = 0;
  virtual core::Result<ObjectRecord> getObject(const core::Context& ctx, const std::string& path,
                                               const DataRequest& req) const = 0;
  // The objects of a multiget (or of a sync's changed members) in one backend call: one result
  // per path, in order, each what getObject gives for it, told as they are read. A failure may
  // come after some were told.
  virtual core::Result<void> eachObjectOf(
      const core::Context& ctx, const std::vector<std::string>& paths, const DataRequest& req,
      const std::function<void(core::Result<ObjectRecord>&&)>& each) const = 0;
  // The objects of the collection that match a query REPORT, told as they are read and matched.
  virtual core::Result<void> eachQueried(const core::Context& ctx, const std::string& path,
                                         const ReportRequest& report,
                                         const std::function<void(ObjectRecord&&)>& each) const = 0;
  // Whether one object (as the user sees it) matches the filter of a query report.
  virtual bool matchesQuery(const ical::Component& object, const ReportRequest& report) const = 0;
  virtual core::Result<ObjectRecord> putObject(const core::Context& ctx, const std::string& path,
                                               const ical::ComponentPtr& object,
                                               const Preconditions& pre) const = 0;
  // RFC 4791 7.10 free-busy-query on the collection at `path`: the VCALENDAR to answer. By
  // default the report is not supported (403 with the DAV supported-report condition).
  virtual core::Result<ical::ComponentPtr> freeBusy(const core::Context& ctx,
                                                    const std::string& path,
                                                    const ical::TimeRange& range) const;
  // RFC 6578 sync-collection on the collection at `path`, told a change at a time as the backend
  // reads them; a failure may come after some were told.
  virtual core::Result<SyncEnd> eachSyncChange(const core::Context& ctx, const std::string& path,
                                               const std::string& token,
                                               std::optional<std::int64_t> limit,
                                               const EachSyncChange& each) const = 0;
  // Whether the collection at `path` is the requester's own scheduling outbox, which takes a
  // POST; told without reading the collection. By default there is none.
  virtual bool takesRequests(const core::Context&, const std::string&) const { return false; }
  // RFC 6638 5: a POST to a scheduling outbox; the schedule-response document to answer. By
  // default there is no outbox (501).
  virtual core::Result<std::string> schedule(const core::Context& ctx, const std::string& path,
                                             std::string_view body) const;
  // `segments` counts the path's segments after the base path.
  virtual core::Result<void> deleteResource(const core::Context& ctx, const std::string& path,
                                            int segments, const Preconditions& pre) const = 0;
};

// RFC 4791 9.6.1, RFC 6352 10.4.2: a copy of `object` with only the properties and child
// components `sel` names (names compared without regard to case; a vCard property with a group,
// "item1.EMAIL", is named by "EMAIL"), a property with noValue written empty. The properties
// `required` names for a component (the writer refuses the component without them) are always
// kept. Children that are kept whole are shared with `object`.
ical::ComponentPtr SelectData(
    const ical::Component& object, const ComponentSelection& sel,
    const std::function<bool(std::string_view component, std::string_view property)>& required);

// Answers one request. `basePath` is "" or a path without trailing "/", e.g. "/dav".
void serveDav(const DavProtocol& protocol, std::string_view basePath, http::ResponseWriter& w,
              http::Request& r);

// The base path without trailing slashes.
std::string normaliseBasePath(std::string basePath);

}  // namespace dav
