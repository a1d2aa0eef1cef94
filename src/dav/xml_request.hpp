#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "dav/backend.hpp"
#include "dav/names.hpp"
#include "dav/principal_search.hpp"

namespace dav {

// An element of a parsed request body, namespaces resolved.
struct XmlElement {
  QName qname;
  std::vector<std::pair<std::string, std::string>> attrs;  // unqualified attributes only
  std::string text;                                        // character data directly inside
  std::vector<XmlElement> children;

  bool is(std::string_view ns, std::string_view name) const { return qname.is(ns, name); }
  // The first child of that name, or nullptr.
  const XmlElement* child(std::string_view ns, std::string_view name) const;
  // The value of an unqualified attribute, "" when absent.
  std::string attr(std::string_view name) const;
};

// What one request body may hold. The markup is counted before libxml2 reads it, so that no
// body makes the parser or the answer do more than linear work:
// - elements (start tags) in the document,
inline constexpr std::size_t kMaxRequestElements = 100000;
// - attributes (namespace declarations included) on one element and in the document,
inline constexpr std::size_t kMaxElementAttributes = 1000;
inline constexpr std::size_t kMaxRequestAttributes = 10000;
// - properties named in one DAV:prop, DAV:include or DAV:propertyupdate, or selected in one
//   calendar-data / address-data.
inline constexpr std::size_t kMaxRequestProperties = 1000;

// Parses a request body with libxml2, never touching the network and never loading or
// expanding DTDs or entities (XML_PARSE_HUGE stays off, so libxml2's own limits on depth and
// text size hold). The body is read as UTF-8 whatever its declaration says. Errors are status
// errors 400: "request body has a DTD" for any DOCTYPE, a text naming the limit for a body
// past kMaxRequestElements or an attribute limit, "malformed XML request body" (with
// libxml2's reason) otherwise.
core::Result<XmlElement> ParseXml(std::string_view body);

// The property selection of a PROPFIND (RFC 4918 14.20) or of a REPORT.
struct PropSelection {
  enum class Kind { Prop, AllProp, PropName };
  Kind kind = Kind::AllProp;
  // Kind::Prop: the requested properties; Kind::AllProp: the DAV:include list. Each name once,
  // in the order of the request.
  std::vector<QName> props;
  // What a requested calendar-data / address-data asks for (RFC 4791 9.6, RFC 6352 10.4).
  DataRequest data;
};

// An empty body is allprop (RFC 4918 9.1). Any root but DAV:propfind is a 400, and so are more
// than one of DAV:prop, DAV:propname and DAV:allprop, a malformed calendar-data or address-data
// request and more than kMaxRequestProperties names in the prop, the include or a data
// selection.
core::Result<PropSelection> ParsePropfind(std::string_view body);

struct ReportRequest {
  enum class Kind {
    CalendarMultiget,
    CalendarQuery,
    AddressBookMultiget,
    AddressBookQuery,
    FreeBusyQuery,
    SyncCollection,
    PrincipalPropertySearch,
    PrincipalSearchPropertySet,
    Other
  };
  Kind kind = Kind::Other;
  QName root;
  PropSelection props;
  std::vector<std::string> hrefs;  // multiget hrefs, trimmed, still percent-encoded
  CalendarQuery calendarQuery;
  AddressBookQuery addressBookQuery;
  ical::TimeRange freeBusyRange;  // RFC 4791 7.10
  // RFC 6578 3.2 sync-collection: the token ("" for the first sync) and DAV:limit's nresults.
  std::string syncToken;
  std::optional<std::int64_t> syncLimit;
  PrincipalSearch principalSearch;  // RFC 3744 9.4
};

// A REPORT body (RFC 3253 3.6); an empty body is a 400. Unknown report types parse as
// Kind::Other so that the handler can answer the supported-report precondition.
//
// calendar-query (RFC 4791 7.8): the filter of RFC 4791 9.7, whose one top comp-filter names
// VCALENDAR (no filter, or an empty one, matches every object); free-busy-query (RFC 4791 7.10):
// its one time-range; addressbook-query (RFC 6352 8.6): the filter of RFC 6352 10.5 and the
// limit. Time ranges are UTC DATE-TIMEs (yyyymmddThhmmssZ), at least one of start and end, the
// start before the end. Refused with 403 and the valid-filter condition of the report's
// namespace: a malformed filter, or one whose comp-filters nest components that RFC 5545 does
// not nest; with 403 and supported-calendar-data / supported-address-data: a calendar-data /
// address-data of a content-type or version the server does not write; with 403 and the
// supported-collation condition: a text-match with a collation that ical::IsSupportedCollation
// does not know; with 400: a malformed time range, calendar-data / address-data request,
// sync-level (1 or infinite) or more than one of DAV:prop, DAV:propname and DAV:allprop.
// principal-property-search: as ReadPrincipalSearch reads it; principal-search-property-set
// has nothing to read.
core::Result<ReportRequest> ParseReport(std::string_view body);

// The properties of an extended MKCOL (RFC 5689) or MKCALENDAR (RFC 4791 5.3.1) body.
struct MkcolRequest {
  std::string displayName;
  std::string description;
};

// An empty body gives an empty request.
core::Result<MkcolRequest> ParseMkcol(std::string_view body);

// The property names a PROPPATCH (RFC 4918 9.2) sets or removes, in document order, each once.
// An empty body, another root or more than kMaxRequestProperties names is a 400.
core::Result<std::vector<QName>> ParseProppatch(std::string_view body);

}  // namespace dav
